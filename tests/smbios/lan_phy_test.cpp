// The LAN PHY read over MDIO against the gigabit function model: every path of the sequence
// with its status, version, the commands written, the counts of its polls and the registers it
// leaves. Command values, offsets and counts are written out as the controller documents them.
#include <gtest/gtest.h>

#include <functional>

#include "sim/report/boot_report.h"
#include "tests/smbios/lan_phy_fixture.h"

namespace {

using lan_phy_test::PhyRun;
using lan_phy_test::ReferenceGbe;
using lan_phy_test::RunQuery;
using sim::GbeEventKind;

#if !defined(PLATINIT_BOARD_Q35)

constexpr uint32_t kSelectPage = 0x043F6020;      // write PHY 1 register 31 = 0x6020
constexpr uint32_t kSetMode = 0x04302580;         // write PHY 1 register 16 = 0x2580
constexpr uint32_t kReadIdentifier = 0x08430000;  // read PHY 2 register 3
constexpr uint32_t kRestoreMode = 0x04302180;     // write PHY 1 register 16 = 0x2180
constexpr uint32_t kPhyCycleBits = 0x30000;       // +0x00 bits 16 and 17
constexpr uint32_t kMdiRecoveryBit = 1u << 11;    // +0x18
constexpr uint32_t kOwnershipBit = 1u << 5;       // +0xF00

// Stalls of `us` microseconds, `count` of them. Each waits us * 3579545 / 10^6 whole ticks
// of the PM timer, and at most 2 us more (the tick it starts in, the timer reads, the register
// read before it).
struct Stalls {
  uint64_t us, count;
};
double StallTicksNs(uint64_t us) {
  return double(us * 3579545 / 1000000) * 1e9 / 3579545.0;
}
double MinNs(std::initializer_list<Stalls> stalls) {
  double ns = 0;
  for (const Stalls &s : stalls) ns += double(s.count) * StallTicksNs(s.us);
  return ns;
}
double MaxNs(std::initializer_list<Stalls> stalls) {
  double ns = 0;
  for (const Stalls &s : stalls) ns += double(s.count) * (StallTicksNs(s.us) + 2000);
  return ns;
}

template <class T>
std::vector<T> Repeat(std::vector<T> head, T value, size_t n, std::vector<T> tail) {
  head.insert(head.end(), n, value);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The reference board's function as `edit` changes it.
PhyRun RunEdited(const std::function<void(sim::GbeSpec &)> &edit) {
  sim::GbeSpec spec = ReferenceGbe();
  edit(spec);
  return RunQuery(spec);
}

// The commands of a read whose first identifier read answers: page, register 16, the read,
// register 16 restored.
const std::vector<uint32_t> kOneRead = {kSelectPage, kSetMode, kReadIdentifier, kRestoreMode};
// The same with `reads` identifier reads.
std::vector<uint32_t> Reads(size_t reads) {
  return Repeat<uint32_t>({kSelectPage, kSetMode}, kReadIdentifier, reads, {kRestoreMode});
}

struct Case {
  const char *name;
  std::function<void(sim::GbeSpec &)> edit;
  EFI_STATUS status;
  UINT16 version;
  std::vector<uint32_t> commands;
  std::optional<uint64_t> cyclePolls;     // a power cycle, and its reads of +0x18 for bit 2
  bool recoveryBit = false;               // +0x18 bit 11 set (after a first time-out)
  size_t refused = 0;                     // commands written over a busy one
  std::vector<size_t> endedByCycle = {};  // commands (from 1) the power cycle ended
};

void ZeroUntilPowerCycle(sim::GbeSpec &s) {
  s.answers = sim::PhyAnswers::ZeroUntilPowerCycle;
}

const Case kCases[] = {
    {"identifier on the first read", [](sim::GbeSpec &) {}, EFI_SUCCESS, 0x15A3, kOneRead, {}},
    {"0 until the power cycle, back after 2.5 ms", ZeroUntilPowerCycle, EFI_SUCCESS, 0x15A3,
     Reads(2), 4},
    {"0 until the power cycle and for three reads after it",
     [](sim::GbeSpec &s) {
       ZeroUntilPowerCycle(s);
       s.zeroReadsAfterPowerCycle = 3;
       s.phyIdentifier = 0x0C81;
     },
     EFI_SUCCESS, 0x0C81, Reads(5), 4},
    {"0 for ever: the first read, one after the power cycle and 100 retries",
     [](sim::GbeSpec &s) { s.answers = sim::PhyAnswers::ZeroForever; }, EFI_SUCCESS, 0, Reads(102),
     4},
    {"bit 2 never rises: 101 polls, then success with 0",
     [](sim::GbeSpec &s) {
       ZeroUntilPowerCycle(s);
       s.powerCycleNs.reset();
     },
     EFI_SUCCESS, 0, kOneRead, 101},
    {"ready never rises, not even after bit 11",
     [](sim::GbeSpec &s) { s.mdiNeverReady = true; },
     EFI_DEVICE_ERROR,
     0,
     {kSelectPage, kSelectPage},
     {},
     true},
    {"the first page command times out, the second completes",
     [](sim::GbeSpec &s) { s.mdiStuckCommands = {1}; },
     EFI_SUCCESS,
     0x15A3,
     {kSelectPage, kSelectPage, kSetMode, kReadIdentifier, kRestoreMode},
     {},
     true},
    {"the second command times out",
     [](sim::GbeSpec &s) { s.mdiStuckCommands = {2}; },
     EFI_TIMEOUT,
     0,
     {kSelectPage, kSetMode},
     {}},
    {"the restore command times out",
     [](sim::GbeSpec &s) { s.mdiStuckCommands = {4}; },
     EFI_TIMEOUT,
     0x15A3,
     kOneRead,
     {}},
    // A read that timed out leaves the version 0: the power cycle follows and, once the PHY
    // is back, the read still in flight is over and the next may be written.
    {"the identifier read times out, the read after the power cycle answers",
     [](sim::GbeSpec &s) { s.mdiStuckCommands = {3}; },
     EFI_SUCCESS,
     0x15A3,
     Reads(2),
     4,
     false,
     0,
     {3}},
    {"the identifier read times out, then 0 for ever",
     [](sim::GbeSpec &s) {
       s.mdiStuckCommands = {3};
       s.answers = sim::PhyAnswers::ZeroForever;
     },
     EFI_SUCCESS,
     0,
     Reads(102),
     4,
     false,
     0,
     {3}},
    // No read after the power cycle: the status is the time-out of the first.
    {"the identifier read times out and the PHY never comes back",
     [](sim::GbeSpec &s) {
       s.mdiStuckCommands = {3};
       s.powerCycleNs.reset();
     },
     EFI_TIMEOUT,
     0,
     {kSelectPage, kSetMode, kReadIdentifier},
     101},
    {"the identifier read times out with bits 16/17 already set",
     [](sim::GbeSpec &s) {
       s.mdiStuckCommands = {3};
       s.control = kPhyCycleBits;
     },
     EFI_DEVICE_ERROR,
     0,
     {kSelectPage, kSetMode, kReadIdentifier},
     {}},
    // A read that times out after the power cycle has nothing to end it: nothing is written
    // over it, and its time-out is the status.
    {"the read after the power cycle times out",
     [](sim::GbeSpec &s) {
       ZeroUntilPowerCycle(s);
       s.mdiStuckCommands = {4};
     },
     EFI_TIMEOUT,
     0,
     {kSelectPage, kSetMode, kReadIdentifier, kReadIdentifier},
     4},
    {"a retry times out",
     [](sim::GbeSpec &s) {
       s.answers = sim::PhyAnswers::ZeroForever;
       s.mdiStuckCommands = {6};
     },
     EFI_TIMEOUT,
     0,
     {kSelectPage, kSetMode, kReadIdentifier, kReadIdentifier, kReadIdentifier, kReadIdentifier},
     4},
    {"ownership never granted",
     [](sim::GbeSpec &s) { s.ownershipNs.reset(); },
     EFI_TIMEOUT,
     0,
     {},
     {}},
    {"ownership granted after 3 ms",
     [](sim::GbeSpec &s) { s.ownershipNs = 3'000'000; },
     EFI_SUCCESS,
     0x15A3,
     kOneRead,
     {}},
    {"bits 16/17 already set when the power cycle is needed",
     [](sim::GbeSpec &s) {
       ZeroUntilPowerCycle(s);
       s.control = kPhyCycleBits;
     },
     EFI_DEVICE_ERROR,
     0,
     {kSelectPage, kSetMode, kReadIdentifier},
     {}},
    {"bit 17 set is enough to stop",
     [](sim::GbeSpec &s) {
       s.answers = sim::PhyAnswers::ZeroForever;
       s.control = 1u << 17;
     },
     EFI_DEVICE_ERROR,
     0,
     {kSelectPage, kSetMode, kReadIdentifier},
     {}},
    {"bits 16/17 set do not matter when the PHY answers",
     [](sim::GbeSpec &s) { s.control = kPhyCycleBits | 0x41; },
     EFI_SUCCESS,
     0x15A3,
     kOneRead,
     {}},
    {"already in D0 with decoding off",
     [](sim::GbeSpec &s) {
       s.powerState = 0;
       s.command = 0x0400;
     },
     EFI_SUCCESS,
     0x15A3,
     kOneRead,
     {}},
};

TEST(LanPhyVersion, EveryMdioPathRestoresTheFunction) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const PhyRun run = RunEdited(c.edit);
    EXPECT_EQ(run.Status, c.status);
    EXPECT_EQ(run.Version, c.version);
    EXPECT_EQ(run.Commands(), c.commands);
    EXPECT_EQ(run.Of(GbeEventKind::MdiRefused).size(), c.refused);
    EXPECT_EQ(run.Faults.size(), c.refused) << (run.Faults.empty() ? "" : run.Faults.front());

    const sim::GbeRegisters &before = run.Log.Initial, &after = run.Log.Final;
    EXPECT_EQ(after.Ownership & kOwnershipBit, 0u) << "ownership released";
    // Every request for ownership is withdrawn, granted or not.
    EXPECT_EQ(run.Of(GbeEventKind::OwnershipReleased).size(),
              run.Of(GbeEventKind::OwnershipRequested).size());
    EXPECT_EQ(after.Control, before.Control) << "bits 16/17 as they were";
    EXPECT_EQ(after.PowerControl, before.PowerControl) << "power state restored";
    EXPECT_EQ(after.Command, before.Command) << "command register restored";
    EXPECT_EQ((after.ExtendedControl & kMdiRecoveryBit) != 0, c.recoveryBit);

    const auto cycles = run.Of(GbeEventKind::PowerCycle);
    const auto bits = run.Of(GbeEventKind::ControlBits);
    if (c.cyclePolls) {
      ASSERT_EQ(cycles.size(), 1u);
      // Bit 16, then bit 17 set; bit 17, then bit 16 cleared.
      ASSERT_EQ(bits.size(), 4u);
      const uint32_t base = before.Control & ~kPhyCycleBits;
      EXPECT_EQ(bits[0]->New, base | 0x10000);
      EXPECT_EQ(bits[1]->New, base | 0x30000);
      EXPECT_EQ(bits[2]->New, base | 0x10000);
      EXPECT_EQ(bits[3]->New, base);
      EXPECT_EQ(cycles[0]->Reads, *c.cyclePolls) << "polls of +0x18 bit 2";
    } else {
      EXPECT_TRUE(cycles.empty());
      EXPECT_TRUE(bits.empty());
    }
    std::vector<size_t> endedByCycle;
    const auto commands = run.Of(GbeEventKind::MdiCommand);
    for (size_t i = 0; i < commands.size(); ++i)
      if (commands[i]->EndedNs && commands[i]->EndedBy == GbeEventKind::PowerCycle)
        endedByCycle.push_back(i + 1);
    EXPECT_EQ(endedByCycle, c.endedByCycle);
    if (!c.commands.empty() && c.commands.back() == kRestoreMode && c.refused == 0 &&
        c.status == EFI_SUCCESS)
      EXPECT_EQ(after.PhyRegister16, 0x2180);
  }
}

