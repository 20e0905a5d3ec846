// The gigabit Ethernet function model on its own: its configuration space, the rules its
// memory registers enforce (decoding, power state, widths, the MDI command rules), commands
// completing in virtual time, ownership, the PHY power cycle, and its scenario section.
// Addresses and values are written out as the controller documents them.
#include "sim/machine/devices/gbe_function.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/platform_setup.h"

namespace {

using sim::GbeEventKind;

// The offset is device 31 << 15 plus function 6 << 12, that is 0xF8000 + 0x6000 = 0xFE000 above
// the window's base at 0xC0000000.
constexpr uint64_t kConfig = 0xC00FE000;  // 00:1F.6 in the reference board's window
// Where BAR0 points on the default board. Register accesses go to this fixed address and do not
// follow BAR0, which lets a test move the BAR and then see the old address refused.
constexpr uint64_t kBar = 0x91200000;
// Operation in bits 26 and 27 (1 writes, 2 reads), PHY address from bit 21, register from bit 16,
// data in the low 16 bits. Here 0x08000000 is operation 2, 0x00400000 is PHY 2 and 0x00030000 is
// register 3.
constexpr uint32_t kReadIdentifier = 0x08430000;  // read PHY 2 register 3
constexpr uint32_t kSelectPage = 0x043F6020;      // write PHY 1 register 31 = 0x6020
// Set in the command register once the command is complete; the tests poll it through +0x20.
constexpr uint32_t kReady = 1u << 28;

// A minimal board with the function as `edit` makes it, driven by direct accesses.
class Gbe {
 public:
  // The function is made present before edit runs, so an edit sees the default values and can
  // override any of them. Without an edit the empty std::function is skipped, as calling it would
  // throw.
  explicit Gbe(const std::function<void(sim::GbeSpec &)> &edit = {}) {
    sim::ScenarioBuilder b;
    sim::GbeSpec &spec = b.Section<sim::GbeSpec>();
    spec.present = true;
    if (edit) edit(spec);
    scenario_ = b.Build();
    platform_ = std::make_unique<sim::Platform>(scenario_, options_, result_);
  }
  sim::Machine &M() { return platform_->Board(); }
  uint64_t Config(uint16_t reg, int width) { return M().MmioLoad(kConfig + reg, width); }
  void SetConfig(uint16_t reg, int width, uint64_t v) { M().MmioStore(kConfig + reg, width, v); }
  uint32_t Read(uint32_t off) { return uint32_t(M().MmioLoad(kBar + off, 4)); }
  void Write(uint32_t off, uint32_t v) { M().MmioStore(kBar + off, 4, v); }
  // Spend counts nanoseconds, while the tests think in microseconds. Time here is the machine's
  // virtual time, so long waits such as 200000 us cost no real delay.
  void Wait(uint64_t us) { M().Spend(us * 1000); }
  // D0 and memory decoding on.
  void PowerUp() {
    // Both steps are needed before a memory register answers: in D3hot, or with decoding off, each
    // access to the block is a fault.
    SetConfig(0xCC, 2, 0x0000);
    // The byte write replaces the low half of the command register: 0x0006 becomes 0x0002, so bus
    // mastering goes off as decoding stays on.
    SetConfig(0x04, 1, 0x02);
  }
  void PowerUpAndOwn() {
    PowerUp();
    // Bit 5 asks for ownership. With the default grant delay the function owns the interface at
    // once, so callers may write a command straight after this; a test that sets ownershipNs must
    // wait first.
    Write(0xF00, 1u << 5);
  }
  std::vector<std::string> Faults() { return M().Faults(); }
  // Captures the platform's state into the result before reading it, so each call gives a snapshot
  // of this moment. Returned by value: a log taken earlier does not follow later accesses.
  sim::GbeLog Log() {
    platform_->Capture();
    return result_.Log<sim::GbeLog>();
  }
  // Takes a new snapshot and returns the matching events in log order. Fields such as DoneNs and
  // Reads are as they stood at the call, so ask again after more accesses.
  std::vector<sim::GbeEvent> Events(GbeEventKind kind) {
    std::vector<sim::GbeEvent> found;
    for (const auto &e : Log().Events)
      if (e.Kind == kind) found.push_back(e);
    return found;
  }

