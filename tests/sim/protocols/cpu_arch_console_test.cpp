// The processor architecture protocol and console models as another driver calls them: what
// SetMemoryAttributes refuses as firmware does and how it realises a cache type in the
// MTRRs; WaitForKey and ReadKeyStroke as CheckEvent and a poller see them; the scenario
// sections that describe them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/machine/devices/graphics_device.h"
#include "sim/machine/devices/mtrr_processors.h"
#include "sim/machine/mtrr_model.h"
#include "sim/protocols/console.h"
#include "sim/protocols/cpu_arch.h"
#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using sim::BootResult;
using sim::Firmware;
using sim::PhaseId;
using sim::ScenarioBuilder;

// Calls firmware protocols from inside a simulated boot, then checks both what the caller got back
// and what the boot recorded. BootActing runs a callback as the after-entry phase starts; the
// callback copies statuses and counts out through captured references, and the assertions read
// logs, warnings, faults and the hold state from the returned BootResult. The last two tests need
// no callback: one feeds malformed JSON to the scenario loader, the other describes a graphics
// device in conflicting and in raw form.
constexpr EFI_GUID kCpuArchGuid = {
    0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Boots `b`, calling `act` after the entry point as another driver would.
BootResult BootActing(const sim::Scenario &s, std::function<void(Firmware &)> act) {
  sim::BootOptions options;
  // The hook receives the phase id, so the filter keeps `act` out of the other phases. Capturing
  // `act` by reference is sound because RunBoot returns before the parameter dies.
  options.AtPhaseStart = [&](Firmware &fw, PhaseId id) {
    if (id == PhaseId::AfterEntry) act(fw);
  };
  return sim::RunBoot(s, options);
}

// The verdict's warnings for protocol members that refused a call, each as "CALL in PHASE by
// HANDLER -> ..." (the minimal board's own refusal, of the PCI Express window's attributes by
// a DXE service, left out).
std::vector<std::string> RefusedCallWarnings(const BootResult &r) {
  std::vector<std::string> calls;
  for (const sim::report::Warning &w : sim::report::BootWarnings(r))
    if (w.Section == "refused calls" && w.Why.find("_PROTOCOL.") != std::string::npos)
      calls.push_back(w.Why);
  return calls;
}

// Each case boots a fresh board with one valid pair, so pairsAfter is 1 plus the pairs the call
// added. For 384 MiB at 0xC0000000 the split is 256 MiB there and 128 MiB at 0xD0000000, giving 3.
TEST(CpuArchModel, SetMemoryAttributesChecksAndRealises) {
  // Processor 0's pairs: WB [0, 2 GiB) and, on the second board, WC over [2 GiB, 2.25 GiB).
  struct Case {
    const char *name;
    uint64_t base, length, attributes;
    EFI_STATUS status;
    unsigned pairsAfter;  // valid variable pairs on every processor afterwards
  } cases[] = {
      {"WC over UC memory: one pair", 0xC0000000, 0x10000000, EFI_MEMORY_WC, EFI_SUCCESS, 2},
      {"384 MiB: two power-of-two pairs", 0xC0000000, 0x18000000, EFI_MEMORY_WC, EFI_SUCCESS, 3},
      {"UC over WB: UC wins in an overlap", 0x40000000, 0x1000000, EFI_MEMORY_UC, EFI_SUCCESS, 2},
      {"WB already: nothing written", 0x10000000, 0x1000000, EFI_MEMORY_WB, EFI_SUCCESS, 1},
      {"WC over WB would be undefined: refused", 0x40000000, 0x1000000, EFI_MEMORY_WC,
       EFI_OUT_OF_RESOURCES, 1},
      {"base not page-aligned", 0xC0000800, 0x10000000, EFI_MEMORY_WC, EFI_UNSUPPORTED, 1},
      {"length not page-aligned", 0xC0000000, 0x10000800, EFI_MEMORY_WC, EFI_UNSUPPORTED, 1},
      {"length 0", 0xC0000000, 0, EFI_MEMORY_WC, EFI_INVALID_PARAMETER, 1},
      {"two cache types at once", 0xC0000000, 0x1000, EFI_MEMORY_WC | EFI_MEMORY_UC,
       EFI_INVALID_PARAMETER, 1},
      {"beyond the 39-bit address width", 0x7FF0000000, 0x20000000, EFI_MEMORY_WC, EFI_UNSUPPORTED,
       1},
      {"a page attribute only: accepted, no MTRR", 0xC0000000, 0x1000, EFI_MEMORY_XP, EFI_SUCCESS,
       1},
  };
  // The address-width row starts below the limit and crosses it: 0x7FF0000000 + 0x20000000 =
  // 0x8010000000, past the 39-bit end at 0x8000000000.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioBuilder b;
    b.Section<sim::MtrrSpec>().defType = 0xC00;  // default UC
    // Base 0 with type 6 (WB). The mask has its valid bit 11 set, and its address part
    // 0x7F80000000 leaves 0x8000000000 - 0x7F80000000 = 0x80000000, a 2 GiB range.
    b.Section<sim::MtrrSpec>().variable = {{0x0000000006, 0x7F80000800}};
    EFI_STATUS status = EFI_SUCCESS;
    const BootResult r = BootActing(b.Build(), [&](Firmware &fw) {
      auto *cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(fw.FindProtocol(kCpuArchGuid));
      status = cpu->SetMemoryAttributes(cpu, c.base, c.length, c.attributes);
    });
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(r.Log<sim::CpuArchLog>().Requests.size(), 1u);
    // What the checks refuse is a warning of the verdict, named with the call.
    const std::vector<std::string> refused = RefusedCallWarnings(r);
    // Only EFI_INVALID_PARAMETER becomes a warning; EFI_UNSUPPORTED and EFI_OUT_OF_RESOURCES leave
    // none. Both rows with that status use base 0xC0000000, which is why the prefix below can be
    // fixed.
    ASSERT_EQ(refused.size(), c.status == EFI_INVALID_PARAMETER ? 1u : 0u);
    if (!refused.empty())
      EXPECT_EQ(refused[0].rfind("EFI_CPU_ARCH_PROTOCOL.SetMemoryAttributes(0xC0000000, ", 0), 0u)
          << refused[0];
    // The image from before Ready to Boot is the one to count, since the driver may rebuild the
    // variable pairs at that event. The loop covers each processor because the call has to leave
    // them all alike.
    for (const sim::MtrrRegisterImage &cpu : r.Log<sim::MtrrLog>().BeforeReadyToBoot) {
      unsigned valid = 0;
      // Bit 11 of a mask register is its valid bit, so each pair adds 0 or 1.
      for (const sim::MtrrPair &p : cpu.Variable) valid += (p.Mask >> 11) & 1;
      EXPECT_EQ(valid, c.pairsAfter) << "processor " << cpu.Processor;
    }
  }
}

