// The memory population prompt: the three texts, the keys it ignores, Y and N in both cases,
// the boot held when no key comes, and when it is not shown at all.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/protocols/console.h"
#include "sim/protocols/platform_ready.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/documented.h"
#include "tests/hooks/handler_runs.h"

namespace {

using sim::BootPoint;
using sim::BootResult;
using sim::ConsoleKey;
using sim::ScenarioBuilder;

constexpr uint64_t kMemoryPopulationInvalidToken = 464;
constexpr uint64_t kMs = 1'000'000;

ConsoleKey Char(char16_t c, uint64_t atMs = 0) {
  return {0, c, atMs * kMs};
}
ConsoleKey Scan(uint16_t code, uint64_t atMs = 0) {
  return {code, 0, atMs * kMs};
}
constexpr uint16_t kUp = 0x01, kDown = 0x02, kRight = 0x03, kLeft = 0x04, kF1 = 0x0B,
                   kEscape = 0x17;

// Invalid DIMM population, the platform ready at End of DXE, and the keys typed.
ScenarioBuilder PromptBoard(std::vector<ConsoleKey> keys) {
  ScenarioBuilder b;
  b.TokenPcd(kMemoryPopulationInvalidToken, 1);
  b.Section<sim::PlatformReadySpec>().when = BootPoint::BeforeEndOfDxe;
  b.Section<sim::ConsoleSpec>().keys = std::move(keys);
  return b;
}

std::vector<std::u16string> Texts(const BootResult &r) {
  std::vector<std::u16string> texts;
  for (const sim::ConsoleWrite &w : r.Log<sim::ConsoleLog>().Writes) texts.push_back(w.Text);
  return texts;
}

const std::vector<std::u16string> kPrompt = {
    u"Error...! Invalid DIMM Population.",
    u"Slot 0 can't be populated when Slot 1 is not populated on the same channel",
    u"Press <Y> to Continue. <N> to Shutdown"};

TEST(MemoryPopulationPrompt, KeysDecideHowTheBootGoesOn) {
  enum class End { Continues, PowersOff, Held };
  struct Case {
    const char *name;
    std::vector<ConsoleKey> keys;
    End end;
    size_t read;  // keys the prompt read
  } cases[] = {
      {"y continues", {Char(u'y')}, End::Continues, 1},
      {"Y continues", {Char(u'Y')}, End::Continues, 1},
      {"n shuts down", {Char(u'n')}, End::PowersOff, 1},
      {"N shuts down", {Char(u'N')}, End::PowersOff, 1},
      {"x, Enter, Escape and the arrows are ignored",
       {Char(u'x'), Char(u'\r'), Scan(kEscape), Scan(kUp), Scan(kDown), Scan(kLeft), Scan(kRight),
        Char(u'y')},
       End::Continues,
       8},
      {"a function key and a space are ignored before N",
       {Scan(kF1), Char(u' '), Char(u'N')},
       End::PowersOff,
       3},
      {"a scan code with the character y is y", {ConsoleKey{kUp, u'y', 0}}, End::Continues, 1},
      {"the prompt reads no key past its answer", {Char(u'y'), Char(u'N')}, End::Continues, 1},
      {"ignored keys and then none: held", {Char(u'x'), Char(u'\r')}, End::Held, 2},
      {"no key at all: held", {}, End::Held, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const BootResult r = sim::RunBoot(PromptBoard(c.keys).Build());
    ASSERT_TRUE(r.Passed()) << r.Faults.front();
    const sim::ConsoleLog &console = r.Log<sim::ConsoleLog>();
    EXPECT_EQ(Texts(r), kPrompt) << "written once, whatever keys were ignored";
    EXPECT_EQ(console.KeysRead.size(), c.read);
    EXPECT_EQ(console.KeysUnread.size(), c.keys.size() - c.read);
    EXPECT_EQ(r.Reset.has_value(), c.end == End::PowersOff);
    EXPECT_EQ(r.Held.has_value(), c.end == End::Held);
    EXPECT_EQ(console.Held, c.end == End::Held);
    if (r.Reset) {
      EXPECT_EQ(r.Reset->Type, EfiResetShutdown);
      EXPECT_EQ(r.Reset->Status, EFI_SUCCESS);
      EXPECT_TRUE(r.Reset->Data.empty());
    }
    EXPECT_EQ(r.EndedInPhase, c.end == End::Continues ? "virtual-address-change" : "end-of-dxe");
  }
}

// The texts run on from the cursor: no line break, the second line begins where the 80
// columns of the first are full.
TEST(MemoryPopulationPrompt, TextsRunOnWithoutLineBreaks) {
  const BootResult r = sim::RunBoot(PromptBoard({Char(u'y')}).Build());
  const auto &writes = r.Log<sim::ConsoleLog>().Writes;
  ASSERT_EQ(writes.size(), 3u);
  const std::pair<int, int> cursors[] = {{0, 0}, {34, 0}, {28, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].Column, cursors[i].first) << i;
    EXPECT_EQ(writes[i].Row, cursors[i].second) << i;
    EXPECT_EQ(writes[i].Text.find_first_of(u"\r\n"), std::u16string::npos) << i;
  }
}

// The prompt holds the boot until the key comes: End of DXE's other handlers run after it.
TEST(MemoryPopulationPrompt, HoldsTheBootUntilTheKeyIsTyped) {
  const BootResult r = sim::RunBoot(PromptBoard({Char(u'x', 1500), Char(u'y', 4000)}).Build());
  ASSERT_TRUE(r.Passed()) << r.Faults.front();
  const auto &read = r.Log<sim::ConsoleLog>().KeysRead;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_GE(read[0].TimeNs, 1500 * kMs);
  EXPECT_GE(read[1].TimeNs, 4000 * kMs);
  for (const sim::DispatchRecord &d : r.Dispatches)
    if (r.SymbolName(d.Notify) == "EndOfDxeBootScript") EXPECT_GE(d.TimeNs, 4000 * kMs);
}

TEST(MemoryPopulationPrompt, NotShown) {
  struct Case {
    const char *name;
    ScenarioBuilder board;
    size_t runs;  // of MemoryPopulationPrompt
  } cases[] = {
      {"MemoryPopulationInvalid FALSE: never armed",
       [] {
         ScenarioBuilder b = PromptBoard({Char(u'y')});
         b.TokenPcd(kMemoryPopulationInvalidToken, 0);
         return b;
       }(),
       0},
      {"the platform ready before the prompt was armed: no immediate signal",
       [] {
         ScenarioBuilder b = PromptBoard({Char(u'y')});
         b.Section<sim::PlatformReadySpec>().when = BootPoint::BeforeEntry;
         return b;
       }(),
       0},
      {"no console at all: the event stays armed for a later installation",
       [] {
         ScenarioBuilder b = PromptBoard({Char(u'y')});
         b.Section<sim::ConsoleSpec>().output = false;
         b.Section<sim::ConsoleSpec>().input = false;
         b.Install("ready again", documented::PlatformReadyProtocol, BootPoint::BeforeReadyToBoot);
         return b;
       }(),
       2},
      {"output without input",
       [] {
         ScenarioBuilder b = PromptBoard({Char(u'y')});
         b.Section<sim::ConsoleSpec>().input = false;
         return b;
       }(),
       1},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    const BootResult r = sim::RunBoot(c.board.Build());
    ASSERT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_TRUE(Texts(r).empty());
    EXPECT_FALSE(r.Held.has_value());
    EXPECT_EQ(r.EndedInPhase, "virtual-address-change");
    EXPECT_EQ(HandlerRuns(r, "MemoryPopulationPrompt"), c.runs);
  }
}

// Armed before an early installation, the prompt shows for the next one only, and once.
TEST(MemoryPopulationPrompt, ShownForALaterInstallationOnly) {
  ScenarioBuilder b = PromptBoard({Char(u'y')});
  b.Section<sim::PlatformReadySpec>().when = BootPoint::BeforeEntry;
  b.Install("ready again", documented::PlatformReadyProtocol, BootPoint::BeforeReadyToBoot);
  b.Install("and again", documented::PlatformReadyProtocol, BootPoint::BeforeExitBootServices);
  const BootResult r = sim::RunBoot(b.Build());
  ASSERT_TRUE(r.Passed()) << r.Faults.front();
  EXPECT_EQ(Texts(r), kPrompt);
  EXPECT_EQ(r.Log<sim::ConsoleLog>().Writes.front().Phase, "ready-to-boot");
  EXPECT_EQ(HandlerRuns(r, "MemoryPopulationPrompt"), 1u) << "the event is closed once shown";
}

// The console calls the prompt made, in order: "check" for a CheckEvent of WaitForKey that
// found a key waiting, "none" for one that did not, "read" for ReadKeyStroke.
std::vector<std::string> gConsoleCalls;
EFI_CHECK_EVENT gCheckEvent = nullptr;
EFI_INPUT_READ_KEY gReadKeyStroke = nullptr;
bool gFailNextRead = false;  // the next ReadKeyStroke fails, with a "y" left in the key
EFIAPI EFI_STATUS RecordedCheckEvent(EFI_EVENT event) {
  const EFI_STATUS status = gCheckEvent(event);
  if (event == sim::Firmware::Current()->SystemTable()->ConIn->WaitForKey)
    gConsoleCalls.push_back(status == EFI_SUCCESS ? "check" : "none");
  return status;
}
EFIAPI EFI_STATUS RecordedReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in, EFI_INPUT_KEY *key) {
  gConsoleCalls.push_back("read");
  if (std::exchange(gFailNextRead, false)) {
    *key = {0, u'y'};
    return EFI_DEVICE_ERROR;
  }
  return gReadKeyStroke(in, key);
}