 private:
  // The platform is built from the three members above it, so it is declared last: it is
  // constructed after them and destroyed before them.
  sim::Scenario scenario_;
  sim::BootOptions options_;
  sim::BootResult result_;
  std::unique_ptr<sim::Platform> platform_;
};

TEST(GbeFunction, ConfigurationSpaceReadsAsDocumented) {
  Gbe g;
  // The values are those before any write. Command 0x0006 is memory decoding plus bus mastering,
  // status 0x0010 announces a capability list, and the list starts at 0xC8 with the power
  // management capability, which puts the power state at 0xCC. The overlapping reads at 0x08, 0x0A
  // and 0x0B check that narrow reads pick the right bytes of one register.
  struct Read {
    uint16_t reg;
    int width;
    uint64_t value;
  } reads[] = {
      {0x00, 4, 0x10601EE5}, {0x04, 2, 0x0006}, {0x06, 2, 0x0010},
      {0x0A, 1, 0x00},       {0x0B, 1, 0x02},   {0x10, 4, kBar},
      {0x34, 1, 0xC8},       {0xC8, 1, 0x01},   {0xCC, 2, 0x000B},  // D3hot, No_Soft_Reset
      {0x08, 2, 0x0000},     {0x0A, 2, 0x0200}, {0x40, 4, 0},
  };
  for (const auto &r : reads) EXPECT_EQ(g.Config(r.reg, r.width), r.value) << r.reg;
  EXPECT_TRUE(g.Faults().empty());
}

TEST(GbeFunction, ConfigurationWritesTakeOnlyWhatTheHardwareTakes) {
  struct Case {
    const char *name;
    std::function<void(sim::GbeSpec &)> edit;
    uint16_t reg;
    int width;
    uint64_t value;
    // What the register holds after the write, cut to the written width. 0xFFFF to the command
    // register leaves 0x0546, bits 1, 2, 6, 8 and 10. All ones to BAR0 leave 0xFFFE0000: the 17
    // low bits stay 0, so the block is 0x20000 bytes, 128 KiB. A refused power state leaves the
    // old one, D3hot, in 0x000B.
    uint64_t readBack;
  } cases[] = {
      {"command: only its writable bits", {}, 0x04, 2, 0xFFFF, 0x0546},
      {"command byte 0x02", {}, 0x04, 1, 0x02, 0x0002},
      {"power state D0", {}, 0xCC, 2, 0x0000, 0x0008},
      {"power state D1 is not supported", {}, 0xCC, 2, 0x0001, 0x000B},
      {"power state D2 is not supported", {}, 0xCC, 1, 0x02, 0x000B},
      {"BAR0 sized: a 128 KiB block", {}, 0x10, 4, 0xFFFFFFFF, 0xFFFE0000},
      {"BAR0's low bits stay", [](sim::GbeSpec &s) { s.bar0 = 0x0001FFFF; }, 0x10, 4, 0,
       0x0001FFFF},
      {"identifier is read-only", {}, 0x00, 4, 0, 0x10601EE5},
      {"class code is read-only", {}, 0x08, 4, 0, 0x02000000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Gbe g(c.edit);
    g.SetConfig(c.reg, c.width, c.value);
    // Reads the whole aligned 32-bit register, shifts the written bytes down and masks them to the
    // width; >> binds tighter than &. A 2-byte write at 0xCC is compared under the mask 0xFFFF.
    EXPECT_EQ(g.Config(c.reg & ~3, 4) >> (8 * (c.reg & 3)) & ((1ull << (8 * c.width)) - 1),
              c.readBack);
    // A configuration write that does not take effect is ignored silently, unlike a refused access
    // to the memory registers.
    EXPECT_TRUE(g.Faults().empty());
  }
}

// Every refused access is a driver fault naming why, and never reaches a register.
TEST(GbeFunction, MemoryAccessesNeedDecodingD0AndWholeRegisters) {
  struct Case {
    const char *name;
    // Must not cause a fault itself, because exactly one is expected after setup and access
    // together.
    std::function<void(Gbe &)> setup;
    uint32_t offset;
    int width;
    const char *fault;  // null: accepted
    // Stored by the write half of an accepted case. +0x20 needs a real command here, and ownership
    // in its setup: writing 0 would be a command with operation 0, which is a fault of its own.
    uint32_t written = 0;
  } cases[] = {
      {"in D3hot", [](Gbe &g) { g.SetConfig(0x04, 1, 0x02); }, 0x20, 4, "is in D3, not D0"},
      {"decoding off",
       [](Gbe &g) {
         g.SetConfig(0xCC, 2, 0);
         // 0x04 keeps bus mastering and clears bit 1, so the function is in D0 and only the
         // decoding is missing.
         g.SetConfig(0x04, 1, 0x04);
       },
       0x20, 4, "memory decoding of 00:1F.6 is off"},
      {"16-bit", [](Gbe &g) { g.PowerUp(); }, 0x20, 2, "take 32-bit accesses only"},
      {"8-bit", [](Gbe &g) { g.PowerUp(); }, 0xF00, 1, "take 32-bit accesses only"},
      {"no register there", [](Gbe &g) { g.PowerUp(); }, 0x1C, 4, "no register at +0x1C"},
      {"misaligned", [](Gbe &g) { g.PowerUp(); }, 0x22, 4, "not naturally aligned"},
      {"BAR0 moved away",
       [](Gbe &g) {
         g.PowerUp();
         // The access still goes to the old address, which must now be refused although power and
         // decoding are both in order.
         g.SetConfig(0x10, 4, 0x93000000);
       },
       0x20, 4, "BAR0 of 00:1F.6 no longer points here"},
      {"each register", [](Gbe &g) { g.PowerUp(); }, 0x00, 4, nullptr},
      {"+0x18", [](Gbe &g) { g.PowerUp(); }, 0x18, 4, nullptr},
      {"+0x20", [](Gbe &g) { g.PowerUpAndOwn(); }, 0x20, 4, nullptr, kSelectPage},
      {"+0xF00", [](Gbe &g) { g.PowerUp(); }, 0xF00, 4, nullptr},
  };
  for (const auto &c : cases) {
    // Reads and writes obey the same rules. Each direction gets a new board, so the fault of the
    // read is not counted again for the write.
    for (bool write : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (write ? ", write" : ", read"));
      Gbe g;
      c.setup(g);
      if (write)
        g.M().MmioStore(kBar + c.offset, c.width, c.written);
      else
        g.M().MmioLoad(kBar + c.offset, c.width);
      const auto faults = g.Faults();
      if (c.fault == nullptr) {
        EXPECT_TRUE(faults.empty()) << faults.front();
      } else {
        ASSERT_EQ(faults.size(), 1u);
        // The table holds just the reason, so the check looks for it anywhere in the full message.
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
      }
    }
  }
}

TEST(GbeFunction, MdiCommandsThatDoNotStartAreFaults) {
  struct Case {
    const char *name;
    std::function<void(Gbe &)> before;
    uint32_t command;
    const char *fault;
    // 0 grants ownership at once. The not-yet-granted case uses 1'000'000 ns and writes its
    // command without waiting, well inside the delay.
    uint64_t ownershipNs = 0;
  } cases[] = {
      {"without ownership", [](Gbe &g) { g.PowerUp(); }, kReadIdentifier,
       "without software ownership"},
      {"ownership asked, not granted yet",
       [](Gbe &g) {
         g.PowerUp();
         g.Write(0xF00, 1u << 5);
       },
       kReadIdentifier, "without software ownership", 1'000'000},
      {"over a busy command",
       [](Gbe &g) {
         g.PowerUpAndOwn();
         g.Write(0x20, kSelectPage);
         // One microsecond short: with the default latency a command is still busy after 29 us and
         // complete after 30.
         g.Wait(29);
       },
       kReadIdentifier, "while command 0x043F6020 is still busy"},
      {"operation 0", [](Gbe &g) { g.PowerUpAndOwn(); }, 0x00430000, "with operation 0"},
      {"operation 3", [](Gbe &g) { g.PowerUpAndOwn(); }, 0x0C430000, "with operation 3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Gbe g([&](sim::GbeSpec &s) { s.ownershipNs = c.ownershipNs; });
    c.before(g);
    // The busy case has already started one command in its setup, so the check compares with this
    // count and not with zero.
    const size_t started = g.Events(GbeEventKind::MdiCommand).size();
    g.Write(0x20, c.command);
    const auto faults = g.Faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
    // The refused command leaves no MdiCommand event, but is logged once as MdiRefused.
    EXPECT_EQ(g.Events(GbeEventKind::MdiCommand).size(), started) << "not started";
    ASSERT_EQ(g.Events(GbeEventKind::MdiRefused).size(), 1u);
  }
}

// A command is busy for its latency, then ready with the PHY's answer; writes reach the PHY
// only once complete; a read of an address without a PHY gives 0xFFFF.
TEST(GbeFunction, CommandsCompleteAfterTheirLatency) {
  Gbe g([](sim::GbeSpec &s) { s.mdiLatencyNs = 30000; });
  g.PowerUpAndOwn();
  g.Write(0x20, kReadIdentifier);
  EXPECT_EQ(g.Read(0x20) & kReady, 0u);
  g.Wait(29);
  EXPECT_EQ(g.Read(0x20) & kReady, 0u);
  // Completes the 30 us exactly: the command is still busy at 29 us and ready at 30, so the end of
  // the latency counts as done.
  g.Wait(1);
  // The register keeps the command's own fields and gains the ready bit and the data: 0x10000000 |
  // 0x08430000 | 0x15A3 = 0x184315A3.
  EXPECT_EQ(g.Read(0x20), kReady | 0x08430000 | 0x15A3);

  g.Write(0x20, kSelectPage);
  g.Wait(10);
  // A write takes effect in the PHY at completion, so 10 us into the command the page is still the
  // old one.
  EXPECT_EQ(g.Log().Final.PhyPage, 0) << "not yet written";
  g.Wait(20);
  EXPECT_EQ(g.Read(0x20), kReady | kSelectPage);
  EXPECT_EQ(g.Log().Final.PhyPage, 0x6020);

  // 0x00A00000 is address 5 << 21. The command still completes normally; only the data shows that
  // no PHY replied.
  g.Write(0x20, 0x08A30000);  // read PHY 5 register 3: nobody answers there
  g.Wait(30);
  EXPECT_EQ(g.Read(0x20) & 0xFFFF, 0xFFFFu);

  const auto commands = g.Events(GbeEventKind::MdiCommand);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(*commands[0].DoneNs - commands[0].TimeNs, 30000u);
  // Counts the polls of this command: two while it was busy and the one that found it ready.
  EXPECT_EQ(commands[0].Reads, 3u);
  EXPECT_EQ(*commands[0].Answer, 0x15A3);
  // The second command is a write, so there is no answer to record even though it completed.
  EXPECT_FALSE(commands[1].Answer.has_value());
  EXPECT_TRUE(g.Faults().empty()) << g.Faults().front();
}

// A command that never completes is over once bit 11 of +0x18 resets the MDI interface, or once
// the PHY is back from its power cycle (both bits 16 and 17 set, bit 2 of +0x18 risen); the
// next command may then be written. Without either, writing over it is a fault.
TEST(GbeFunction, WhatEndsACommandInFlight) {
  struct Case {
    const char *name;
    std::function<void(Gbe &)> end;
    // The kind of event that must be named as the command's end, both in the event log and in the
    // command's own entry.
    std::optional<GbeEventKind> endedBy;  // none: still busy, the next command is refused
  } cases[] = {
      {"bit 11",
       [](Gbe &g) {
         g.Write(0x18, 1u << 11);
         // The bit reads back as written. The comparison is with the whole register, so bit 2 must
         // be low here as well.
         EXPECT_EQ(g.Read(0x18), 1u << 11);
       },
       GbeEventKind::MdiReset},
      {"the PHY back from its power cycle",
       [](Gbe &g) {
         g.Write(0x00, 1u << 16);
         // The write that sets both bits starts the cycle; the write before it, with bit 16 alone,
         // starts nothing. 2500 us is the default length of the cycle, so bit 2 has risen by the
         // read below.
         g.Write(0x00, 3u << 16);
         g.Wait(2500);
         EXPECT_EQ(g.Read(0x18) & 4, 4u);
         g.Write(0x00, 1u << 16);
         g.Write(0x00, 0);
       },
       GbeEventKind::PowerCycle},
      {"a power cycle not back yet",
       [](Gbe &g) {
         g.Write(0x00, 3u << 16);
         // The command written next and its 100 us wait bring the time to 2400 us, still before
         // the PHY is back, so the first command must still be in flight.
         g.Wait(2300);  // back at 2500 us, after the next command and its wait
       },
       std::nullopt},
      {"a power cycle given up before the PHY is back",
       [](Gbe &g) {
         g.Write(0x00, 3u << 16);
         g.Wait(1000);
         // Clearing the bits after 1000 us abandons the cycle. The further 2000 us pass the 2500
         // us mark, so a cycle that had merely carried on would have ended the command by then.
         g.Write(0x00, 0);
         g.Wait(2000);
       },
       std::nullopt},
      {"bit 16 alone", [](Gbe &g) { g.Write(0x00, 1u << 16); }, std::nullopt},
      {"nothing", [](Gbe &) {}, std::nullopt},
  };
  for (const auto &c : cases) {
    // The two ways to hang differ in what follows. With mdiNeverReady the second command hangs
    // too; with mdiStuckCommands = {1}, counted from 1, the second one completes and shows that
    // the interface works again.
    for (bool neverReady : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (neverReady ? ", never ready" : ", first command stuck"));
      Gbe g([&](sim::GbeSpec &s) {
        if (neverReady)
          s.mdiNeverReady = true;
        else
          s.mdiStuckCommands = {1};
      });
      g.PowerUpAndOwn();
      g.Write(0x20, kSelectPage);
      // Thousands of times the usual latency, to show that the command hangs and is not just slow.
      g.Wait(200000);
      EXPECT_EQ(g.Read(0x20) & kReady, 0u);
      c.end(g);
      g.Write(0x20, kSelectPage);
      // Longer than a command's latency, so a second command that can complete has done so before
      // the checks below.
      g.Wait(100);
      const auto commands = g.Events(GbeEventKind::MdiCommand);
      const auto faults = g.Faults();
      if (!c.endedBy) {
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find("while command 0x043F6020 is still busy"), std::string::npos)
            << faults[0];
        ASSERT_EQ(commands.size(), 1u) << "the second command is not started";
        EXPECT_FALSE(commands[0].EndedNs.has_value());
        continue;
      }
      EXPECT_TRUE(faults.empty()) << faults.front();
      // The second command was accepted in both variants, but becomes ready only where just the
      // first was stuck.
      EXPECT_EQ((g.Read(0x20) & kReady) != 0, !neverReady);
      const auto causes = g.Events(*c.endedBy);
      ASSERT_EQ(causes.size(), 1u);
      EXPECT_EQ(causes[0].Why, "ended command 0x043F6020");
      ASSERT_EQ(commands.size(), 2u);
      EXPECT_EQ(commands[0].EndedBy, *c.endedBy);
      // A command that is cut short has EndedNs and EndedBy but no DoneNs, which is kept for
      // normal completion.
      EXPECT_FALSE(commands[0].DoneNs.has_value());
      ASSERT_TRUE(commands[0].EndedNs.has_value());
      // A reset ends the command at the moment of the write, the event's TimeNs. A power cycle
      // ends it when the PHY is back, the event's DoneNs, and not when the cycle starts.
      EXPECT_EQ(*commands[0].EndedNs,
                *c.endedBy == GbeEventKind::MdiReset ? causes[0].TimeNs : *causes[0].DoneNs);
    }
  }
}

