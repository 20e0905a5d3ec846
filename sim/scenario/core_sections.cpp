// The report sections of the boot itself rather than of one model: the driver's entry, the
// handlers the firmware registered and ran, what each Ready-to-Boot signal ran, the end of
// boot services and pointer conversions, pool and pages after each phase, driver faults.
#include <dlfcn.h>

#include <map>
#include <ostream>
#include <set>

#include "sim/firmware/known_guids.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"

namespace sim {

namespace {

using nlohmann::json;
using report::S;

// Collects every unit's warnings about the scenario before anything attaches.
class ScenarioWarningsModel : public Model {
 public:
  // The log is fetched by reference from the boot's result and filled in place, so the warnings
  // travel with the result. Units without a Warn hook are skipped.
  void Attach(BootContext &ctx) override {
    ScenarioWarningLog &log = ctx.result.Logs.Get<ScenarioWarningLog>();
    for (const ModelUnit *unit : ModelUnits())
      if (unit->Warn != nullptr) unit->Warn(ctx.scenario, log.Warnings);
  }
};

// The status is written even when the entry did not return, so a reader of the JSON must look at
// "returned" first, as EntryText does. "reset" and "held" exist only when the boot recorded them.
void EntryJson(const BootResult &boot, json &j) {
  j["entry"] = {{"returned", boot.EntryReturned}, {"status", report::StatusName(boot.EntryStatus)}};
  j["ended_in_phase"] = boot.EndedInPhase;
  // Only a shutdown gets its name here. Any other type is written as its decimal number, so a cold
  // reset, type 0, reads "0" in the JSON and ResetSystem(0) in the text.
  if (boot.Reset)
    j["reset"] = {{"type", boot.Reset->Type == EfiResetShutdown ? "EfiResetShutdown"
                                                                : std::to_string(boot.Reset->Type)},
                  {"phase", boot.Reset->Phase}};
  if (boot.Held) j["held"] = {{"phase", boot.Held->Phase}, {"why", boot.Held->Why}};
}

// Like the other text functions here, this one sees only the JSON, so a key renamed in the JSON
// function must be renamed here too. Optional keys are tested with contains first, because
// operator[] on a const json must not be given a missing key.
void EntryText(std::ostream &out, const json &j) {
  report::Title(out, "Driver entry");
  if (j["entry"]["returned"].get<bool>())
    out << "  PlatformDriverEntry returned " << S(j["entry"]["status"]) << "\n";
  else
    out << "  PlatformDriverEntry did not return\n";
  if (j.contains("reset"))
    out << "  the boot ended with ResetSystem(" << S(j["reset"]["type"]) << ") during "
        << S(j["reset"]["phase"])
        << (S(j["reset"]["type"]) == "EfiResetShutdown" ? ": the machine powered off" : "") << "\n";
  if (j.contains("held"))
    out << "  the boot was stopped in " << S(j["held"]["phase"]) << ": " << S(j["held"]["why"])
        << "\n";
  out << "  last phase run: " << S(j["ended_in_phase"]) << "\n";
}

// Addresses are turned into symbol names here, while the BootResult is at hand; the text and
// summary functions could not do it later. Times stay plain nanoseconds and are formatted only in
// the text.
void HandlersJson(const BootResult &boot, json &j) {
  json registered = json::array(), ran = json::array();
  for (const auto &r : boot.Registrations) {
    json e = {{"order", r.Order},
              {"kind", RegistrationKindName(r.Kind)},
              {"handler", boot.SymbolName(r.Notify)},
              {"tpl", report::TplName(r.Tpl)},
              {"phase", r.Phase},
              {"status", report::StatusName(r.Status)}};
    if (r.HasGuid) report::PutGuid(e, "on", r.Guid);
    registered.push_back(std::move(e));
  }
  for (const auto &d : boot.Dispatches) {
    json e = {{"order", d.Order},
              {"handler", boot.SymbolName(d.Notify)},
              {"tpl", report::TplName(d.Tpl)},
              {"trigger", TriggerKindName(d.Trigger)},
              {"phase", d.Phase},
              {"time_ns", d.TimeNs}};
    // Only these two triggers have a GUID worth showing. For other kinds the "on" key is left out,
    // and the text then gives the trigger kind alone.
    if (d.Trigger == TriggerKind::EventGroup || d.Trigger == TriggerKind::ProtocolInstall)
      report::PutGuid(e, "on", d.TriggerGuid);
    ran.push_back(std::move(e));
  }
  j["handlers"] = {{"registered", std::move(registered)}, {"ran", std::move(ran)}};
}

void HandlersText(std::ostream &out, const json &j) {
  report::Title(out, "Handlers registered");
  for (const auto &r : j["handlers"]["registered"]) {
    out << "  " << S(r["phase"]) << ": " << S(r["kind"]) << " " << S(r["handler"]) << " at "
        << S(r["tpl"]);
    if (r.contains("on")) out << " on " << report::GuidLabel(r, "on");
    // Successful registrations carry no status in the text, so a refused one stands out; the JSON
    // has the status for both.
    if (S(r["status"]) != "EFI_SUCCESS") out << " -> " << S(r["status"]);
    out << "\n";
  }
  report::Title(out, "Handlers run");
  if (j["handlers"]["ran"].empty()) out << "  none\n";
  for (const auto &d : j["handlers"]["ran"]) {
    out << "  " << report::Ms(d["time_ns"].get<uint64_t>()) << " " << S(d["phase"]) << ": "
        << S(d["handler"]) << " at " << S(d["tpl"]) << " (" << S(d["trigger"]);
    if (d.contains("on")) out << " " << report::GuidLabel(d, "on");
    out << ")\n";
  }
}

void ReadyToBootParse(const Field &root, Scenario &s) {
  // A scenario that does not give the key leaves the spec's own default in place.
  if (!root.Has("firmware") || !root["firmware"].Has("ready_to_boot_signals")) return;
  const Field f = root["firmware"]["ready_to_boot_signals"];
  const uint64_t n = f.Unsigned(kMaxReadyToBootSignals);
  // The limit passed to Unsigned is an upper one, so zero needs its own check. The assignment
  // below has no guard and depends on Fail leaving this function.
  if (n == 0) f.Fail("must be 1 to " + std::to_string(kMaxReadyToBootSignals));
  s.ModelSpec<ReadyToBootSpec>().signals = unsigned(n);
}

// The handlers each signal ran, and those that ran on more than one: a handler that keeps
// its event open does its work again at every later boot attempt.
void ReadyToBootJson(const BootResult &boot, json &j) {
  json signals = json::array(), again = json::array();
  std::map<std::string, unsigned> signalsRun;  // handler -> the number of signals it ran on
  // Each pair is a half-open range of indexes into boot.Dispatches: (4, 7) stands for runs 4, 5
  // and 6, and equal ends mean that the signal ran nothing.
  for (const auto &[first, end] : boot.Log<ReadyToBootLog>().Signals) {
    json ran = json::array();
    // A set, so that a handler running twice within one signal counts as one signal for it. If
    // signal 1 ran A, A, B and signal 2 ran A, then "ran" lists A twice for signal 1, the counts
    // are A 2 and B 1, and only A is reported as run again.
    std::set<std::string> here;
    // The second test keeps the index inside the dispatch list even if a range's end lies past it.
    for (size_t i = first; i < end && i < boot.Dispatches.size(); ++i) {
      ran.push_back(boot.SymbolName(boot.Dispatches[i].Notify));
      here.insert(ran.back());
    }
    for (const std::string &name : here) ++signalsRun[name];
    // The size is read before the element is added, so signals are numbered from 1.
    signals.push_back({{"signal", signals.size() + 1}, {"ran", ran}});
  }
  // The map is ordered by name, so the "ran_again" list is alphabetical and not in the order of
  // the runs.
  for (const auto &[name, count] : signalsRun)
    if (count > 1) again.push_back(name);
  j["ready_to_boot"] = {{"signals", signals}, {"ran_again", again}};
}

void ReadyToBootText(std::ostream &out, const json &j) {
  report::Title(out, "Ready to Boot");
  const json &r = j["ready_to_boot"];
  if (r["signals"].empty()) out << "  not signalled\n";
  for (const auto &s : r["signals"]) {
    out << "  signal " << s["signal"].get<size_t>() << ":";
    if (s["ran"].empty()) out << " nothing ran";
    for (size_t i = 0; i < s["ran"].size(); ++i) out << (i ? ", " : " ") << S(s["ran"][i]);
    out << "\n";
  }
  for (const auto &name : r["ran_again"])
    out << "  RAN AGAIN: " << S(name) << " ran on more than one signal (its event stayed open)\n";
}

// Shared by the end-of-boot-services and the pool sections, whose lists must use the same keys. It
// writes no newline, so the caller ends the line. One 64-byte block and no pages read: 1 pool
// block(s) [#3, 64 bytes, from entry]; 0 page allocation(s).
void MemoryText(std::ostream &out, const json &blocks, const json &pages) {
  out << blocks.size() << " pool block(s)";
  for (const auto &b : blocks)
    out << " [#" << b["serial"].get<uint64_t>() << ", " << b["size"].get<size_t>()
        << " bytes, from " << S(b["allocated_in"]) << "]";
  out << "; " << pages.size() << " page allocation(s)";
  for (const auto &p : pages) out << " [" << S(p["base"]) << " " << S(p["type"]) << "]";
}

void BootServicesEndJson(const BootResult &boot, json &j) {
  const ExitBootServicesRecord &end = boot.Log<ExitBootServicesRecord>();
  if (!end.Ended) {
    // An explicit null rather than a missing key, so the text and the summary can index it without
    // a contains test and ask is_null.
    j["boot_services_end"] = nullptr;
    return;
  }
  j["boot_services_end"] = {{"phase", end.Phase},
                            {"time_ns", end.TimeNs},
                            {"poison", report::Hex(kReclaimedPoison, report::kHexDigits8)},
                            {"reclaimed_pool_blocks", report::PoolBlocksJson(end.ReclaimedPool)},
                            {"reclaimed_pages", report::PageBlocksJson(end.ReclaimedPages)},
                            {"driver_image_poisoned", false}};
}

void BootServicesEndText(std::ostream &out, const json &j) {
  report::Title(out, "End of boot services");
  const json &end = j["boot_services_end"];
  if (end.is_null()) {
    out << "  ExitBootServices was not reached\n";
    return;
  }
  out << "  ExitBootServices succeeded in " << S(end["phase"])
      << "; every later boot service call is a driver fault\n";
  out << "  reclaimed and filled with " << S(end["poison"]) << ": ";
  MemoryText(out, end["reclaimed_pool_blocks"], end["reclaimed_pages"]);
  // The leading newline ends the line that MemoryText left open.
  out << "\n  the driver's image is boot-services code too; it runs as host code here and is not "
         "poisoned\n";
}

void ConversionsJson(const BootResult &boot, json &j) {
  json conversions = json::array();
  for (const auto &c : boot.PointerConversions)
    conversions.push_back({{"old", report::Hex(c.OldValue, report::kHexAddress)},
                           {"new", report::Hex(c.NewValue, report::kHexAddress)},
                           {"phase", c.Phase},
                           {"handler", c.Handler != nullptr ? boot.SymbolName(c.Handler) : "none"},
                           {"pointer_at", boot.SymbolName(c.Address)},
                           {"status", report::StatusName(c.Status)},
                           {"allowed", ConversionAllowed(c.Verdict)},
                           {"verdict", ConversionVerdictText(c.Verdict)}});
  j["pointer_conversions"] = conversions;
}

void ConversionsText(std::ostream &out, const json &j) {
  report::Title(out, "Pointer conversions");
  if (j["pointer_conversions"].empty()) out << "  none\n";
  for (const auto &c : j["pointer_conversions"]) {
    out << "  " << S(c["phase"]) << ": " << S(c["handler"]) << " asked to convert " << S(c["old"])
        << " (held at " << S(c["pointer_at"]) << "): " << S(c["verdict"]);
    // The JSON holds the verdict only as words, so the test compares words. Both sides come from
    // ConversionVerdictText, so its wording can change without breaking this. The new value is
    // shown only for a real conversion.
    if (S(c["verdict"]) == ConversionVerdictText(ConversionVerdict::Converted))
      out << " to " << S(c["new"]);
    out << " -> " << S(c["status"]) << "\n";
  }
}

// The injected allocation failures of the boot, for the pool section.
struct InjectedFailureLog {
  // Taken over in PoolModel::Capture, because the section functions are given a BootResult and
  // cannot ask the firmware.
  std::vector<InjectedAllocationFailure> Failures;
};

std::string SiteName(const BootResult &boot, const void *site);

// Who wanted a pool block: the routine that called the driver's pool routine, by the name the
// firmware knows it by (or its place in the host module), else the allocation site.
std::string AllocatedBy(const Firmware &fw, const BootResult &boot, const PoolBlock &block) {
  // The first word tells the reader which kind of name follows: "by" is the routine that asked for
  // the block, "from" is the place of the allocation call, as a name plus an offset.
  if (block.Caller != nullptr) return "by " + fw.SymbolName(block.Caller);
  return "from " + SiteName(boot, block.Site);
}

// The pool's own checks: boot-services memory the driver still holds when boot services end
// is a leak (the OS takes it back under the driver), a fault, unless the runner's table says
// the driver keeps it by design; and the injected failures.
class PoolModel : public Model {
 public:
  void PhaseEnds(BootContext &ctx, const BootPhase &phase) override {
    // The check needs the lists of what was reclaimed, so it runs once that phase ends and ignores
    // the other phases.
    if (phase.Id != PhaseId::ExitBootServices) return;
    const ExitBootServicesRecord &end = ctx.firmware.BootServicesEnd();
    // A pool block is excused when the result gives a reason for keeping it. Page allocations,
    // below, have no such exception: each one still held becomes a fault.
    for (const PoolBlock &b : end.ReclaimedPool)
      if (ctx.result.KeptBecause(b) == nullptr)
        ctx.machine.Fault(
            "pool block #" + std::to_string(b.Serial) + " (" + std::to_string(b.Size) + " bytes, " +
            report::MemoryTypeName(b.Type) + ", allocated in phase '" + b.Phase + "' " +
            AllocatedBy(ctx.firmware, ctx.result, b) + ") still held at ExitBootServices" + kLeak);
    for (const PageBlock &p : end.ReclaimedPages)
      ctx.machine.Fault(std::to_string(p.Pages) + " page(s) " + report::MemoryTypeName(p.Type) +
                        " at " + report::Hex(p.Address, report::kHexAddress) +
                        " (allocated in phase '" + p.Phase + "' from " +
                        SiteName(ctx.result, p.Site) + ") still held at ExitBootServices" + kLeak);
  }
  void Capture(BootContext &ctx) override {
    ctx.result.Logs.Put(InjectedFailureLog{ctx.firmware.InjectedAllocationFailures()});
  }

