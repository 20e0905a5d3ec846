// The gigabit Ethernet function as a unit: its scenario section "machine.gbe", its model
// (the function attached to configuration space and its register block at BAR0), its log and
// the report section with the MDIO transaction log.
#include <memory>
#include <ostream>

#include "sim/machine/devices/gbe_function.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"

namespace sim {

namespace {

using nlohmann::json;
using report::Hex;

// ---- Scenario ---------------------------------------------------------------------------

// Microseconds as nanoseconds, or "never" (none).
std::optional<uint64_t> MicrosecondsOrNever(const Field &f) {
  // None stands for an event that never comes: Settle then gives it no due time. Numbers are
  // converted to the nanoseconds of virtual time, 2500 becoming 2,500,000; the limit of ten
  // million keeps the product far from overflow.
  if (f.Raw().is_string() && f.Raw().get<std::string>() == "never") return std::nullopt;
  return f.Unsigned(10'000'000) * 1000;
}

PhyAnswers ParseAnswers(const Field &f) {
  const std::string s = f.String();
  if (s == "identifier") return PhyAnswers::Identifier;
  if (s == "zero_until_power_cycle") return PhyAnswers::ZeroUntilPowerCycle;
  if (s == "zero_forever") return PhyAnswers::ZeroForever;
  f.Fail("expected \"identifier\", \"zero_until_power_cycle\" or \"zero_forever\"");
}

void ParseNeverReady(const Field &f, GbeSpec &gbe) {
  // true makes every command hang, while a list such as [1, 3] makes only the first and third
  // accepted ones hang. Duplicates in the list fall together in the set, and an empty list hangs
  // none.
  if (f.Raw().is_boolean()) {
    gbe.mdiNeverReady = f.Bool();
    return;
  }
  if (!f.Raw().is_array()) f.Fail("expected true, false or a list of command numbers from 1");
  for (size_t i = 0; i < f.Size(); ++i) {
    const uint64_t n = f.At(i).Unsigned(1'000'000);
    // StoreMdiControl counts up before it looks the number up, so 0 would never match.
    if (n == 0) f.At(i).Fail("commands are counted from 1 (the first written is 1)");
    gbe.mdiStuckCommands.insert(uint32_t(n));
  }
}

void ParseGbeFunction(const Field &root, Scenario &s) {
  if (!root.Has("machine") || !root["machine"].Contains("gbe")) return;
  const Field g = root["machine"]["gbe"];
  GbeSpec &gbe = s.ModelSpec<GbeSpec>();
  // Starts from the defaults, so keys missing below keep the values of GbeSpec.
  gbe = GbeSpec{};
  if (g.Off()) {
    // present stays false, as with a missing section; the flag only lets WarnGbeFunction tell an
    // explicit false from a section left out.
    gbe.switchedOff = true;
    return;
  }
  // A new key read below has to be listed here as well. "comment" is accepted and not read.
  g.OnlyKeys({"location", "identifier", "class_code", "command", "power_state", "bar0", "control",
              "extended_control", "phy_identifier", "phy_answers", "zero_reads_after_power_cycle",
              "power_cycle_us", "ownership_us", "mdi_latency_us", "mdi_never_ready",
              "phy_addresses", "comment"});
  gbe.present = true;
  if (g.Has("location")) ParsePciLocation(g["location"], gbe.bus, gbe.device, gbe.function);
  if (g.Has("identifier")) gbe.identifier = uint32_t(g["identifier"].Unsigned(0xFFFFFFFF));
  if (g.Has("class_code")) gbe.classCode = uint32_t(g["class_code"].Unsigned(0xFFFFFF));
  if (g.Has("command")) gbe.command = uint16_t(g["command"].Unsigned(0xFFFF));
  if (g.Has("power_state")) {
    gbe.powerState = uint8_t(g["power_state"].Unsigned(3));
    // ConfigStore ignores requests for D1 and D2, so a function starting in one of them would be
    // in a state it could not be put into.
    if (gbe.powerState == 1 || gbe.powerState == 2)
      g["power_state"].Fail("must be 0 (D0) or 3 (D3hot): the function has no D1 or D2");
  }
  if (g.Has("bar0")) gbe.bar0 = uint32_t(g["bar0"].Unsigned(0xFFFFFFFF));
  if (g.Has("control")) gbe.control = uint32_t(g["control"].Unsigned(0xFFFFFFFF));
  if (g.Has("extended_control"))
    gbe.extendedControl = uint32_t(g["extended_control"].Unsigned(0xFFFFFFFF));
  if (g.Has("phy_identifier")) gbe.phyIdentifier = uint16_t(g["phy_identifier"].Unsigned(0xFFFF));
  if (g.Has("phy_answers")) gbe.answers = ParseAnswers(g["phy_answers"]);
  if (g.Has("zero_reads_after_power_cycle"))
    gbe.zeroReadsAfterPowerCycle = uint32_t(g["zero_reads_after_power_cycle"].Unsigned(1'000'000));
  if (g.Contains("power_cycle_us")) gbe.powerCycleNs = MicrosecondsOrNever(g["power_cycle_us"]);
  if (g.Contains("ownership_us")) gbe.ownershipNs = MicrosecondsOrNever(g["ownership_us"]);
  if (g.Has("mdi_latency_us")) gbe.mdiLatencyNs = g["mdi_latency_us"].Unsigned(10'000'000) * 1000;
  if (g.Has("mdi_never_ready")) ParseNeverReady(g["mdi_never_ready"], gbe);
  if (g.Has("phy_addresses")) {
    const Field a = g["phy_addresses"];
    if (!a.Raw().is_array()) a.Fail("expected a list of PHY addresses (0 to 31)");
    // The list replaces the default addresses 1 and 2 rather than adding to them. An empty list
    // leaves a function whose PHY answers nowhere, so reads give 0xFFFF.
    gbe.phyAddresses.clear();
    for (size_t i = 0; i < a.Size(); ++i) gbe.phyAddresses.push_back(uint8_t(a.At(i).Unsigned(31)));
  }
}

// ---- Model ------------------------------------------------------------------------------

class GbeModel : public Model {
 public:
  void Attach(BootContext &ctx) override {
    const GbeSpec &s = ctx.scenario.ModelSpec<GbeSpec>();
    // log_.Present and function_ keep their empty defaults, which the later hooks and the report
    // test for.
    if (!s.present) return;
    PcieConfigSpace &space = ctx.Find<PcieConfigSpaceModel>()->Space();
    // One object serves both configuration space and the memory block, so a configuration write to
    // the command register, the power state or BAR0 takes effect on the next memory access. The
    // shared pointer is handed to both and kept here for the snapshots.
    function_ = std::make_shared<GbeFunction>(ctx.machine, ctx.firmware, s);
    log_.Present = true;
    log_.Location = function_->Location();
    // Tested before AttachFunction puts the function there, so that a location given twice ends as
    // a scenario error naming the key to change.
    if (space.Present(s.bus, s.device, s.function))
      throw ScenarioError("machine.gbe.location",
                          log_.Location + " is also listed in machine.pci; give it in one place");
    space.AttachFunction(s.bus, s.device, s.function, function_);
    log_.MemoryBase = function_->MemoryBase();
    // A base of 0 means BAR0 is unassigned: the function is still in configuration space, but its
    // registers are not mapped.
    if (log_.MemoryBase != 0) {
      const uint64_t window = ctx.scenario.ModelSpec<PcieSpec>().windowBase;
      // Two half-open ranges overlap when each starts before the other ends; a block that ends
      // exactly at the window's start is accepted. kBlockSize is 64 bits wide, so the sum does not
      // wrap for a block at the top of 32-bit space.
      if (log_.MemoryBase + GbeFunction::kBlockSize > window &&
          log_.MemoryBase < window + 2 * PcieConfigSpace::kWindowSize)
        throw ScenarioError("machine.gbe.bar0",
                            "the 128 KiB block at BAR0 overlaps the PCI Express window");
      ctx.machine.AttachMmio(log_.MemoryBase, GbeFunction::kBlockSize, function_);
    }
    // The baseline for CheckLeftAsFound and for the "restored" part of the report, so it has to be
    // taken before anything can change the registers.
    log_.Initial = function_->Registers();
  }
  // The OS's network driver takes the function as the driver leaves it at the end of boot
  // services.
  void PhaseEnds(BootContext &, const BootPhase &phase) override {
    if (function_ && phase.Id == PhaseId::ExitBootServices)
      function_->CheckLeftAsFound(log_.Initial);
  }
  void Capture(BootContext &ctx) override {
    if (function_) {
      // Registers must come before Events: it settles what is due, and that writes completion
      // times and answers into the events. Copied the other way round, the log could lack a
      // completion that the final registers already show.
      log_.Final = function_->Registers();
      log_.Events = function_->Events();
    }
    // Put even without a function, since GbeFunctionJson asks for the log in either case.
    ctx.result.Logs.Put(log_);
  }