// Releasing ownership while a command that would still complete is in flight cuts it off on
// the MDIO line: a fault. A command completed, ended by bit 11, or hung (the interface never
// completes it) cuts nothing off; the release says what it found.
TEST(GbeFunction, ReleasingOwnershipMidCommandIsAFault) {
  struct Case {
    const char *name;
    // Numbers of the commands that hang, counted from 1; {1} is the one command this test writes.
    std::set<uint32_t> stuck;
    std::function<void(Gbe &)> before;
    const char *with;   // what the release found
    const char *fault;  // null: none
  } cases[] = {
      {"the command completed", {}, [](Gbe &g) { g.Wait(30); }, "", nullptr},
      {"the command in flight",
       {},
       [](Gbe &g) { g.Wait(29); },
       "command 0x043F6020 still in flight",
       "ownership of the PHY interface released (00:1F.6 +0xF00 bit 5 cleared) in phase '"},
      {"the command hung",
       {1},
       [](Gbe &g) { g.Wait(200000); },
       "command 0x043F6020 hung (the interface never completes it)",
       nullptr},
      {"the command ended by bit 11",
       {1},
       [](Gbe &g) {
         g.Wait(200000);
         g.Write(0x18, 1u << 11);
       },
       "",
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Gbe g([&](sim::GbeSpec &s) { s.mdiStuckCommands = c.stuck; });
    g.PowerUpAndOwn();
    g.Write(0x20, kSelectPage);
    c.before(g);
    // Clears bit 5 and with it the ownership; whether that is a fault depends on the state in
    // which the case left the command.
    g.Write(0xF00, 0);
    const auto released = g.Events(GbeEventKind::OwnershipReleased);
    ASSERT_EQ(released.size(), 1u);
    // Compared exactly, so an empty text requires that the release found no command in flight. A
    // hung command is reported here even though it is no fault.
    EXPECT_EQ(released[0].Why, c.with);
    const auto faults = g.Faults();
    if (c.fault == nullptr) {
      EXPECT_TRUE(faults.empty()) << faults.front();
      continue;
    }
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("while MDI command 0x043F6020 is still in flight (ready at"),
              std::string::npos)
        << faults[0];
  }
}