// A refusal must be all or nothing: if one processor cannot take the type, the others must not be
// left with a new pair, or the processors would disagree about the same memory.
TEST(CpuArchModel, ProcessorsThatCannotHoldTheTypeChangeNothing) {
  struct Case {
    const char *name;
    std::function<void(sim::MtrrSpec &)> edit;
    EFI_STATUS status;
  } cases[] = {
      {"no free pair on one processor",
       [](sim::MtrrSpec &m) {
         m.variableCount = 2;
         // Only processor 2 is full: WB over [0, 2 GiB) and UC over [2 GiB, 3 GiB). Neither covers
         // the requested 0xC0000000, so a third pair would be needed, while the other processors
         // still have one free.
         m.variableByProcessor[2] = {{0x0000000006, 0x7F80000800}, {0x80000000, 0x7FC0000800}};
       },
       EFI_OUT_OF_RESOURCES},
      {"no write-combining type", [](sim::MtrrSpec &m) { m.writeCombiningSupported = false; },
       EFI_UNSUPPORTED},
      {"no MTRRs at all", [](sim::MtrrSpec &m) { m.cpuidMtrrFeature = false; }, EFI_UNSUPPORTED},
      {"MTRRs disabled", [](sim::MtrrSpec &m) { m.defType = 0x400; }, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioBuilder b;
    sim::MtrrSpec &m = b.Section<sim::MtrrSpec>();
    m.defType = 0xC00;
    m.variable = {{0x0000000006, 0x7F80000800}};
    // Runs after the common values so that it can override them. Disabling the MTRRs, for
    // instance, replaces 0xC00 with 0x400, which clears E (bit 11) and keeps FE (bit 10).
    c.edit(m);
    EFI_STATUS status = EFI_SUCCESS;
    std::vector<sim::MtrrRegisterImage> before;
    const BootResult r = BootActing(b.Build(), [&](Firmware &fw) {
      // Captured right before the call, so the later comparison isolates what happened from here
      // up to Ready to Boot.
      before = sim::CaptureMtrrRegisters(fw.Owner());
      auto *cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(fw.FindProtocol(kCpuArchGuid));
      status = cpu->SetMemoryAttributes(cpu, 0xC0000000, 0x10000000, EFI_MEMORY_WC);
    });
    EXPECT_EQ(status, c.status);
    // The refused request is still logged, so front() has an entry to return; its list of changed
    // processors is what must be empty.
    EXPECT_TRUE(r.Log<sim::CpuArchLog>().Requests.front().ProcessorsChanged.empty());
    EXPECT_EQ(r.Log<sim::MtrrLog>().BeforeReadyToBoot, before) << "no processor changed";
  }
}

// CheckEvent on WaitForKey succeeds while a key is waiting; a poller of ReadKeyStroke alone
// gets EFI_NOT_READY until the key is typed; once the script has run out the boot is held.
TEST(ConsoleModel, WaitForKeyAndReadKeyStroke) {
  ScenarioBuilder b;
  // Each key is scan code, character, time in ns: 'a' waits from the start, and Escape (scan code
  // 0x17, no character) arrives at 2 s.
  b.Section<sim::ConsoleSpec>().keys = {{0, u'a', 0}, {0x17, 0, 2'000'000'000}};
  std::vector<std::string> seen;
  const BootResult r = BootActing(b.Build(), [&](Firmware &fw) {
    EFI_SYSTEM_TABLE *st = fw.SystemTable();
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = st->ConIn;
    EFI_INPUT_KEY key{};
    auto note = [&](const char *what, EFI_STATUS s) {
      seen.push_back(std::string(what) + (s == EFI_SUCCESS     ? " ok"
                                          : s == EFI_NOT_READY ? " not ready"
                                                               : " error"));
    };
    // The two null calls must fail without side effects: 'a' is still there for the checks that
    // follow.
    note("ReadKeyStroke without a key buffer", in->ReadKeyStroke(in, nullptr));
    note("OutputString without a string", st->ConOut->OutputString(st->ConOut, nullptr));
    note("CheckEvent", st->BootServices->CheckEvent(in->WaitForKey));
    // A successful CheckEvent clears the event's signalled state but does not take the key, so
    // this second success needs the notify function to run again and find 'a' still waiting.
    note("CheckEvent again, the key still waiting", st->BootServices->CheckEvent(in->WaitForKey));
    note("ReadKeyStroke a", in->ReadKeyStroke(in, &key));
    EXPECT_EQ(key.UnicodeChar, u'a');
    // This read returns not ready even though it moves the clock to 2 s; Escape is delivered only
    // by the next read.
    note("ReadKeyStroke before Escape is typed", in->ReadKeyStroke(in, &key));
    EXPECT_GE(fw.Owner().NowNs(), 2'000'000'000u) << "the poll let the clock run to the key";
    note("ReadKeyStroke Escape", in->ReadKeyStroke(in, &key));
    EXPECT_EQ(key.ScanCode, 0x17);
    // With the script used up this call does not return, so the entry below must be missing from
    // `seen`; the exact list comparison after the boot proves it.
    st->BootServices->CheckEvent(in->WaitForKey);  // nothing left: the boot is held here
    seen.push_back("not reached");
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "ReadKeyStroke without a key buffer error", "OutputString without a string error",
                "CheckEvent ok", "CheckEvent again, the key still waiting ok", "ReadKeyStroke a ok",
                "ReadKeyStroke before Escape is typed not ready", "ReadKeyStroke Escape ok"}));
  EXPECT_EQ(RefusedCallWarnings(r),
            (std::vector<std::string>{
                "EFI_SIMPLE_TEXT_INPUT_PROTOCOL.ReadKeyStroke: no key to fill in after-entry by no "
                "handler -> EFI_INVALID_PARAMETER",
                "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.OutputString: no string in after-entry by no "
                "handler -> EFI_INVALID_PARAMETER"}));
  ASSERT_TRUE(r.Held.has_value());
  EXPECT_EQ(r.Held->Phase, "after-entry");
  // The hold itself takes simulated time, so the boot ends at least kHoldNs after the last key at
  // 2 s.
  EXPECT_GE(r.EndNs, 2'000'000'000u + sim::ConsoleModel::kHoldNs);
  for (const sim::DispatchRecord &d : r.Dispatches)
    EXPECT_NE(d.Trigger, sim::TriggerKind::CheckEvent)
        << "WaitForKey's notify function is the firmware's own, not a handler of the driver";
}

// Polled at TPL_NOTIFY, WaitForKey's notify function (TPL_NOTIFY) never runs, so no key can
// ever be seen: the boot is stopped there as a driver fault instead of spinning for ever; a
// poll below that TPL sees the key.
TEST(ConsoleModel, APollThatHoldsOffWaitForKeyIsStopped) {
  // TPL_CALLBACK lies below TPL_NOTIFY, so the notify function can still run there; at TPL_NOTIFY
  // itself it is held off, since a notification runs only above the current TPL.
  for (const EFI_TPL tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
    SCOPED_TRACE(tpl);
    ScenarioBuilder b;
    // The key comes at 5 ms, not at 0, so the passing case also shows that a poll advances the
    // clock.
    b.Section<sim::ConsoleSpec>().keys = {{0, u'y', 5'000'000}};
    uint64_t polls = 0;
    const BootResult r = BootActing(b.Build(), [&](Firmware &fw) {
      EFI_BOOT_SERVICES *bs = fw.BootServices();
      const EFI_TPL old = bs->RaiseTPL(tpl);
      // Counted before the call, so the poll that stops the boot is included: 100000 in the held
      // case. RestoreTPL is not reached then.
      do ++polls;
      while (bs->CheckEvent(fw.SystemTable()->ConIn->WaitForKey) != EFI_SUCCESS);
      bs->RestoreTPL(old);
    });
    if (tpl == TPL_CALLBACK) {
      EXPECT_TRUE(r.Passed()) << r.Faults.front();
      EXPECT_FALSE(r.Held.has_value());
      EXPECT_EQ(polls, 1u) << "the clock runs on to the key";
      continue;
    }
    ASSERT_TRUE(r.Held.has_value());
    EXPECT_EQ(r.Held->Phase, "after-entry");
    EXPECT_EQ(polls, 100000u);
    ASSERT_EQ(r.Faults.size(), 1u);
    EXPECT_EQ(r.Faults[0],
              "CheckEvent polled a wait event 100000 times at TPL_NOTIFY in phase 'after-entry': "
              "its notify function runs at TPL_NOTIFY, which that TPL holds off, so the event is "
              "never signalled");
  }
}

// The console says how the boot ended after the last key: powered off by a shutdown, reset by
// any other reset type.
TEST(ConsoleModel, SaysWhetherTheKeyPoweredTheMachineOffOrResetIt) {
  struct Case {
    EFI_RESET_TYPE type;
    const char *summary;  // the end of the verdict's line
  } cases[] = {
      {EfiResetShutdown, "; the machine POWERED OFF in after-entry after n"},
      {EfiResetCold,
       "; the machine was RESET (EfiResetCold, not powered off) in after-entry after n"},
      {EfiResetWarm,
       "; the machine was RESET (EfiResetWarm, not powered off) in after-entry after n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.summary);
    ScenarioBuilder b;
    b.Section<sim::ConsoleSpec>().keys = {{0, u'n', 0}};
    const BootResult r = BootActing(b.Build(), [&](Firmware &fw) {
      EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = fw.SystemTable()->ConIn;
      EFI_INPUT_KEY key{};
      // A failed ASSERT leaves only this lambda, not the test. The boot would then go on without a
      // reset, which the check on r.Reset after it catches.
      ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
      fw.RuntimeServices()->ResetSystem(c.type, EFI_SUCCESS, 0, nullptr);
    });
    ASSERT_TRUE(r.Reset.has_value());
    const nlohmann::json report = sim::report::BootReportJson(r);
    const nlohmann::json &console = report["console"];
    // Exactly one of the two fields may be present, chosen by the reset type alone: shutdown gives
    // powered_off_after, cold and warm give reset_after.
    EXPECT_EQ(console.contains("powered_off_after"), c.type == EfiResetShutdown);
    EXPECT_EQ(console.contains("reset_after"), c.type != EfiResetShutdown);
    // Stays empty if no section starts with the prefix, so a missing console line fails the
    // comparison below.
    std::string line;
    for (const auto &l : report["verdict"]["sections"])
      if (l.get<std::string>().rfind("console prompt: ", 0) == 0) line = l;
    // The callback prints nothing and reads one key, hence 0 strings and 1 key; the summary
    // supplies how the boot ended.
    EXPECT_EQ(line,
              std::string("console prompt: 0 string(s) shown, 1 key(s) read (n)") + c.summary);
  }
}

TEST(ConsoleModel, SystemTableConsoles) {
  struct Case {
    bool output, input;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const Case &c : cases) {
    ScenarioBuilder b;
    b.Section<sim::ConsoleSpec>().output = c.output;
    b.Section<sim::ConsoleSpec>().input = c.input;
    // handlesMatch starts false so that a callback that never ran fails the test, even in the row
    // where both consoles are absent and `out` and `in` would match by default.
    bool out = false, in = false, handlesMatch = false;
    BootActing(b.Build(), [&](Firmware &fw) {
      const EFI_SYSTEM_TABLE *st = fw.SystemTable();
      out = st->ConOut != nullptr;
      in = st->ConIn != nullptr;
      // A handle must be null exactly when its interface is null. StdErr has to be the same
      // pointer as ConOut, which also makes it null when there is no output.
      handlesMatch = (st->ConsoleOutHandle != nullptr) == out &&
                     (st->ConsoleInHandle != nullptr) == in && st->StdErr == st->ConOut;
    });
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(in, c.input);
    EXPECT_TRUE(handlesMatch);
  }
}

TEST(ModelScenarioSections, BadValuesNameTheirField) {
  struct Case {
    const char *json, *field, *why;
  } cases[] = {
      {R"({"firmware": {"console": {"keys": [{"at_ms": 5}]}}})", "firmware.console.keys[0]",
       "needs \"char\" or \"scan\""},
      {R"({"firmware": {"console": {"keys": [{"char": "yes"}]}}})", "firmware.console.keys[0].char",
       "one character"},
      {R"({"firmware": {"console": {"keys": [{"scan": "pause"}]}}})",
       "firmware.console.keys[0].scan", "key name"},
      {R"({"firmware": {"console": {"keys": [{"char": "x", "at_ms": 9}, {"char": "y", "at_ms": 3}]}}})",
       "firmware.console.keys[1].at_ms", "in order"},
      {R"({"firmware": {"console": {"colour": 1}}})", "firmware.console.colour", ""},
      {R"({"firmware": {"cpu_arch": {"set_memory_attributes": "sometimes"}}})",
       "firmware.cpu_arch.set_memory_attributes", "fail_first"},
      {R"({"firmware": {"cpu_arch": {"status": "EFI_SUCCESS"}}})", "firmware.cpu_arch.status",
       "error status"},
      {R"({"machine": {"graphics": {"vendor_id": "0x10000"}}})", "machine.graphics.vendor_id", ""},
      {R"({"machine": {"graphics": {"location": "00:20.0"}}})", "machine.graphics.location", ""},
  };
  // Key indexes count from 0, so the out-of-order pair (9 ms, then 3 ms) is blamed on keys[1].
  // Vendor 0x10000 does not fit in 16 bits, and device 0x20 is one past the last PCI device
  // number, 0x1F.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    try {
      sim::LoadScenarioJson(c.json);
      // Reached only when the loader throws nothing. It does not abort the test, so the remaining
      // rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError &e) {
      EXPECT_EQ(e.Field(), c.field);
      // An empty `why` is found at position 0 of any message, so those rows check the field name
      // only.
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
}

TEST(GraphicsDeviceModel, OneLocationOnePlace) {
  // Given in both sections: refused.
  ScenarioBuilder twice;
  twice.Section<sim::GraphicsSpec>().present = true;
  twice.PciFunction(0, 2, 0, {0xE5, 0x1E, 0x20, 0x10});
  // The builder accepts both descriptions; the conflict surfaces when the boot is run, as a
  // ScenarioError.
  EXPECT_THROW(sim::RunBoot(twice.Build()), sim::ScenarioError);

  // Given as raw bytes: the device logs the driver's reads of them all the same.
  ScenarioBuilder raw;
  // Zeroed configuration space with little-endian fields patched in. Bytes 0xE5, 0x1E give vendor
  // 0x1EE5, and the BAR at 0x18 reads 0x0C, 0, 0, 0xA0, which is 0xA000000C.
  std::vector<uint8_t> config(0x64, 0);
  config[0] = 0xE5;
  config[1] = 0x1E;
  config[0x18] = 0x0C;
  config[0x1B] = 0xA0;
  raw.PciFunction(0, 2, 0, config);
  const BootResult r = sim::RunBoot(raw.Build());
  const sim::GraphicsLog &log = r.Log<sim::GraphicsLog>();
  EXPECT_EQ(log.Source, "machine.pci");
  EXPECT_EQ(log.Bar, 0xA000000Cu);
  ASSERT_FALSE(log.Accesses.empty());
  EXPECT_EQ(log.Accesses.front().Value, 0x1EE5u);
  // Nothing in this test calls SetMemoryAttributes, so the single request comes from the booted
  // driver.
  ASSERT_EQ(r.Log<sim::CpuArchLog>().Requests.size(), 1u);
  // The low four bits of a memory BAR are flags, so 0xA000000C must be masked to 0xA0000000 before
  // it is used as an address.
  EXPECT_EQ(r.Log<sim::CpuArchLog>().Requests.front().Base, 0xA0000000u);
}

}  // namespace
