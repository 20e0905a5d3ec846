// The LAN PHY read on the gigabit function model, in host time, with the virtual time it takes
// on the board as a counter: the usual case (the identifier on the first read), a PHY that
// answers 0 for ever (the power cycle and 100 retries), a PHY that never comes back from its
// power cycle, ownership never granted, an MDI interface that never answers (both page commands
// time out), and the slowest path the waits allow. Each iteration builds the platform and reads
// once.
#include <benchmark/benchmark.h>

#include "tests/smbios/lan_phy_fixture.h"

namespace {

void Run(benchmark::State &state, const sim::GbeSpec &gbe) {
  uint64_t virtualNs = 0;
  for (auto _ : state) {
    const lan_phy_test::PhyRun run = lan_phy_test::RunQuery(gbe);
    if (!run.Faults.empty()) state.SkipWithError(run.Faults.front().c_str());
    virtualNs = run.ElapsedNs;
    benchmark::DoNotOptimize(run.Version);
  }
  state.counters["virtual_ms"] = double(virtualNs) / 1e6;
}

void BM_LanPhyRead_FirstRead(benchmark::State &state) {
  Run(state, lan_phy_test::ReferenceGbe());
}
BENCHMARK(BM_LanPhyRead_FirstRead)->Unit(benchmark::kMillisecond);

void BM_LanPhyRead_ZeroForever(benchmark::State &state) {
  sim::GbeSpec gbe = lan_phy_test::ReferenceGbe();
  gbe.answers = sim::PhyAnswers::ZeroForever;
  Run(state, gbe);
}
BENCHMARK(BM_LanPhyRead_ZeroForever)->Unit(benchmark::kMillisecond);

void BM_LanPhyRead_ReadyNever(benchmark::State &state) {
  sim::GbeSpec gbe = lan_phy_test::ReferenceGbe();
  gbe.mdiNeverReady = true;
  Run(state, gbe);
}
BENCHMARK(BM_LanPhyRead_ReadyNever)->Unit(benchmark::kMillisecond);

void BM_LanPhyRead_NeverBack(benchmark::State &state) {
  sim::GbeSpec gbe = lan_phy_test::ReferenceGbe();
  gbe.answers = sim::PhyAnswers::ZeroUntilPowerCycle;
  gbe.powerCycleNs.reset();
  Run(state, gbe);
}
BENCHMARK(BM_LanPhyRead_NeverBack)->Unit(benchmark::kMillisecond);

void BM_LanPhyRead_OwnershipNever(benchmark::State &state) {
  sim::GbeSpec gbe = lan_phy_test::ReferenceGbe();
  gbe.ownershipNs.reset();
  Run(state, gbe);
}
BENCHMARK(BM_LanPhyRead_OwnershipNever)->Unit(benchmark::kMillisecond);

// The longest path the waits allow: ownership granted at its last poll, every command
// completing just before its time-out (the first page command timing out), the PHY answering
// 0 through all 100 retries.
void BM_LanPhyRead_Slowest(benchmark::State &state) {
  sim::GbeSpec gbe = lan_phy_test::ReferenceGbe();
  gbe.answers = sim::PhyAnswers::ZeroForever;
  gbe.ownershipNs = 195'000'000;
  gbe.mdiLatencyNs = 195'000'000;
  gbe.mdiStuckCommands = {1};
  Run(state, gbe);
}
BENCHMARK(BM_LanPhyRead_Slowest)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