TEST(GbeFunction, OwnershipIsGrantedAfterItsDelay) {
  struct Case {
    const char *name;
    // No value means that ownership is not granted, however long the wait. The cases at 99 and 100
    // us pin the edge: at exactly the delay it is granted.
    std::optional<uint64_t> delayNs;
    uint64_t waitUs;
    bool owned;
  } cases[] = {
      {"at once", 0, 0, true},
      {"after 100 us, asked 99 us ago", 100000, 99, false},
      {"after 100 us", 100000, 100, true},
      {"never", std::nullopt, 10'000'000, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Gbe g([&](sim::GbeSpec &s) { s.ownershipNs = c.delayNs; });
    g.PowerUp();
    // Bit 5 asks for ownership and bit 0 is an ordinary stored bit. Bit 0 reads back at once, but
    // bit 5 reads 0 until the grant, so a driver must poll it: 0x01 before, 0x21 after.
    g.Write(0xF00, 0x21);
    g.Wait(c.waitUs);
    EXPECT_EQ(g.Read(0xF00), c.owned ? 0x21u : 0x01u);
    g.Write(0xF00, 0x01);
    EXPECT_EQ(g.Read(0xF00), 0x01u) << "released";
    const auto asked = g.Events(GbeEventKind::OwnershipRequested);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].DoneNs.has_value(), c.owned);
    // Counts the read made while the request stood; the read after the release is not added to it.
    EXPECT_EQ(asked[0].Reads, 1u);
    // Logged in each case, so withdrawing a request that was not granted also counts as a release.
    EXPECT_EQ(g.Events(GbeEventKind::OwnershipReleased).size(), 1u);
  }
}

