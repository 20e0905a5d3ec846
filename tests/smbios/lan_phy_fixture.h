// QueryLanPhyVersion run once on the boot processor of a minimal board that has the gigabit
// function as `gbe` describes (absent unless `gbe.present`). Shared by the tests, the fuzz
// target and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/smbios/lan_phy.h"
#include "sim/machine/devices/gbe_function.h"
#include "sim/scenario/builder.h"
#include "sim/scenario/platform_setup.h"

namespace lan_phy_test {

struct PhyRun {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT16 Version = 0xEEEE;
  uint64_t ElapsedNs = 0;                    // virtual time of the call
  sim::BootResult Result;                    // what the models captured (no boot ran)
  sim::GbeLog Log;                           // the function's transaction log and registers
  std::vector<std::string> Faults;           // driver faults the machine saw
  size_t ConfigReads = 0, ConfigWrites = 0;  // accesses to configuration space

  // The MDI commands written and taken, in order.
  std::vector<uint32_t> Commands() const {
    std::vector<uint32_t> values;
    for (const auto &e : Log.Events)
      if (e.Kind == sim::GbeEventKind::MdiCommand) values.push_back(e.New);
    return values;
  }
  std::vector<const sim::GbeEvent *> Of(sim::GbeEventKind kind) const {
    std::vector<const sim::GbeEvent *> found;
    for (const auto &e : Log.Events)
      if (e.Kind == kind) found.push_back(&e);
    return found;
  }
};

inline PhyRun RunQuery(const sim::GbeSpec &gbe) {
  sim::ScenarioBuilder b;
  b.Section<sim::GbeSpec>() = gbe;
  const sim::Scenario scenario = b.Build();
  PhyRun run;
  const sim::BootOptions options;  // outlives the platform
  sim::Platform platform(scenario, options, run.Result);
  {
    sim::ProcessorBinding bsp(platform.Board().Bsp());
    const uint64_t start = platform.Board().NowNs();
    run.Status = QueryLanPhyVersion(&run.Version);
    run.ElapsedNs = platform.Board().NowNs() - start;
  }
  platform.Capture();
  run.Log = run.Result.Log<sim::GbeLog>();
  run.Faults = platform.Board().Faults();
  sim::PcieConfigSpaceModel *pcie = platform.Context().Find<sim::PcieConfigSpaceModel>();
  for (const auto &a : pcie->Space().Accesses()) ++(a.Write ? run.ConfigWrites : run.ConfigReads);
  return run;
}

// The function of the reference board with its PHY answering at once.
inline sim::GbeSpec ReferenceGbe() {
  sim::GbeSpec s;
  s.present = true;
  return s;
}

}  // namespace lan_phy_test
