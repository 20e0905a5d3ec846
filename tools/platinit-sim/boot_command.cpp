// platinit-sim boot [SCENARIO]: a whole simulated boot and its report.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "sim/firmware/nvram.h"
#include "sim/machine/devices/mtrr_processors.h"
#include "sim/report/boot_report.h"
#include "sim/report/mtrr_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"
#include "tools/platinit-sim/command.h"

namespace {

// The fault-injection options: the N-th allocation counts from 1.
struct AllocationFaults {
  std::optional<uint64_t> pool, poolAfter, pages, pagesAfter;

  void AddOptions(CLI::App &app) {
    app.add_option("--fail-allocation", pool, "fail the N-th pool allocation (1-based)");
    app.add_option("--fail-allocations-after", poolAfter, "fail every pool allocation after the N-th");
    app.add_option("--fail-page-allocation", pages, "fail the N-th page allocation (1-based)");
    app.add_option("--fail-page-allocations-after", pagesAfter,
                   "fail every page allocation after the N-th");
  }
  // The option that names allocation 0, if any.
  const char *CountedFromZero() const {
    if (pool == 0u) return "--fail-allocation";
    if (pages == 0u) return "--fail-page-allocation";
    return nullptr;
  }
  void Arm(sim::Scenario &s) const {
    if (pool) s.failAllocation = *pool;
    if (poolAfter) s.failAllocationsAfter = *poolAfter;
    if (pages) s.failPageAllocation = *pages;
    if (pagesAfter) s.failPageAllocationsAfter = *pagesAfter;
  }
};

// The most boots one run makes: a soak of about an hour in the release build (a boot of the
// reference board takes about 3 ms) while a mistyped count still ends; memory stays flat.
constexpr unsigned kMaxBoots = 1000000;

int RunBootCommand(int argc, char **argv) {
  CLI::App app{"Boots the driver on a simulated board (the embedded reference board unless a "
               "scenario file is given) through every boot phase and reports what it left.",
               "platinit-sim boot"};
  app.footer(tool::kExitStatusHelp);
  std::string scenarioPath, nvramPath, svgPath;
  unsigned boots = 1;
  bool asJson = false, printReference = false;
  AllocationFaults faults;
  app.add_option("scenario", scenarioPath, "JSON scenario file (docs/scenario.md)");
  app.add_option("--boots", boots, "number of boots sharing NVRAM (at most 1000000)")
      ->check(CLI::Range(1u, kMaxBoots));
  app.add_option("--nvram", nvramPath, "NVRAM file kept between boots (and between runs)");
  app.add_flag("--json", asJson, "print the report as JSON");
  app.add_option("--svg", svgPath,
                 "write the memory map before and after Ready to Boot, with the MTRRs that "
                 "build it, as an SVG picture (processor 0 of the last boot)");
  faults.AddOptions(app);
  app.add_flag("--print-reference", printReference, "print the reference board's scenario and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e);
    return code == 0 ? tool::kExitOk : tool::kExitBadInput;
  }
  if (const char *option = faults.CountedFromZero()) {
    std::fprintf(stderr,
                 "platinit-sim boot: %s 0: allocations are counted from 1 (the first is 1); "
                 "leave the option out for no failure\n",
                 option);
    return tool::kExitBadInput;
  }
  if (printReference) {
    std::cout << sim::ReferenceScenarioJson();
    return tool::kExitOk;
  }
  try {
    sim::Scenario scenario =
        scenarioPath.empty() ? sim::ReferenceScenario() : sim::LoadScenarioFile(scenarioPath);
    faults.Arm(scenario);
    // Each boot is reported as it ends and then dropped, so a long run stays flat in memory;
    // the picture needs only the last boot's registers.
    bool passed = true;
    sim::MtrrLog last;
    sim::report::BootReportJsonWriter json(std::cout);
    sim::RunBoots(scenario, boots, nvramPath, [&](const sim::BootResult &r) {
      if (asJson) json.Add(r);
      else std::cout << sim::report::BootReportText(r, boots);
      passed = passed && r.Passed();
      if (!svgPath.empty()) last = r.Log<sim::MtrrLog>();
    });
    if (asJson) json.Finish();
    if (!svgPath.empty()) {
      if (last.BeforeReadyToBoot.empty() || last.AfterReadyToBoot.empty()) {
        std::fprintf(stderr, "platinit-sim boot: the boot ended before Ready to Boot; no picture\n");
      } else {
        std::ofstream svg(svgPath);
        svg << sim::report::MtrrMemoryMapSvg(last.BeforeReadyToBoot.front(),
                                             last.AfterReadyToBoot.front());
        if (!svg) {
          std::fprintf(stderr, "platinit-sim boot: cannot write %s\n", svgPath.c_str());
          return tool::kExitBadInput;
        }
      }
    }
    return passed ? tool::kExitOk : tool::kExitFailure;
  } catch (const sim::ScenarioError &e) {
    std::fprintf(stderr, "platinit-sim boot: scenario %s%s%s\n",
                 scenarioPath.empty() ? "" : scenarioPath.c_str(), scenarioPath.empty() ? "" : ": ",
                 e.what());
    return tool::kExitBadInput;
  } catch (const sim::NvramError &e) {
    std::fprintf(stderr, "platinit-sim boot: NVRAM file %s: %s\n", nvramPath.c_str(), e.what());
    return tool::kExitBadInput;
  }
}

const tool::CommandRegistration kBoot{
    {"boot", "boot the driver on a simulated board and report what it left", RunBootCommand}};

}  // namespace