// Both bits set power-cycle the PHY: bit 2 of +0x18 drops, reads answer 0xFFFF until it is back,
// then the identifier; bit 2 is the hardware's, a write does not set it.
TEST(GbeFunction, BitsSixteenAndSeventeenPowerCycleThePhy) {
  Gbe g([](sim::GbeSpec &s) {
    s.answers = sim::PhyAnswers::ZeroUntilPowerCycle;
    // Bit 2 starts high, as for a PHY that is up, so its fall and return can both be seen.
    s.extendedControl = 1u << 2;
    s.powerCycleNs = 2'500'000;
  });
  g.PowerUpAndOwn();
  // Waits out the default command latency and returns the 16 data bits. It moves time on by 30 us
  // per call, which counts towards a power cycle under way.
  auto readIdentifier = [&] {
    g.Write(0x20, kReadIdentifier);
    g.Wait(30);
    return g.Read(0x20) & 0xFFFF;
  };
  EXPECT_EQ(readIdentifier(), 0u);
  g.Write(0x00, 1u << 16);
  EXPECT_EQ(g.Read(0x18) & 4, 4u) << "bit 16 alone starts nothing";
  g.Write(0x00, (1u << 16) | (1u << 17));
  EXPECT_EQ(g.Read(0x18) & 4, 0u);
  g.Write(0x18, 4);
  EXPECT_EQ(g.Read(0x18) & 4, 0u) << "bit 2 is read-only";
  // This read ends about 30 us into the 2500 us cycle, so the PHY is still down. The command
  // completes all the same, with 0xFFFF as its data.
  EXPECT_EQ(readIdentifier(), 0xFFFFu) << "the PHY is down";
  // Together with the read above this passes the cycle's end, so bit 2 must be high by now.
  g.Wait(2500);
  EXPECT_EQ(g.Read(0x18) & 4, 4u);
  EXPECT_EQ(readIdentifier(), 0x15A3u);
  // Clears the bits one at a time, bit 17 first. Neither step may start another cycle, which the
  // single PowerCycle event below confirms.
  g.Write(0x00, 1u << 16);
  g.Write(0x00, 0);
  EXPECT_EQ(readIdentifier(), 0x15A3u) << "stays back after the bits are cleared";

  const auto cycles = g.Events(GbeEventKind::PowerCycle);
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(*cycles[0].DoneNs - cycles[0].TimeNs, 2'500'000u);
  // The reads after the cycle began: after both bits were set, after the attempt to write bit 2,
  // and the one that saw it high. The read before the cycle is not counted.
  EXPECT_EQ(cycles[0].Reads, 3u) << "reads of +0x18 until bit 2 was seen";
  // One event for each write to +0x00: bit 16, both bits, bit 16 again, then 0.
  EXPECT_EQ(g.Events(GbeEventKind::ControlBits).size(), 4u);
  EXPECT_TRUE(g.Faults().empty()) << g.Faults().front();
}