// Each key is read once CheckEvent has found it waiting, as a handler at TPL_CALLBACK must poll;
// a read that fails is no key, whatever it left in the key, and the prompt polls again.
TEST(MemoryPopulationPrompt, ReadsAKeyOnlyOnceCheckEventFindsOneWaiting) {
  for (const bool failFirstRead : {false, true}) {
    SCOPED_TRACE(failFirstRead ? "the first read fails" : "every read succeeds");
    gConsoleCalls.clear();
    gFailNextRead = failFirstRead;
    sim::BootOptions options;
    options.AtPhaseStart = [](sim::Firmware &fw, sim::PhaseId phase) {
      if (phase != sim::PhaseId::Entry) return;
      gCheckEvent = std::exchange(fw.BootServices()->CheckEvent, RecordedCheckEvent);
      EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = fw.SystemTable()->ConIn;
      gReadKeyStroke = std::exchange(in->ReadKeyStroke, RecordedReadKeyStroke);
    };
    const BootResult r =
        sim::RunBoot(PromptBoard({Char(u'x'), Scan(kUp, 5), Char(u'y', 9)}).Build(), options);
    ASSERT_TRUE(r.Passed()) << r.Faults.front();
    std::vector<std::string> calls = {"check", "read", "check", "read", "check", "read"};
    if (failFirstRead) calls.insert(calls.begin(), {"check", "read"});
    EXPECT_EQ(gConsoleCalls, calls);
    EXPECT_EQ(r.Log<sim::ConsoleLog>().KeysRead.size(), 3u) << "the prompt went on after y";
    EXPECT_EQ(r.EndedInPhase, "virtual-address-change");
  }
}