// Each wait polls its register as often as documented: 4000 reads of +0x20 for a command that
// never completes, 4000 of +0xF00 for ownership never granted, with a stall of 50 us after each
// read; the stall of 4 ms after the page command and 1 ms after each retry show in the time.
TEST(LanPhyVersion, WaitsPollAsOftenAsDocumented) {
  struct Timing {
    const char *name;
    std::function<void(sim::GbeSpec &)> edit;
    std::vector<uint64_t> commandReads;  // reads of +0x20 after each command
    uint64_t ownershipReads;
    double minNs, maxNs;  // the call's virtual time
  } cases[] = {
      // Each command completes 30 us after it is written: one read shows busy, one 50 us later
      // ready; a completed read takes one more read for its data.
      {"identifier on the first read",
       [](sim::GbeSpec &) {},
       {2, 2, 3, 2},
       1,
       MinNs({{50, 4}, {4000, 1}}),
       MaxNs({{50, 4}, {4000, 1}})},
      {"ready never rises",
       [](sim::GbeSpec &s) { s.mdiNeverReady = true; },
       {4000, 4000},
       1,
       MinNs({{50, 8000}}),
       MaxNs({{50, 8000}})},
      // 4000 polls, then the read of the read-modify-write that withdraws the request.
      {"ownership never granted",
       [](sim::GbeSpec &s) { s.ownershipNs.reset(); },
       {},
       4001,
       MinNs({{50, 4000}}),
       MaxNs({{50, 4000}})},
      // 102 reads, 101 of them after the power cycle's 4 polls; 100 retries with 1 ms each.
      {"0 for ever", [](sim::GbeSpec &s) { s.answers = sim::PhyAnswers::ZeroForever; },
       Repeat<uint64_t>({2, 2}, 3, 102, {2}), 1, MinNs({{50, 105}, {4000, 1}, {1000, 3 + 100}}),
       MaxNs({{50, 105}, {4000, 1}, {1000, 3 + 100}})},
      {"bit 2 never rises",
       [](sim::GbeSpec &s) {
         s.answers = sim::PhyAnswers::ZeroUntilPowerCycle;
         s.powerCycleNs.reset();
       },
       {2, 2, 3, 2},
       1,
       MinNs({{50, 4}, {4000, 1}, {1000, 101}}),
       MaxNs({{50, 4}, {4000, 1}, {1000, 101}})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const PhyRun run = RunEdited(c.edit);
    std::vector<uint64_t> reads;
    for (const auto *e : run.Of(GbeEventKind::MdiCommand)) reads.push_back(e->Reads);
    EXPECT_EQ(reads, c.commandReads);
    const auto ownership = run.Of(GbeEventKind::OwnershipRequested);
    ASSERT_EQ(ownership.size(), 1u);
    EXPECT_EQ(ownership[0]->Reads, c.ownershipReads);
    EXPECT_GE(double(run.ElapsedNs), c.minNs);
    EXPECT_LE(double(run.ElapsedNs), c.maxNs);
  }
}

// Before any MDIO: no function, not an Ethernet controller, no memory base. Nothing of the
// function changes but the power state, which is put back; no register at BAR0 is touched.
TEST(LanPhyVersion, StopsBeforeTheMdioSequence) {
  struct Early {
    const char *name;
    std::function<void(sim::GbeSpec &)> edit;
    EFI_STATUS status;
    size_t configReads, configWrites;      // identifier; class bytes; 0xCC and BAR0
    std::vector<std::string> powerStates;  // the changes of 0xCC, in order
  } cases[] = {
      {"no function", [](sim::GbeSpec &s) { s.present = false; }, EFI_NOT_FOUND, 1, 0, {}},
      {"a network controller that is not Ethernet",
       [](sim::GbeSpec &s) { s.classCode = 0x028000; },
       EFI_DEVICE_ERROR,
       3,
       0,
       {}},
      {"an Ethernet subclass of another base class",
       [](sim::GbeSpec &s) { s.classCode = 0x030000; },
       EFI_DEVICE_ERROR,
       2,
       0,
       {}},
      {"BAR0 reads 0x0001FFFF",
       [](sim::GbeSpec &s) { s.bar0 = 0x0001FFFF; },
       EFI_DEVICE_ERROR,
       5,
       2,
       {"D3hot->D0", "D0->D3hot"}},
      {"BAR0 unset in D0",
       [](sim::GbeSpec &s) {
         s.bar0 = 0;
         s.powerState = 0;
       },
       EFI_DEVICE_ERROR,
       5,
       2,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const PhyRun run = RunEdited(c.edit);
    EXPECT_EQ(run.Status, c.status);
    EXPECT_EQ(run.Version, 0);
    EXPECT_TRUE(run.Faults.empty()) << run.Faults.front();
    EXPECT_EQ(run.ConfigReads, c.configReads);
    EXPECT_EQ(run.ConfigWrites, c.configWrites);
    std::vector<std::string> states;
    for (const auto *e : run.Of(GbeEventKind::PowerState))
      states.push_back(std::string(e->Old & 3 ? "D3hot" : "D0") + "->" +
                       (e->New & 3 ? "D3hot" : "D0"));
    EXPECT_EQ(states, c.powerStates);
    EXPECT_TRUE(run.Of(GbeEventKind::OwnershipRequested).empty());
    EXPECT_TRUE(run.Of(GbeEventKind::CommandRegister).empty());
    EXPECT_EQ(run.Log.Final.PowerControl, run.Log.Initial.PowerControl);
  }
}

// The function is powered up and decodes memory only for the MDIO sequence: D0 and command
// 0x02 from before the first register access to after the last, then the saved values back.
TEST(LanPhyVersion, PowersUpAndDecodesOnlyAroundTheSequence) {
  const PhyRun run = RunQuery(ReferenceGbe());
  std::vector<std::string> order;
  for (const auto &e : run.Log.Events) {
    if (e.Kind == GbeEventKind::PowerState)
      order.push_back(e.New & 3 ? "D3hot" : "D0");
    else if (e.Kind == GbeEventKind::CommandRegister)
      order.push_back("command " + std::to_string(e.New));
    else if (order.empty() || order.back() != "registers")
      order.push_back("registers");
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"D0", "command 2", "registers", "command 6", "D3hot"}));
}