// ---- The function at the end of boot services, planted by a test double ------------------

// Powers the function up with memory decoding on, does `what` to its registers, then puts the
// power state and the command register back as they were.
void WithRegisters(sim::Machine &m, const std::function<void(sim::Machine &)> &what) {
  // Configuration space answers in D3hot too, so both values can be saved before the function is
  // woken.
  const uint64_t power = m.MmioLoad(kConfig + 0xCC, 2), command = m.MmioLoad(kConfig + 0x04, 2);
  m.MmioStore(kConfig + 0xCC, 2, 0);
  m.MmioStore(kConfig + 0x04, 1, 0x02);
  what(m);
  // Restored in reverse order. What the callback did to the memory registers is kept, so that
  // change is the one thing left for the check at ExitBootServices to find.
  m.MmioStore(kConfig + 0x04, 2, command);
  m.MmioStore(kConfig + 0xCC, 2, power);
}

// Another driver's notify function that releases ownership right after writing a command.
EFIAPI void CutOffACommand(EFI_EVENT, void *) {
  // The event carries no context, so the machine is reached through the firmware that is running
  // at the moment.
  WithRegisters(sim::Firmware::Current()->Owner(), [](sim::Machine &m) {
    m.MmioStore(kBar + 0xF00, 4, 1u << 5);
    m.MmioStore(kBar + 0x20, 4, kSelectPage);
    // No time is spent between the command and the release, so the command is certainly still in
    // flight.
    m.MmioStore(kBar + 0xF00, 4, 0);
  });
}