 private:
  static constexpr const char *kLeak =
      ": a leak, boot-services memory the OS reclaims; only memory that outlives boot services "
      "(ACPI NVS, runtime, reserved) may be kept";
};

// A return address as the nearest named driver symbol at or below it plus the offset (the
// symbol is the nearest one the runner names, not necessarily the function holding the call),
// else as the offset in its host module: both stable from run to run where the address is not.
std::string SiteName(const BootResult &boot, const void *site) {
  // Addresses are compared as integers, because ordering pointers into different objects is not
  // defined by the language. With symbols A at 0x1000 and B at 0x1400, site 0x1434 is named as B
  // plus 0x34, and site 0x13F0 as A plus 0x3F0.
  const auto at = reinterpret_cast<uintptr_t>(site);
  const std::pair<const void *, std::string> *best = nullptr;
  // The whole list is scanned, so the symbols need not be sorted. Where two share an address the
  // first listed wins, since a later one must be strictly higher to replace it.
  for (const auto &symbol : boot.Symbols) {
    const auto base = reinterpret_cast<uintptr_t>(symbol.first);
    if (base <= at && (best == nullptr || base > reinterpret_cast<uintptr_t>(best->first)))
      best = &symbol;
  }
  if (best != nullptr)
    return best->second + "+" +
           report::Hex(at - reinterpret_cast<uintptr_t>(best->first), report::kHexDigits32);
  // Reached only when no named symbol lies at or below the site. dladdr returns zero when the
  // address belongs to no loaded module, and the structure is cleared first so that its pointers
  // can be tested.
  Dl_info module{};
  if (dladdr(site, &module) != 0 && module.dli_fbase != nullptr && module.dli_fname != nullptr) {
    const std::string path = module.dli_fname;
    // Only the file name is kept, so the text does not depend on the directory. For a path without
    // a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole string.
    return path.substr(path.find_last_of('/') + 1) + "+" +
           report::Hex(at - reinterpret_cast<uintptr_t>(module.dli_fbase), report::kHexDigits32);
  }
  // The last resort is the bare address, which can differ from one run to the next.
  return report::Hex(at, report::kHexAddress);
}

json InjectedFailuresJson(const BootResult &boot) {
  json list = json::array();
  for (const auto &f : boot.Log<InjectedFailureLog>().Failures) {
    // A null handler in the phase named "entry" means the driver's entry point itself was running;
    // in any other phase it means no handler was. The test is on the phase's name, as in
    // RefusedCallText, so renaming that phase affects both.
    json e = {{"service", f.Pages ? "AllocatePages" : "AllocatePool"},
              {"type", report::MemoryTypeName(f.Type)},
              {"phase", f.Phase},
              {"time_ns", f.TimeNs},
              {"site", SiteName(boot, f.Site)},
              {"handler", f.Handler != nullptr ? boot.SymbolName(f.Handler)
                          : f.Phase == "entry" ? "PlatformDriverEntry"
                                               : "none"},
              {"status", report::StatusName(EFI_OUT_OF_RESOURCES)}};
    // The amount is stored as "pages" or "size" according to the service, and InjectedFailureText
    // picks the key by the same rule from the service's name.
    e[f.Pages ? "pages" : "size"] = f.Amount;
    list.push_back(std::move(e));
  }
  return list;
}

void PoolJson(const BootResult &boot, json &j) {
  json phases = json::array();
  for (const auto &p : boot.Phases) {
    phases.push_back({{"phase", p.Phase},
                      {"pool_blocks_held", report::PoolBlocksJson(p.HeldBlocks)},
                      {"pages_held", report::PageBlocksJson(p.HeldPages)}});
  }
  // The injected failures appear twice: as the pool's counter and as the list of calls captured by
  // PoolModel. The count of invalid frees is in the JSON only; PoolText does not print it.
  j["pool"] = {{"allocations", boot.Pool.Allocations},
               {"frees", boot.Pool.Frees},
               {"injected_failures", boot.Pool.InjectedFailures},
               {"injected_failure_calls", InjectedFailuresJson(boot)},
               {"invalid_frees", boot.Pool.InvalidFrees},
               {"after_each_phase", std::move(phases)}};
}

// Used by both the section's text and the summary, so the two agree. A refused request for two
// pages reads AllocatePages(type, 2 pages) in entry from site, while PlatformDriverEntry ran.
std::string InjectedFailureText(const json &f) {
  const bool pages = S(f["service"]) == "AllocatePages";
  return S(f["service"]) + "(" + S(f["type"]) + ", " +
         std::to_string(f[pages ? "pages" : "size"].get<uint64_t>()) +
         (pages ? " pages" : " bytes") + ") in " + S(f["phase"]) + " from " + S(f["site"]) +
         ", while " + S(f["handler"]) + " ran";
}

void PoolText(std::ostream &out, const json &j) {
  report::Title(out, "Pool and pages held after each phase");
  const json &pool = j["pool"];
  out << "  " << pool["allocations"].get<uint64_t>() << " allocations, "
      << pool["frees"].get<uint64_t>() << " frees, " << pool["injected_failures"].get<uint64_t>()
      << " injected failures\n";
  for (const auto &f : pool["injected_failure_calls"])
    out << "  INJECTED FAILURE: " << InjectedFailureText(f) << " -> " << S(f["status"]) << "\n";
  for (const auto &ph : pool["after_each_phase"]) {
    out << "  " << S(ph["phase"]) << ": ";
    MemoryText(out, ph["pool_blocks_held"], ph["pages_held"]);
    out << "\n";
  }
}

// The calls firmware answered EFI_INVALID_PARAMETER, with their arguments.
struct RefusedCallLog {
  std::vector<RefusedCall> Calls;
};

class RefusedCallModel : public Model {
 public:
  void Capture(BootContext &ctx) override {
    ctx.result.Logs.Put(RefusedCallLog{ctx.firmware.RefusedCalls()});
  }
};

// One wording for the report section and the warning list, so a line in one can be searched for in
// the other.
std::string RefusedCallText(const BootResult &boot, const RefusedCall &c) {
  return c.Call + " in " + c.Phase + " by " +
         (c.Handler != nullptr ? boot.SymbolName(c.Handler)
          : c.Phase == "entry" ? "PlatformDriverEntry"
                               : "no handler") +
         " -> EFI_INVALID_PARAMETER";
}

// The finished sentence is stored as "text", since RefusedText has no BootResult with which to
// turn a handler's address into a name.
void RefusedJson(const BootResult &boot, json &j) {
  json calls = json::array();
  for (const RefusedCall &c : boot.Log<RefusedCallLog>().Calls)
    calls.push_back({{"call", c.Call},
                     {"phase", c.Phase},
                     {"time_ns", c.TimeNs},
                     {"text", RefusedCallText(boot, c)}});
  j["refused_calls"] = std::move(calls);
}

void RefusedText(std::ostream &out, const json &j) {
  // With nothing refused even the title is left out, unlike the neighbouring sections, which print
  // "none".
  if (j["refused_calls"].empty()) return;
  report::Title(out, "Calls firmware refused");
  for (const auto &c : j["refused_calls"]) out << "  " << S(c["text"]) << "\n";
}

void RefusedWarn(const BootResult &boot, std::vector<std::string> &warnings) {
  for (const RefusedCall &c : boot.Log<RefusedCallLog>().Calls)
    warnings.push_back(RefusedCallText(boot, c));
}

// Each distinct fault once with how often it occurred; the faults whose message came after
// the machine's limit of distinct messages are only counted.
void FaultsJson(const BootResult &boot, json &j) {
  json faults = json::array();
  // The index ties each message to its count, so the messages must stay in the order in which the
  // result holds them.
  for (size_t i = 0; i < boot.Faults.size(); ++i)
    faults.push_back({{"message", boot.Faults[i]}, {"count", boot.FaultTimes(i)}});
  j["faults"] = std::move(faults);
  j["faults_not_listed"] = boot.FaultCounts.Unlisted;
}

void FaultsText(std::ostream &out, const json &j) {
  report::Title(out, "Driver faults");
  const uint64_t unlisted = j["faults_not_listed"].get<uint64_t>();
  // "none" needs both tests: faults that were only counted still mean that the driver did
  // something wrong.
  if (j["faults"].empty() && unlisted == 0) out << "  none\n";
  for (const auto &f : j["faults"])
    out << "  FAULT: " << S(f["message"]) << report::TimesText(f["count"].get<uint64_t>()) << "\n";
  // With 2 messages listed and 3 faults counted beyond them, this prints: and 3 fault(s) more,
  // with messages past the first 2 (not listed).
  if (unlisted != 0)
    out << "  and " << unlisted << " fault(s) more, with messages past the first "
        << j["faults"].size() << " (not listed)\n";
}

// The verdict's lines of the boot's own sections.
std::string HandlersSummary(const json &j) {
  // Handlers are counted by distinct name, registrations by record, failed ones included. One
  // routine registered twice and another once give 2 handler(s) in 3 registration(s).
  std::set<std::string> handlers;
  for (const auto &r : j["handlers"]["registered"]) handlers.insert(S(r["handler"]));
  return "handlers: " + std::to_string(handlers.size()) + " handler(s) in " +
         std::to_string(j["handlers"]["registered"].size()) + " registration(s), " +
         std::to_string(j["handlers"]["ran"].size()) + " run(s)";
}

// A handler whose event ran again on a later signal of its group or a later installation of
// its protocol: it stayed open after doing its work (the first run of a protocol
// notification, its registration's own signal, does not count).
void HandlersWarn(const BootResult &boot, std::vector<std::string> &warnings) {
  struct Runs {
    // The first run supplies the handler's name, the GUID and the trigger for the warning. It
    // points into boot.Dispatches, which does not change during this function.
    const DispatchRecord *First = nullptr;
    unsigned Count = 0;
  };
  // Counting goes by event, not by handler name, so two events sharing one routine are not added
  // together. With the trigger kind in the key, one run by a group signal and one by an
  // installation stay two counts of 1 and give no warning.
  std::map<std::pair<uint64_t, int>, Runs> runs;  // (event, trigger kind) -> runs
  for (const DispatchRecord &d : boot.Dispatches) {
    // Runs without an event id cannot be tied to an event that stayed open, and id 0 would lump
    // them all together.
    if (d.EventId == 0) continue;
    if (d.Trigger != TriggerKind::EventGroup && d.Trigger != TriggerKind::ProtocolInstall) continue;
    Runs &r = runs[{d.EventId, int(d.Trigger)}];
    if (r.First == nullptr) r.First = &d;
    ++r.Count;
  }
  for (const auto &[key, r] : runs) {
    if (r.Count < 2) continue;
    const char *known = KnownGuidName(r.First->TriggerGuid);
    // A GUID without a known name is printed in its written form, so the warning still says what
    // was signalled.
    const std::string on = known != nullptr ? known : GuidToString(r.First->TriggerGuid);
    warnings.push_back(boot.SymbolName(r.First->Notify) + " ran again: " + std::to_string(r.Count) +
                       " runs on " +
                       (r.First->Trigger == TriggerKind::EventGroup ? "signals of " + on
                                                                    : "installations of " + on) +
                       " (its event stayed open after its work)");
  }
}

std::string ReadyToBootSummary(const json &j) {
  const json &r = j["ready_to_boot"];
  // This return also protects the access to the first signal below. The number given for that
  // signal counts runs, while RAN AGAIN counts distinct handler names.
  if (r["signals"].empty()) return "Ready to Boot: not signalled";
  std::string line = "Ready to Boot: " + std::to_string(r["signals"].size()) +
                     " signal(s), the first ran " + std::to_string(r["signals"][0]["ran"].size()) +
                     " handler(s)";
  if (!r["ran_again"].empty()) line += "; " + std::to_string(r["ran_again"].size()) + " RAN AGAIN";
  return line;
}

std::string BootServicesEndSummary(const json &j) {
  const json &end = j["boot_services_end"];
  if (end.is_null()) return "ExitBootServices: not reached";
  return "ExitBootServices: reclaimed " + std::to_string(end["reclaimed_pool_blocks"].size()) +
         " pool block(s), " + std::to_string(end["reclaimed_pages"].size()) + " page allocation(s)";
}

// A conversion firmware refused for a pointer that is not null, one asked for no address or
// for an address that holds no pointer the driver owns. (A null pointer the driver keeps,
// refused because it lacks EFI_OPTIONAL_PTR, is a line of the section alone.)
void ConversionsWarn(const BootResult &boot, std::vector<std::string> &warnings) {
  // A call gives at most one warning, and the address is judged first: a null address or one that
  // holds no driver pointer is reported whatever the verdict was. Otherwise a refusal with old
  // value 0x1000 is reported and one with old value 0 is not.
  for (const PointerConversion &c : boot.PointerConversions) {
    const std::string call =
        "ConvertPointer(" + report::Hex(c.DebugDisposition, report::kHexAddress) + ", " +
        (c.Address != nullptr ? boot.SymbolName(c.Address) : "null") + ") in " + c.Phase + " by " +
        (c.Handler != nullptr ? boot.SymbolName(c.Handler) : "no handler");
    if (c.Address == nullptr || !c.AtDriverPointer)
      warnings.push_back(call + ": the address holds no pointer the driver owns (" +
                         ConversionVerdictText(c.Verdict) + ")");
    else if (!ConversionAllowed(c.Verdict) && c.OldValue != 0)
      warnings.push_back(call + " for pointer " + report::Hex(c.OldValue, report::kHexAddress) +
                         ": " + ConversionVerdictText(c.Verdict));
  }
}

std::string ConversionsSummary(const json &j) {
  size_t refused = 0;
  // Adds 1 for each call that was not allowed, so three calls of which one was refused give 3
  // asked, 1 refused. Refused null pointers count here although ConversionsWarn passes over them,
  // so this number can differ from the number of warnings.
  for (const auto &c : j["pointer_conversions"]) refused += !c["allowed"].get<bool>();
  return "pointer conversions: " + std::to_string(j["pointer_conversions"].size()) + " asked, " +
         std::to_string(refused) + " refused";
}

std::string PoolSummary(const json &j) {
  const json &pool = j["pool"];
  std::string line = "pool: " + std::to_string(pool["allocations"].get<uint64_t>()) +
                     " allocation(s), " + std::to_string(pool["frees"].get<uint64_t>()) +
                     " free(s)";
  // Decided by the list of captured calls, not by the pool's counter, because the rest of the line
  // is built from that list, joined with semicolons.
  if (pool["injected_failure_calls"].empty()) return line + ", no injected failure";
  line += "; INJECTED FAILURE: ";
  for (size_t i = 0; i < pool["injected_failure_calls"].size(); ++i)
    line += (i ? "; " : "") + InjectedFailureText(pool["injected_failure_calls"][i]);
  return line;
}

}  // namespace

// The initializer gives, in order, the unit's name, the scenario keys it reads, the parser for
// them, the maker of its model and its report sections; a section is a title, its JSON and text
// functions, then an optional summary and warning function. The warnings model sits in this unit,
// and collecting before the others attach works only while this model attaches first.
const ModelUnit &DriverEntryUnit() {
  static const ModelUnit unit{"driver_entry",
                              {},
                              nullptr,
                              MakeModel<ScenarioWarningsModel>,
                              {{"driver entry", EntryJson, EntryText}}};
  return unit;
}

// No model is needed: registrations and dispatches are already in the BootResult that the section
// functions receive.
const ModelUnit &EventsUnit() {
  static const ModelUnit unit{
      "events",
      {},
      nullptr,
      nullptr,
      {{"handlers", HandlersJson, HandlersText, HandlersSummary, HandlersWarn}}};
  return unit;
}

// The key pair must name the same scenario entry that ReadyToBootParse looks up, so change the two
// together.
const ModelUnit &ReadyToBootUnit() {
  static const ModelUnit unit{
      "ready_to_boot",
      {{"firmware", "ready_to_boot_signals"}},
      ReadyToBootParse,
      nullptr,
      {{"ready to boot", ReadyToBootJson, ReadyToBootText, ReadyToBootSummary}}};
  return unit;
}

// The hand-over to the OS: what ExitBootServices reclaimed, and what ConvertPointer was asked.
const ModelUnit &PointerConversionsUnit() {
  static const ModelUnit unit{
      "pointer_conversions",
      {},
      nullptr,
      nullptr,
      {{"end of boot services", BootServicesEndJson, BootServicesEndText, BootServicesEndSummary},
       {"pointer conversions", ConversionsJson, ConversionsText, ConversionsSummary,
        ConversionsWarn}}};
  return unit;
}

// The model is more than a leak check here: its Capture stores the failure log that PoolJson
// reads.
const ModelUnit &PoolUnit() {
  static const ModelUnit unit{"pool",
                              {},
                              nullptr,
                              MakeModel<PoolModel>,
                              {{"pool and pages", PoolJson, PoolText, PoolSummary}}};
  return unit;
}

// What firmware refused and what it punished.
const ModelUnit &DriverFaultsUnit() {
  // The refused calls have no summary line; the null holds that place so that RefusedWarn lands in
  // the warning slot. RefusedCallModel fills the log which that section and its warnings read,
  // while the faults come straight from the result.
  static const ModelUnit unit{"faults",
                              {},
                              nullptr,
                              MakeModel<RefusedCallModel>,
                              {{"refused calls", RefusedJson, RefusedText, nullptr, RefusedWarn},
                               {"driver faults", FaultsJson, FaultsText}}};
  return unit;
}

}  // namespace sim