// The command register is written as its low byte: memory decoding alone for the sequence, the
// saved byte after it; the bits above the byte (SERR, INTx disable) stay as they are throughout.
TEST(LanPhyVersion, WritesTheCommandRegisterAsAByte) {
  for (uint16_t command : {0x0006, 0x0106, 0x0400, 0x0546}) {
    SCOPED_TRACE(command);
    const PhyRun run = RunEdited([&](sim::GbeSpec &s) { s.command = command; });
    ASSERT_EQ(run.Status, EFI_SUCCESS);
    EXPECT_TRUE(run.Faults.empty()) << run.Faults.front();
    std::vector<uint32_t> values;
    for (const auto *e : run.Of(GbeEventKind::CommandRegister)) values.push_back(e->New);
    EXPECT_EQ(values, (std::vector<uint32_t>{(command & 0xFF00u) | 0x02u, command}));
  }
}

// The MDIO sequence alone refuses a memory base without any of bits 31:12 and touches nothing.
TEST(LanPhyVersion, MdioSequenceRefusesALowBase) {
  const sim::Scenario scenario = sim::ScenarioBuilder().Build();
  sim::BootResult result;
  const sim::BootOptions options;  // outlives the platform
  sim::Platform platform(scenario, options, result);
  sim::ProcessorBinding bsp(platform.Board().Bsp());
  for (UINT32 base : {0x0u, 0xFFFu, 0x800u}) {
    UINT16 version = 0;
    EXPECT_EQ(ReadPhyIdOverMdio(base, &version), EFI_INVALID_PARAMETER) << base;
    EXPECT_EQ(version, 0) << base;
  }
  // Nothing decodes memory there: any access would be a fault.
  EXPECT_TRUE(platform.Board().Faults().empty()) << platform.Board().Faults().front();
}