// The reference board boots (its LAN PHY read leaves the function as found); the double changes
// the function at the start of a phase; each change still there at ExitBootServices is one
// fault naming the call and the phase, and ownership released mid-command one naming the phase
// and the handler.
TEST(GbeFunction, TheOsFindsTheFunctionAsTheBootFoundIt) {
  constexpr const char *kLeft =
      "ExitBootServices, in phase 'exit-boot-services': the gigabit function 00:1F.6 is left "
      "with ";
  struct Case {
    const char *name;
    std::function<void(sim::GbeSpec &)> edit;
    // The phase at whose start plant runs. The cases use different phases, since a change made
    // early must still be noticed at ExitBootServices.
    sim::PhaseId at;
    std::function<void(sim::Firmware &)> plant;
    // The beginnings of the expected faults, in order. The list must match in number as well, so
    // an extra fault fails the case.
    std::vector<std::string> faults;
  } cases[] = {
      {"nothing changed", {}, sim::PhaseId::ExitBootServices, [](sim::Firmware &) {}, {}},
      {"ownership held",
       {},
       sim::PhaseId::ExitBootServices,
       [](sim::Firmware &fw) {
         WithRegisters(fw.Owner(), [](sim::Machine &m) { m.MmioStore(kBar + 0xF00, 4, 1u << 5); });
       },
       {std::string(kLeft) +
        "software ownership of the PHY interface held (00:1F.6 +0xF00 bit 5)"}},
      {"ownership asked for and never granted",
       [](sim::GbeSpec &s) { s.ownershipNs.reset(); },
       sim::PhaseId::EndOfDxe,
       [](sim::Firmware &fw) {
         WithRegisters(fw.Owner(), [](sim::Machine &m) { m.MmioStore(kBar + 0xF00, 4, 1u << 5); });
       },
       {std::string(kLeft) +
        "software ownership of the PHY interface still asked for (00:1F.6 +0xF00 bit 5 set, never "
        "granted)"}},
      {"bits 16/17 left set",
       {},
       sim::PhaseId::ReadyToBoot,
       [](sim::Firmware &fw) {
         WithRegisters(fw.Owner(), [](sim::Machine &m) { m.MmioStore(kBar + 0x00, 4, 3u << 16); });
       },
       {std::string(kLeft) +
        "bits 16/17 of 00:1F.6 +0x0 at 0x00030000, 0x00000000 at the start of the boot"}},
      {"bit 17 cleared, both set at the start",
       [](sim::GbeSpec &s) { s.control = 3u << 16; },
       sim::PhaseId::ExitBootServices,
       [](sim::Firmware &fw) {
         WithRegisters(fw.Owner(), [](sim::Machine &m) { m.MmioStore(kBar + 0x00, 4, 1u << 16); });
       },
       {std::string(kLeft) +
        "bits 16/17 of 00:1F.6 +0x0 at 0x00010000, 0x00030000 at the start of the boot"}},
      {"left in D0",
       {},
       sim::PhaseId::ExitBootServices,
       [](sim::Firmware &fw) { fw.Owner().MmioStore(kConfig + 0xCC, 2, 0); },
       {std::string(kLeft) + "its power state changed (0xCC): D0, D3hot at the start of the boot"}},
      {"a command register bit above the low byte",
       {},
       sim::PhaseId::ExitBootServices,
       [](sim::Firmware &fw) { fw.Owner().MmioStore(kConfig + 0x04, 2, 0x0406); },
       {std::string(kLeft) +
        "its command register changed: 0x0406, 0x0006 at the start of the boot"}},
      {"ownership released mid-command",
       {},
       sim::PhaseId::ReadyToBoot,
       [](sim::Firmware &fw) {
         // Gives the handler's address a name, which the fault message then shows as "in
         // CutOffACommand".
         fw.NameSymbol(reinterpret_cast<const void *>(CutOffACommand), "CutOffACommand");
         EFI_EVENT event = nullptr;
         ASSERT_EQ(fw.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CutOffACommand,
                                                  nullptr, &event),
                   EFI_SUCCESS);
         // The handler has to run before the event is closed, since closing an event drops a
         // notification that is still pending.
         fw.BootServices()->SignalEvent(event);
         fw.BootServices()->CloseEvent(event);
       },
       {"ownership of the PHY interface released (00:1F.6 +0xF00 bit 5 cleared) in phase "
        "'ready-to-boot', in CutOffACommand, while MDI command 0x043F6020 is still in flight"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
    if (c.edit) c.edit(b.Section<sim::GbeSpec>());
    sim::BootOptions options;
    // The hook is called for each phase, so it compares the phase and plants the change at the
    // chosen one alone.
    options.AtPhaseStart = [&](sim::Firmware &fw, sim::PhaseId phase) {
      if (phase == c.at) c.plant(fw);
    };
    const sim::BootResult r = sim::RunBoot(b.Build(), options);
    // The message picks the first fault only if there is one: a missing fault fails this check
    // with an empty list, where front() would be undefined.
    ASSERT_EQ(r.Faults.size(), c.faults.size()) << (r.Faults.empty() ? "" : r.Faults.front());
    // rfind with position 0 can match at the very start only, so this is a prefix test; details
    // after the expected text are left open.
    for (size_t i = 0; i < c.faults.size(); ++i)
      EXPECT_EQ(r.Faults[i].rfind(c.faults[i], 0), 0u) << r.Faults[i];
  }
}

TEST(GbeFunction, ScenarioSectionIsChecked) {
  struct Case {
    // The JSON value of machine.gbe, pasted in as text, so a case can also give something other
    // than an object, such as false.
    const char *gbe;
    // The full path that the error must name, with the index for a list element. Limits shown
    // here: commands are counted from 1, a PHY address must be below 32, and device 0x20 in a
    // location is past the last one, 0x1F.
    const char *field;  // null: accepted
  } cases[] = {
      {R"({"phy_answers": "zero_until_power_cycle", "power_cycle_us": "never",
           "ownership_us": 5, "mdi_never_ready": [1, 3], "control": "0x30000"})",
       nullptr},
      {R"({"location": "00:1F.6", "bar0": "0x0001FFFF", "power_state": 0})", nullptr},
      {"false", nullptr},
      {R"({"phy_answer": "identifier"})", "machine.gbe.phy_answer"},
      {R"({"phy_answers": "sometimes"})", "machine.gbe.phy_answers"},
      {R"({"power_state": 2})", "machine.gbe.power_state"},
      {R"({"mdi_never_ready": [0]})", "machine.gbe.mdi_never_ready[0]"},
      {R"({"mdi_never_ready": "yes"})", "machine.gbe.mdi_never_ready"},
      {R"({"location": "00:20.6"})", "machine.gbe.location"},
      {R"({"ownership_us": "later"})", "machine.gbe.ownership_us"},
      {R"({"phy_addresses": [32]})", "machine.gbe.phy_addresses[0]"},
  };
  for (const auto &c : cases) {
    const std::string json = std::string(R"({"machine": {"gbe": )") + c.gbe + "}}";
    SCOPED_TRACE(json);
    try {
      sim::LoadScenarioJson(json);
      // Reached only when loading did not throw, so a case that names a field fails here.
      EXPECT_EQ(c.field, nullptr) << "accepted";
    } catch (const sim::ScenarioError &e) {
      // Stops before the comparison below, which would otherwise build on a null text when a case
      // that should be accepted is refused.
      ASSERT_NE(c.field, nullptr) << e.what();
      EXPECT_EQ(e.Field(), c.field) << e.what();
    }
  }
}