 private:
  std::shared_ptr<GbeFunction> function_;
  GbeLog log_;
};

// ---- Report -----------------------------------------------------------------------------

std::string PowerStateName(uint32_t powerControl) {
  // Only the low two bits count: 0x000B gives "D3hot" and 0x0008 gives "D0".
  return "D" + std::string((powerControl & 3) == 3 ? "3hot" : std::to_string(powerControl & 3));
}

json Optional(const std::optional<uint64_t> &ns) {
  // null marks something that did not happen, and Ms turns it into "never".
  return ns ? json(*ns) : json(nullptr);
}

json RegistersJson(const GbeRegisters &r) {
  // RegistersText reads these keys by name, so a renamed key has to change there too.
  return {{"command", Hex(r.Command, report::kHexDigits16)},
          {"power_control", Hex(r.PowerControl, report::kHexDigits16)},
          {"power_state", PowerStateName(r.PowerControl)},
          {"bar0", Hex(r.Bar0, report::kHexDigits32)},
          {"control", Hex(r.Control, report::kHexDigits32)},
          {"extended_control", Hex(r.ExtendedControl, report::kHexDigits32)},
          {"mdi_control", Hex(r.MdiControl, report::kHexDigits32)},
          {"ownership", Hex(r.Ownership, report::kHexDigits32)},
          {"phy_page", Hex(r.PhyPage, report::kHexDigits16)},
          {"phy_register_16", Hex(r.PhyRegister16, report::kHexDigits16)}};
}

json EventJson(const GbeEvent &e) {
  json j = {{"event", GbeEventKindName(e.Kind)}, {"time_ns", e.TimeNs}, {"phase", e.Phase}};
  switch (e.Kind) {
    // "before"/"after" for the dword registers and the power state; the 16-bit command
    // register has keys of its own, so each key keeps one width across the log.
    case GbeEventKind::PowerState:
      j["before"] = PowerStateName(e.Old);
      j["after"] = PowerStateName(e.New);
      break;
    case GbeEventKind::CommandRegister:
      j["command_before"] = Hex(e.Old, report::kHexDigits16);
      j["command_after"] = Hex(e.New, report::kHexDigits16);
      break;
    case GbeEventKind::Bar0Written:
    case GbeEventKind::ControlBits:
      j["before"] = Hex(e.Old, report::kHexDigits32);
      j["after"] = Hex(e.New, report::kHexDigits32);
      break;
    case GbeEventKind::OwnershipRequested:
      j["granted_ns"] = Optional(e.DoneNs);
      j["reads"] = e.Reads;
      break;
    case GbeEventKind::OwnershipReleased:
      if (!e.Why.empty()) j["with"] = e.Why;
      break;
    case GbeEventKind::MdiCommand: {
      // Only operations 1 and 2 get this far, as others end in MdiRefused, so what is not a read
      // is a write. For 0x08430000 this gives a read of register 3 at PHY 2.
      const bool read = ((e.New >> 26) & 3) == 2;
      j["value"] = Hex(e.New, report::kHexDigits32);
      j["operation"] = read ? "read" : "write";
      j["phy"] = (e.New >> 21) & 31;
      j["register"] = (e.New >> 16) & 31;
      // A read has "answer", null if it did not complete; a write has "data" instead. EventText
      // tells the two apart by these keys.
      if (read)
        j["answer"] = e.Answer ? json(Hex(*e.Answer, report::kHexDigits16)) : json(nullptr);
      else
        j["data"] = Hex(e.New & 0xFFFF, report::kHexDigits16);
      // DoneNs is set when the command starts, so for one still in flight at Capture it is the
      // time it would be ready. It is null for a command that hangs or was ended early.
      j["completed_ns"] = Optional(e.DoneNs);
      if (e.EndedNs) {
        j["ended_ns"] = *e.EndedNs;
        j["ended_by"] = e.EndedBy == GbeEventKind::PowerCycle ? "power_cycle" : "mdi_reset";
      }
      j["reads"] = e.Reads;
      break;
    }
    case GbeEventKind::MdiRefused:
      j["value"] = Hex(e.New, report::kHexDigits32);
      j["why"] = e.Why;
      break;
    case GbeEventKind::MdiReset:
      j["ended"] = e.Why;
      break;
    case GbeEventKind::PowerCycle:
      j["back_ns"] = Optional(e.DoneNs);
      j["reads"] = e.Reads;
      j["ended"] = e.Why;
      break;
  }
  return j;
}

void GbeFunctionJson(const BootResult &boot, json &report) {
  const GbeLog &log = boot.Log<GbeLog>();
  json j = {{"present", log.Present}};
  // Without a function the section holds "present" alone, so readers must test that key before the
  // others.
  if (log.Present) {
    j["function"] = log.Location;
    j["memory_base"] = Hex(log.MemoryBase, report::kHexAddress);
    json events = json::array();
    for (const GbeEvent &e : log.Events) events.push_back(EventJson(e));
    j["transactions"] = events;
    j["initial"] = RegistersJson(log.Initial);
    j["final"] = RegistersJson(log.Final);
    // Compares the registers at Capture with those at Attach, so it describes the end of the boot,
    // while the faults of CheckLeftAsFound describe the end of the ExitBootServices phase.
    j["restored"] = {
        {"ownership_released", (log.Final.Ownership & (1u << 5)) == 0},
        {"power_cycle_bits_as_at_start", (log.Final.Control & GbeFunction::kPhyCycleBits) ==
                                             (log.Initial.Control & GbeFunction::kPhyCycleBits)},
        {"power_state", (log.Final.PowerControl & 3) == (log.Initial.PowerControl & 3)},
        {"command", log.Final.Command == log.Initial.Command}};
  }
  report["lan_phy"] = j;
}

std::string Ms(const json &ns) {
  return ns.is_null() ? "never" : "at " + report::Ms(ns.get<uint64_t>());
}

std::string EventText(const json &e) {
  using report::S;
  // Works from the JSON alone, with the event names of GbeEventKindName; a name changed there has
  // to change here.
  const std::string kind = S(e["event"]);
  if (kind == "power_state") return "power state (0xCC) " + S(e["before"]) + " -> " + S(e["after"]);
  if (kind == "command_register")
    return "command register " + S(e["command_before"]) + " -> " + S(e["command_after"]);
  if (kind == "bar0_written") return "BAR0 written: " + S(e["before"]) + " -> " + S(e["after"]);
  if (kind == "ownership_requested")
    return "ownership asked (+0xF00 bit 5 set): granted " + Ms(e["granted_ns"]) + ", " +
           S(e["reads"]) + " read(s) of +0xF00";
  if (kind == "ownership_released")
    return "ownership released (+0xF00 bit 5 cleared)" +
           (e.contains("with") ? " with " + S(e["with"]) : "");
  if (kind == "mdi_command") {
    std::string line = "MDI " + S(e["value"]) + " " + S(e["operation"]) + " PHY " + S(e["phy"]) +
                       " register " + S(e["register"]);
    if (e.contains("data")) line += " = " + S(e["data"]);
    if (e.contains("answer") && !e["answer"].is_null()) line += " -> " + S(e["answer"]);
    if (e.contains("ended_ns"))
      line += std::string(": ended by ") +
              (S(e["ended_by"]) == "power_cycle" ? "the PHY power cycle" : "the MDI reset") +
              " at " + report::Ms(e["ended_ns"].get<uint64_t>());
    else
      line += ": ready " + Ms(e["completed_ns"]);
    return line + ", " + S(e["reads"]) + " read(s) of +0x20";
  }
  if (kind == "mdi_refused") return "MDI " + S(e["value"]) + " REFUSED: written " + S(e["why"]);
  if (kind == "mdi_reset")
    return "MDI reset (+0x18 bit 11 set)" + (S(e["ended"]).empty() ? "" : ": " + S(e["ended"]));
  if (kind == "control_bits") return "+0x00 bits 16/17: " + S(e["before"]) + " -> " + S(e["after"]);
  // Whatever matched none of the names above is printed as a power cycle, so a new kind needs its
  // branch before this line.
  return "PHY power cycle (bits 16 and 17 set): back (+0x18 bit 2) " + Ms(e["back_ns"]) + ", " +
         S(e["reads"]) + " read(s) of +0x18" +
         (S(e["ended"]).empty() ? "" : "; coming back it " + S(e["ended"]));
}

void RegistersText(std::ostream &out, const char *when, const json &r) {
  using report::S;
  out << "  " << when << ": command " << S(r["command"]) << ", 0xCC " << S(r["power_control"])
      << " (" << S(r["power_state"]) << "), +0x00 " << S(r["control"]) << ", +0x18 "
      << S(r["extended_control"]) << ", +0x20 " << S(r["mdi_control"]) << ", +0xF00 "
      << S(r["ownership"]) << "; PHY register 31 " << S(r["phy_page"]) << ", register 16 "
      << S(r["phy_register_16"]) << "\n";
}

std::string Restored(const json &r) {
  std::string missing;
  // Collects the failed checks, separated by commas: with ownership_released and command false the
  // result is "NOT restored: ownership held, command register changed".
  auto need = [&](const char *key, const char *what) {
    if (!r[key].get<bool>()) missing += std::string(missing.empty() ? "" : ", ") + what;
  };
  need("ownership_released", "ownership held");
  need("power_cycle_bits_as_at_start", "bits 16/17 changed");
  need("power_state", "power state changed");
  need("command", "command register changed");
  return missing.empty() ? "restored (ownership released, bits 16/17, power state and command "
                           "register as at the start)"
                         : "NOT restored: " + missing;
}

void GbeFunctionText(std::ostream &out, const json &report) {
  using report::S;
  report::Title(out, "LAN PHY (MDIO)");
  const json &j = report["lan_phy"];
  // The other keys exist only when a function is present, and operator[] on a const json must not
  // be given a missing key.
  if (!j["present"].get<bool>()) {
    out << "  no gigabit Ethernet function on this board\n";
    return;
  }
  out << "  gigabit Ethernet function " << S(j["function"]) << ", memory at " << S(j["memory_base"])
      << "\n";
  if (j["transactions"].empty()) {
    out << "  not accessed during this boot\n";
    return;
  }
  // Events come in the order they were recorded; completions are shown inside the event that
  // started them, not as lines of their own.
  for (const json &e : j["transactions"])
    out << "  " << report::Ms(e["time_ns"].get<uint64_t>()) << "  " << EventText(e) << "\n";
  RegistersText(out, "initial", j["initial"]);
  RegistersText(out, "final", j["final"]);
  out << "  " << Restored(j["restored"]) << "\n";
}

std::string GbeFunctionSummary(const json &report) {
  const json &j = report["lan_phy"];
  if (!j["present"].get<bool>()) return "LAN PHY: no gigabit Ethernet function";
  const std::string head = "LAN PHY (" + report::S(j["function"]) + "): ";
  if (j["transactions"].empty()) return head + "not read during this boot";
  size_t commands = 0, refused = 0;
  std::string answer = "no identifier read";
  for (const json &e : j["transactions"]) {
    const std::string kind = report::S(e["event"]);
    commands += kind == "mdi_command";
    refused += kind == "mdi_refused";
    // Each later answer replaces the one before, so with answers 0, 0 and 0x15A3 the summary shows
    // the last.
    if (e.contains("answer") && !e["answer"].is_null())
      answer = "identifier " + report::S(e["answer"]);
  }
  return head + std::to_string(commands) + " MDI command(s), " + std::to_string(refused) +
         " refused, " + answer + "; " + Restored(j["restored"]);
}

// ---- Warnings ---------------------------------------------------------------------------

void WarnGbeFunction(const Scenario &scenario, std::vector<ScenarioWarning> &warnings) {
  // Judges from the scenario alone what will keep the PHY read from succeeding; it only adds
  // warnings and leaves the scenario as it is.
  const GbeSpec &s = scenario.ModelSpec<GbeSpec>();
  if (s.switchedOff)
    warnings.push_back({"machine.gbe",
                        "no gigabit Ethernet function: the LAN PHY read finds "
                        "nothing (EFI_NOT_FOUND)"});
  if (!s.present) return;
  if (s.bus != 0 || s.device != 31 || s.function != 6)
    warnings.push_back({"machine.gbe.location",
                        "the LAN PHY read looks for the function at "
                        "00:1F.6 and finds nothing there"});
  // The shift drops the programming interface: 0x020000 gives 0x0200, and so does 0x020001.
  if ((s.classCode >> 8) != 0x0200)
    warnings.push_back({"machine.gbe.class_code",
                        "not an Ethernet controller (class 02, subclass 00): the LAN PHY read "
                        "stops (EFI_DEVICE_ERROR)"});
  // The same mask as MemoryBase uses, so a value such as 0x0001FFFF counts as no base, and Attach
  // maps no registers for it.
  if ((s.bar0 & 0xFFFE0000u) == 0)
    warnings.push_back({"machine.gbe.bar0",
                        "BAR0 holds no memory base: the LAN PHY read stops "
                        "(EFI_DEVICE_ERROR)"});
  if (!s.ownershipNs)
    warnings.push_back({"machine.gbe.ownership_us",
                        "ownership of the PHY interface is never granted (EFI_TIMEOUT)"});
  if (s.mdiNeverReady || !s.mdiStuckCommands.empty())
    warnings.push_back({"machine.gbe.mdi_never_ready",
                        "MDI commands that never complete: the LAN PHY read waits each one out "
                        "and may end in a time-out"});
  if (s.answers == PhyAnswers::ZeroForever)
    warnings.push_back({"machine.gbe.phy_answers", "the PHY answers 0: the version read is 0"});
  // A power cycle starts only when the bits go to both set. If both are already set at the start,
  // writing them again does not begin one in StoreControl.
  if (s.answers != PhyAnswers::Identifier && (s.control & GbeFunction::kPhyCycleBits))
    warnings.push_back({"machine.gbe.control",
                        "bits 16/17 already set when the PHY needs its "
                        "power cycle: EFI_DEVICE_ERROR"});
  // PhyRead goes on giving 0 until phyBack_ is set, and without a delay that never happens.
  if (s.answers == PhyAnswers::ZeroUntilPowerCycle && !s.powerCycleNs)
    warnings.push_back({"machine.gbe.power_cycle_us",
                        "the PHY never comes back from its power cycle: the version read is 0"});
}

}  // namespace

const ModelUnit &GbeFunctionUnit() {
  // Built on the first call and kept for the life of the program, so the reference stays valid. It
  // ties the parser, the model, the three report forms and the warnings to the section
  // machine.gbe.
  static const ModelUnit unit{
      "gbe_function",
      {{"machine", "gbe"}},
      ParseGbeFunction,
      MakeModel<GbeModel>,
      {{"LAN PHY (MDIO)", GbeFunctionJson, GbeFunctionText, GbeFunctionSummary}},
      WarnGbeFunction};
  return unit;
}

}  // namespace sim
