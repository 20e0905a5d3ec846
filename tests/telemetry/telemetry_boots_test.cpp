// Telemetry over many boots and under failing pools: a soak whose boot times alternate
// between healthy and slow keeps the store bounded, other producers' records untouched and the
// average equal to an independent computation; no injected allocation failure leaks a block.
#include <unistd.h>

#include <cstdio>

#include "sim/report/boot_summary.h"
#include "sim/report/telemetry_report.h"
#include "tests/telemetry/telemetry_fixture.h"

namespace telemetry_test {
namespace {

// Boot-services pool left at the end, but the board-health buffer the driver keeps.
bool HeldAtEnd(const sim::BootResult &r) {
  for (const auto &b : r.PoolHeldAtEnd())
    if (b.Type == EfiBootServicesData || b.Type == EfiBootServicesCode) return true;
  return false;
}

TEST(TelemetryBoots, SoakOfHealthyAndSlowBoots) {
  const sim::Scenario s =
      sim::LoadScenarioFile(PLATINIT_SOURCE_DIR "/scenarios/edge-slow-boots.json");
  const std::string nvram = testing::TempDir() + "telemetry_soak_" + std::to_string(getpid());
  std::remove(nvram.c_str());
  const std::vector<uint64_t> times = s.ModelSpec<sim::AcpiSpec>().osLoaderStartNs;
  ASSERT_EQ(times.size(), 2u);
  // The reference board's other producer's record, and the average it starts from.
  std::optional<Bytes> other, health;
  for (const sim::VariableSpec &v : s.ModelSpec<sim::VariableStoreSpec>().variables) {
    if (v.name == u"HwErrRec0000") other = v.data;
    if (v.name == u"MotherBoardHealth") health = v.data;
  }
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(health.has_value());

  // The average as the documented rule computes it, apart from the driver.
  uint64_t average = Le(*health, 0, 8), count = Le(*health, 8, 2), maxNvram = 0;
  unsigned boots = 0;
  sim::RunBoots(s, 40, nvram, [&](const sim::BootResult &r) {
    SCOPED_TRACE(r.BootNumber);
    ++boots;
    ASSERT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_FALSE(HeldAtEnd(r)) << "a pool block left over";
    const uint64_t t = times[(r.BootNumber - 1) % times.size()];
    average = (average * count + t) / (count + 1);
    ++count;
    const sim::report::TelemetryFigures f = sim::report::Telemetry(r);
    ASSERT_TRUE(f.After.has_value());
    EXPECT_EQ(f.After->AverageNs, average);
    EXPECT_EQ(f.After->BootCount, count);
    const bool slow = t > average + average / 2;
    EXPECT_EQ(slow, r.BootNumber % 2 == 0) << "the times alternate healthy, slow";
    ASSERT_TRUE(f.BoardHealth.has_value());
    EXPECT_EQ(f.Ptdt.Records[*f.BoardHealth].HealthOk, slow ? 0 : 1);
    // The other producer's record stays as it was; the faulty network controller's record of
    // the boot before is replaced by this boot's; the board's is there only after a slow boot.
    std::vector<std::u16string> expected = {u"HwErrRec0000", u"HwErrRec0001"};
    if (slow) expected.push_back(u"HwErrRec0002");
    EXPECT_EQ(HwErrRecNames(r), expected);
    EXPECT_EQ(FindVariable(r, u"HwErrRec0000", documented::HardwareErrorVariable)->Data, *other);
    maxNvram = std::max(maxNvram, sim::report::NvramBytes(r));
    if (r.BootNumber > 2) EXPECT_LE(sim::report::NvramBytes(r), maxNvram) << "the store grows";
  });
  EXPECT_EQ(boots, 40u);
  std::remove(nvram.c_str());
}

// Every pool allocation of the reference boot failed in turn: whatever the driver then leaves
// out, it frees what it took (the slot buffer when an image's information cannot be had, the
// record buffer, each type list, block and name) and the boot stays clean.
TEST(TelemetryBoots, NoInjectedAllocationFailureLeaks) {
  const sim::Scenario reference = sim::ReferenceScenario();
  const uint64_t allocations = sim::RunBoot(reference).Pool.Allocations;
  ASSERT_GT(allocations, 50u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    sim::Scenario s = reference;
    s.failAllocation = n;
    const sim::BootResult r = sim::RunBoot(s);
    ASSERT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_FALSE(HeldAtEnd(r));
    if (const auto *ptdt = r.Log<sim::AcpiLog>().Find("PTDT")) {
      EXPECT_EQ(ByteSum(ptdt->Bytes), 0);
      EXPECT_EQ(sim::report::DecodePtdt(ptdt->Bytes).WalkEnd, "");
    }
  }
}

}  // namespace
}  // namespace telemetry_test