// The platform refuses a function given twice, and a register block over configuration space.
TEST(GbeFunction, PlatformRefusesClashes) {
  struct Case {
    const char *name;
    std::function<void(sim::ScenarioBuilder &)> edit;
    const char *field;
  } cases[] = {
      {"also in machine.pci",
       [](sim::ScenarioBuilder &b) {
         // The same location as the gigabit function, 00:1F.6. The bytes are its identifiers with
         // the low byte first, 0x10601EE5 as a 32-bit value.
         b.PciFunction(0, 31, 6, {0xE5, 0x1E, 0x60, 0x10});
       },
       "machine.gbe.location"},
      {"BAR0 in the PCI Express window",
       [](sim::ScenarioBuilder &b) { b.Section<sim::GbeSpec>().bar0 = 0xC0100000; },
       "machine.gbe.bar0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b;
    b.Section<sim::GbeSpec>().present = true;
    c.edit(b);
    const sim::Scenario scenario = b.Build();
    sim::BootResult result;
    try {
      const sim::BootOptions options;  // outlives the platform
      // The clash is found while the platform is being built, so the constructor throws and the
      // next line is reached only if it was accepted.
      sim::Platform platform(scenario, options, result);
      ADD_FAILURE() << "built";
    } catch (const sim::ScenarioError &e) {
      EXPECT_EQ(e.Field(), c.field) << e.what();
    }
  }
}

// Values that will make the LAN PHY read fail are flagged in the verdict with their field.
TEST(GbeFunction, WarnsOfValuesTheReadFailsOn) {
  using Names = std::vector<std::string>;
  struct Case {
    const char *name;
    std::function<void(sim::GbeSpec &)> edit;
    // The warnings expected, in order. The empty lists matter as much: a warning for a board that
    // works would fail those cases.
    Names fields;
  } cases[] = {
      {"the reference board's function", [](sim::GbeSpec &) {}, {}},
      {"switched off",
       [](sim::GbeSpec &s) {
         // Drops the reference board's values before switching the function off, so the one
         // warning names the whole section and not a single field.
         s = sim::GbeSpec{};
         s.switchedOff = true;
       },
       {"machine.gbe"}},
      {"elsewhere", [](sim::GbeSpec &s) { s.function = 7; }, {"machine.gbe.location"}},
      {"not Ethernet", [](sim::GbeSpec &s) { s.classCode = 0x028000; }, {"machine.gbe.class_code"}},
      {"BAR0 unset", [](sim::GbeSpec &s) { s.bar0 = 0x0001FFFF; }, {"machine.gbe.bar0"}},
      {"ownership never",
       [](sim::GbeSpec &s) { s.ownershipNs.reset(); },
       {"machine.gbe.ownership_us"}},
      {"stuck commands",
       [](sim::GbeSpec &s) { s.mdiStuckCommands = {2}; },
       {"machine.gbe.mdi_never_ready"}},
      {"0 for ever",
       [](sim::GbeSpec &s) { s.answers = sim::PhyAnswers::ZeroForever; },
       {"machine.gbe.phy_answers"}},
      {"bits 16/17 set and a power cycle needed",
       [](sim::GbeSpec &s) {
         s.answers = sim::PhyAnswers::ZeroUntilPowerCycle;
         // Both bits already set are flagged only together with a PHY that needs the power cycle;
         // the next case has the same bits with a PHY that answers and expects no warning.
         s.control = 0x30000;
       },
       {"machine.gbe.control"}},
      {"bits 16/17 set, the PHY answering", [](sim::GbeSpec &s) { s.control = 0x30000; }, {}},
      {"never back from the power cycle",
       [](sim::GbeSpec &s) {
         s.answers = sim::PhyAnswers::ZeroUntilPowerCycle;
         s.powerCycleNs.reset();
       },
       {"machine.gbe.power_cycle_us"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
    c.edit(b.Section<sim::GbeSpec>());
    // Boots the edited board and takes the warnings from the finished report. They are copied,
    // since the report is a temporary that ends with this statement.
    const nlohmann::json warnings =
        sim::report::BootReportJson(sim::RunBoot(b.Build()))["verdict"]["warnings"];
    // Warnings from other sections of the report are left out, so they cannot disturb the
    // comparison.
    Names fields;
    for (const auto &w : warnings)
      if (w["section"] == "scenario") fields.push_back(w["field"].get<std::string>());
    EXPECT_EQ(fields, c.fields);
  }
}

}  // namespace