// A shutdown the platform cannot make: ResetSystem returns, each call recorded.
std::vector<EFI_RESET_TYPE> gResets;
EFIAPI void ResetThatReturns(EFI_RESET_TYPE type, EFI_STATUS, UINTN, const VOID *) {
  gResets.push_back(type);
}

// A ResetSystem that returns leaves the prompt waiting: the next N asks again, and a Y lets the
// boot go on; the texts are not written again.
TEST(MemoryPopulationPrompt, AShutdownThatReturnsLeavesThePromptWaiting) {
  struct Case {
    const char *name;
    std::vector<ConsoleKey> keys;
    size_t resets, read;
    bool held;
  } cases[] = {
      {"N, then y", {Char(u'N'), Char(u'y', 10)}, 1, 2, false},
      {"n, x, N, then Y", {Char(u'n'), Char(u'x'), Char(u'N'), Char(u'Y')}, 2, 4, false},
      {"N and no key after it: held", {Char(u'N')}, 1, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gResets.clear();
    sim::BootOptions options;
    options.AtPhaseStart = [](sim::Firmware &fw, sim::PhaseId phase) {
      if (phase == sim::PhaseId::Entry) fw.RuntimeServices()->ResetSystem = ResetThatReturns;
    };
    const BootResult r = sim::RunBoot(PromptBoard(c.keys).Build(), options);
    ASSERT_TRUE(r.Passed()) << r.Faults.front();
    EXPECT_EQ(gResets, std::vector<EFI_RESET_TYPE>(c.resets, EfiResetShutdown));
    EXPECT_FALSE(r.Reset.has_value());
    EXPECT_EQ(r.Log<sim::ConsoleLog>().KeysRead.size(), c.read);
    EXPECT_EQ(Texts(r), kPrompt);
    EXPECT_EQ(r.Held.has_value(), c.held);
    EXPECT_EQ(r.EndedInPhase, c.held ? "end-of-dxe" : "virtual-address-change");
  }
}

}  // namespace