// The report's transaction log: each command with its completion time and reads, ownership
// taken and released, each step of bits 16/17 and the power cycle, in the order they happened.
TEST(LanPhyVersion, ReportShowsTheTransactionLog) {
  const PhyRun run = RunEdited([](sim::GbeSpec &s) {
    s.answers = sim::PhyAnswers::ZeroUntilPowerCycle;
    s.mdiStuckCommands = {1};
  });
  ASSERT_EQ(run.Status, EFI_SUCCESS);
  const nlohmann::json j = sim::report::BootReportJson(run.Result)["lan_phy"];
  std::vector<std::string> events;
  for (const auto &e : j["transactions"]) events.push_back(e["event"].get<std::string>());
  EXPECT_EQ(events,
            (std::vector<std::string>{"power_state", "command_register", "ownership_requested",
                                      "mdi_command", "mdi_reset", "mdi_command", "mdi_command",
                                      "mdi_command", "control_bits", "control_bits", "power_cycle",
                                      "mdi_command", "control_bits", "control_bits", "mdi_command",
                                      "ownership_released", "command_register", "power_state"}));
  const auto &t = j["transactions"];
  EXPECT_EQ(t[3]["value"], "0x043F6020");
  EXPECT_TRUE(t[3]["completed_ns"].is_null());
  EXPECT_EQ(t[3]["reads"], 4000);
  EXPECT_EQ(t[4]["ended"], "ended command 0x043F6020");
  EXPECT_EQ(t[5]["completed_ns"].get<uint64_t>() - t[5]["time_ns"].get<uint64_t>(), 30000u);
  EXPECT_EQ(t[7]["operation"], "read");
  EXPECT_EQ(t[7]["phy"], 2);
  EXPECT_EQ(t[7]["register"], 3);
  EXPECT_EQ(t[7]["answer"], "0x0000");
  EXPECT_EQ(t[10]["back_ns"].get<uint64_t>() - t[10]["time_ns"].get<uint64_t>(), 2500000u);
  EXPECT_EQ(t[11]["answer"], "0x15A3");
  EXPECT_EQ(t[14]["data"], "0x2180");
  EXPECT_EQ(j["final"]["extended_control"], "0x00000804");
  EXPECT_EQ(j["restored"], (nlohmann::json{{"ownership_released", true},
                                           {"power_cycle_bits_as_at_start", true},
                                           {"power_state", true},
                                           {"command", true}}));

  const std::string text = sim::report::BootReportText(run.Result, 1);
  for (const char *line :
       {"gigabit Ethernet function 00:1F.6, memory at 0x91200000", "power state (0xCC) D3hot -> D0",
        "ownership asked (+0xF00 bit 5 set): granted at",
        "MDI 0x043F6020 write PHY 1 register 31 = 0x6020: ended by the MDI reset at",
        "MDI reset (+0x18 bit 11 set): ended command 0x043F6020",
        "MDI 0x08430000 read PHY 2 register 3 -> 0x15A3: ready at",
        "PHY power cycle (bits 16 and 17 set): back (+0x18 bit 2) at",
        "+0x00 bits 16/17: 0x00010000 -> 0x00000000", "ownership released",
        "final: command 0x0006, 0xCC 0x000B (D3hot), +0x00 0x00000000, +0x18 0x00000804",
        "restored (ownership released",
        "LAN PHY (00:1F.6): 6 MDI command(s), 0 refused, identifier 0x15A3; restored"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A read the power cycle ended shows what ended it, in the command's line and the cycle's.
TEST(LanPhyVersion, ReportShowsWhatTheReturningPhyEnded) {
  const PhyRun run = RunEdited([](sim::GbeSpec &s) { s.mdiStuckCommands = {3}; });
  ASSERT_EQ(run.Status, EFI_SUCCESS);
  const nlohmann::json t = sim::report::BootReportJson(run.Result)["lan_phy"]["transactions"];
  ASSERT_EQ(t[5]["event"], "mdi_command");
  ASSERT_EQ(t[8]["event"], "power_cycle");
  EXPECT_EQ(t[5]["ended_by"], "power_cycle");
  EXPECT_EQ(t[5]["ended_ns"], t[8]["back_ns"]);
  EXPECT_TRUE(t[5]["completed_ns"].is_null());
  EXPECT_EQ(t[8]["ended"], "ended command 0x08430000");
  const std::string text = sim::report::BootReportText(run.Result, 1);
  for (const char *line : {"MDI 0x08430000 read PHY 2 register 3: ended by the PHY power cycle at",
                           "read(s) of +0x18; coming back it ended command 0x08430000",
                           "MDI 0x08430000 read PHY 2 register 3 -> 0x15A3: ready at"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

#else

// The q35 machine has no gigabit function: nothing is read, not even its identifier.
TEST(LanPhyVersion, TheQ35MachineHasNoFunction) {
  const PhyRun run = RunQuery(ReferenceGbe());
  EXPECT_EQ(run.Status, EFI_NOT_FOUND);
  EXPECT_EQ(run.Version, 0);
  EXPECT_EQ(run.ConfigReads + run.ConfigWrites, 0u);
  EXPECT_TRUE(run.Log.Events.empty());
}

#endif

}  // namespace
