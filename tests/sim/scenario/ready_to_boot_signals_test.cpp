// Ready to Boot signalled once per boot attempt: what each signal ran, and a handler that
// keeps its event open showing up on every signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/machine/devices/mtrr_processors.h"
#include "sim/report/boot_report.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "sim/scenario/platform_setup.h"

namespace {

using Names = std::vector<std::string>;

// CreateEventEx below ties the test's event to this group, so signalling the group is what runs
// the handler.
constexpr EFI_GUID kReadyToBootGroup = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

// Counts its runs and leaves its event open.
EFIAPI void CountRun(EFI_EVENT, void *count) {
  // The context must point to an unsigned that outlives the event. The event is not closed here,
  // so it stays in the group for the next signal.
  ++*static_cast<unsigned *>(count);
}

// The builder is taken by value, so setting the signal count leaves the caller's builder as it
// was.
sim::Scenario Signalled(sim::ScenarioBuilder b, unsigned signals) {
  b.Section<sim::ReadyToBootSpec>().signals = signals;
  return b.Build();
}

TEST(ReadyToBootSignals, EachSignalRunsWhatIsStillOpen) {
  sim::ScenarioBuilder noMtrrs = sim::ScenarioBuilder::Reference();
  noMtrrs.Section<sim::MtrrSpec>().cpuidMtrrFeature = false;
  struct Case {
    const char *name;
    sim::Scenario scenario;
    std::vector<Names> ran;  // per signal
    // Handlers expected under ran_again, each named once: OnReadyToBootMtrrs runs on all three
    // signals of the no-MTRR board but is listed a single time.
    Names ranAgain;
  } cases[] = {
      {"reference board, one boot attempt",
       sim::ReferenceScenario(),
       {{"OnReadyToBootTelemetry", "OnReadyToBootMtrrs"}},
       {}},
      {"the shipped two-attempt scenario",
       sim::LoadScenarioFile(PLATINIT_SOURCE_DIR "/scenarios/edge-ready-to-boot-twice.json"),
       {{"OnReadyToBootTelemetry", "OnReadyToBootMtrrs"}, {}},
       {}},
      // Without MTRRs the MTRR handler fails and keeps its event: every attempt runs it.
      {"no MTRRs, three attempts",
       Signalled(noMtrrs, 3),
       {{"OnReadyToBootTelemetry", "OnReadyToBootMtrrs"},
        {"OnReadyToBootMtrrs"},
        {"OnReadyToBootMtrrs"}},
       {"OnReadyToBootMtrrs"}},
      {"UEFI 1.10: no Ready-to-Boot handler",
       Signalled(sim::ScenarioBuilder::Reference().Revision(0x0001000A), 2),
       {{}, {}},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const sim::BootResult r = sim::RunBoot(c.scenario);
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
    const nlohmann::json j = sim::report::BootReportJson(r)["ready_to_boot"];
    std::vector<Names> ran;
    for (const auto &signal : j["signals"]) ran.push_back(signal["ran"].get<Names>());
    // Comparing the nested lists checks the number of signals, the order of handlers within each,
    // and the signals that ran nothing: {{A, B}, {}} is not equal to {{A, B}}.
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(j["ran_again"].get<Names>(), c.ranAgain);
    const bool again = std::any_of(r.Phases.begin(), r.Phases.end(),
                                   [](const auto &p) { return p.Phase == "ready-to-boot-again"; });
    EXPECT_EQ(again, c.ran.size() > 1) << "the later attempts have a phase of their own";
  }
}

// A handler that never closes its event, on a board signalled twice, runs on both signals.
TEST(ReadyToBootSignals, AnOpenEventRunsOnEverySignal) {
  for (unsigned signals : {1u, 2u, 5u}) {
    SCOPED_TRACE(testing::Message() << signals << " signals");
    const sim::Scenario scenario = Signalled(sim::ScenarioBuilder(), signals);
    sim::BootResult result;
    const sim::BootOptions options;
    // The phases log into result, which is declared first and so outlives the platform.
    sim::Platform platform(scenario, options, result);
    sim::ProcessorBinding bsp(platform.Board().Bsp());
    unsigned runs = 0;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(platform.Services().BootServices()->CreateEventEx(
                  EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRun, &runs, &kReadyToBootGroup, &event),
              EFI_SUCCESS);
    // The other phases are left out, so the count and the log cover just the event created above.
    // A null Happens means the phase is unconditional; otherwise the scenario decides, which keeps
    // the later-attempts phase out when there is one signal.
    for (const sim::BootPhase &phase : sim::BootPhases()) {
      const bool readyToBoot =
          phase.Id == sim::PhaseId::ReadyToBoot || phase.Id == sim::PhaseId::ReadyToBootAgain;
      if (readyToBoot && (phase.Happens == nullptr || phase.Happens(scenario)))
        phase.Run(platform.Context());
    }
    EXPECT_EQ(runs, signals);
    const auto &log = result.Log<sim::ReadyToBootLog>().Signals;
    ASSERT_EQ(log.size(), signals);
    // Each log entry is a half-open range of handler runs, so a difference of 1 means one run for
    // that signal.
    for (const auto &[first, end] : log)
      EXPECT_EQ(end - first, 1u) << "each signal ran the handler once";
  }
}

}  // namespace
