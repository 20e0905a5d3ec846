#include "sim/report/boot_report.h"

#include <cstdio>
#include <sstream>

#include "driver/core/entry.h"
#include "driver/core/identifiers.h"
#include "sim/report/hex.h"
#include "sim/report/mtrr_report.h"
#include "sim/report/names.h"
#include "sim/scenario/scenario.h"

namespace sim::report {

using nlohmann::json;

namespace {

std::string Ms(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", double(ns) / 1e6);
  return text;
}

std::string HexBytes(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);
    s += b;
  }
  return s;
}

json Handlers(const BootResult &boot) {
  json registered = json::array(), ran = json::array();
  for (const auto &r : boot.Registrations) {
    json j = {{"order", r.Order},
              {"kind", RegistrationKindName(r.Kind)},
              {"handler", boot.SymbolName(r.Notify)},
              {"tpl", TplName(r.Tpl)},
              {"phase", r.Phase},
              {"status", StatusName(r.Status)}};
    if (r.HasGuid) j["on"] = GuidName(r.Guid);
    registered.push_back(j);
  }
  for (const auto &d : boot.Dispatches) {
    json j = {{"order", d.Order},
              {"handler", boot.SymbolName(d.Notify)},
              {"tpl", TplName(d.Tpl)},
              {"trigger", TriggerKindName(d.Trigger)},
              {"phase", d.Phase},
              {"time_ns", d.TimeNs}};
    if (d.Trigger == TriggerKind::EventGroup || d.Trigger == TriggerKind::ProtocolInstall)
      j["on"] = GuidName(d.TriggerGuid);
    ran.push_back(j);
  }
  return {{"registered", registered}, {"ran", ran}};
}

json Pmc(const BootResult &boot) {
  const auto &p = boot.Pmc;
  json j = {{"shared_data_area", p.SharedDataArea},
            {"mailbox_commands", p.MailboxCommands},
            {"failed_commands", p.FailedCommands},
            {"published", p.Published},
            {"published_address", Hex(p.PublishedAddress, 8)}};
  if (p.PageAddress) j["page"] = Hex(*p.PageAddress, 8);
  json values = json::array();
  for (size_t k = 0; k < p.Values.size(); ++k)
    values.push_back({{"k", k}, {"offset", Hex(PmcCaptureOffset(k), 4)}, {"value", Hex(p.Values[k], 8)}});
  j["values"] = values;
  return j;
}

json Variables(const BootResult &boot) {
  json writes = json::array();
  for (const auto &w : boot.VariableWrites)
    writes.push_back({{"name", Utf16ToUtf8(w.Name)},
                      {"guid", GuidName(w.Guid)},
                      {"attributes", Hex(w.Attributes, 2)},
                      {"size", w.Size},
                      {"delete", w.Delete},
                      {"status", StatusName(w.Status)},
                      {"phase", w.Phase}});
  return writes;
}

json Gcd(const BootResult &boot) {
  json changes = json::array();
  for (const auto &c : boot.GcdChanges)
    changes.push_back({{"base", Hex(c.Base, 8)},
                       {"length", Hex(c.Length)},
                       {"old_attributes", Hex(c.OldAttributes, 16)},
                       {"new_attributes", Hex(c.NewAttributes, 16)},
                       {"runtime", (c.NewAttributes & EFI_MEMORY_RUNTIME) != 0},
                       {"status", StatusName(c.Status)},
                       {"phase", c.Phase}});
  return changes;
}

json BootScript(const BootResult &boot) {
  json entries = json::array();
  for (const auto &e : boot.BootScript) {
    json j = {{"opcode", BootScriptOpcodeName(e.OpCode)}, {"phase", e.Phase}, {"status", StatusName(e.Status)}};
    if (e.Decoded) {
      j["width_bytes"] = BootScriptWidthBytes(e.Width);
      j["address"] = Hex(e.Address, 4);
      j["count"] = e.Count;
      j["data"] = HexBytes(e.Data);
    }
    entries.push_back(j);
  }
  return entries;
}

json Smbios(const BootResult &boot) {
  json records = json::array();
  for (const auto &r : boot.SmbiosRecords) {
    json strings = json::array();
    for (unsigned n = 1; n <= 16; ++n) {
      std::string s = r.String(n);
      if (s.empty()) break;
      strings.push_back(s);
    }
    records.push_back({{"handle", Hex(r.Handle, 4)},
                       {"type", r.Type()},
                       {"length", r.Length()},
                       {"strings", strings},
                       {"bytes", HexBytes(r.Bytes)}});
  }
  return records;
}

json Pool(const BootResult &boot) {
  json phases = json::array();
  for (const auto &p : boot.Phases) {
    json blocks = json::array(), pages = json::array();
    for (const auto &b : p.HeldBlocks)
      blocks.push_back({{"serial", b.Serial}, {"size", b.Size}, {"allocated_in", b.Phase}});
    for (const auto &pg : p.HeldPages)
      pages.push_back({{"address", Hex(pg.Address, 8)}, {"pages", pg.Pages}, {"allocated_in", pg.Phase},
                       {"type", pg.Type == EfiACPIMemoryNVS ? "EfiACPIMemoryNVS" : std::to_string(pg.Type)}});
    phases.push_back({{"phase", p.Phase}, {"pool_blocks_held", blocks}, {"pages_held", pages}});
  }
  return {{"allocations", boot.Pool.Allocations},
          {"frees", boot.Pool.Frees},
          {"injected_failures", boot.Pool.InjectedFailures},
          {"invalid_frees", boot.Pool.InvalidFrees},
          {"after_each_phase", phases}};
}

}  // namespace

json BootReportJson(const BootResult &boot) {
  json j;
  j["scenario"] = boot.Scenario;
  j["boot"] = boot.BootNumber;
  j["passed"] = boot.Passed();
  j["entry"] = {{"returned", boot.EntryReturned}, {"status", StatusName(boot.EntryStatus)}};
  j["ended_in_phase"] = boot.EndedInPhase;
  if (boot.Reset)
    j["reset"] = {{"type", boot.Reset->Type == EfiResetShutdown ? "EfiResetShutdown" : std::to_string(boot.Reset->Type)},
                  {"phase", boot.Reset->Phase}};
  json post = json::array();
  for (const auto &c : boot.PostCodes) post.push_back({{"code", Hex(c.Value, 2)}, {"time_ns", c.TimeNs}});
  j["post_codes"] = post;
  const auto &s = boot.Settle;
  j["settle_wait"] = {{"waited", s.Waited},
                      {"timer_reads", s.TimerReads},
                      {"first_tick", Hex(s.FirstTick, 6)},
                      {"last_tick", Hex(s.LastTick, 6)},
                      {"elapsed_ticks", s.ElapsedTicks},
                      {"interrupts_masked_throughout", s.InterruptsMaskedThroughout},
                      {"interrupts_enabled_before", s.InterruptsEnabledBefore},
                      {"interrupts_enabled_after", s.InterruptsEnabledAfter}};
  j["handlers"] = Handlers(boot);
  j["pmc_capture"] = Pmc(boot);
  j["variables_written"] = Variables(boot);
  j["gcd_changes"] = Gcd(boot);
  j["boot_script"] = BootScript(boot);
  j["smbios_records"] = Smbios(boot);
  json codes = json::array();
  for (const auto &c : boot.StatusCodes)
    codes.push_back({{"type", Hex(c.Type, 8)}, {"value", Hex(c.Value, 8)}, {"listeners", c.Listeners}, {"phase", c.Phase}});
  j["status_codes"] = codes;
  json conversions = json::array();
  for (const auto &c : boot.PointerConversions)
    conversions.push_back({{"old", Hex(c.OldValue)}, {"new", Hex(c.NewValue)}, {"phase", c.Phase}});
  j["pointer_conversions"] = conversions;
  j["mtrrs"] = MtrrReportJson(boot.MtrrsBeforeReadyToBoot, boot.MtrrsAfterReadyToBoot,
                              OracleMapViews());
  j["pool"] = Pool(boot);
  j["unknown_pcd_reads"] = boot.UnknownPcdReads;
  j["faults"] = boot.Faults;
  return j;
}

json BootReportJson(const std::vector<BootResult> &boots) {
  json all = json::array();
  for (const auto &b : boots) all.push_back(BootReportJson(b));
  return {{"boots", all}};
}

namespace {

std::string S(const json &v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

void Section(std::ostringstream &out, const char *title) {
  out << "\n" << title << "\n" << std::string(std::char_traits<char>::length(title), '-') << "\n";
}

void RenderBoot(std::ostringstream &out, const json &j, size_t boots) {
  out << "=== platinit boot report: scenario \"" << S(j["scenario"]) << "\", boot " << j["boot"].get<unsigned>()
      << " of " << boots << " ===\n";

  Section(out, "Driver entry");
  if (j["entry"]["returned"].get<bool>())
    out << "  PlatformDriverEntry returned " << S(j["entry"]["status"]) << "\n";
  else
    out << "  PlatformDriverEntry did not return\n";
  if (j.contains("reset"))
    out << "  the boot ended with ResetSystem(" << S(j["reset"]["type"]) << ") during " << S(j["reset"]["phase"]) << "\n";
  out << "  last phase run: " << S(j["ended_in_phase"]) << "\n";

  Section(out, "POST codes (port 0x80)");
  if (j["post_codes"].empty()) out << "  none\n";
  for (const auto &c : j["post_codes"]) out << "  " << S(c["code"]) << " at " << Ms(c["time_ns"].get<uint64_t>()) << "\n";

  Section(out, "Settle wait");
  const json &s = j["settle_wait"];
  if (!s["waited"].get<bool>()) {
    out << "  no wait (the PM timer was not read before the first POST code)\n";
  } else {
    out << "  PM timer read " << s["timer_reads"].get<uint64_t>() << " times, from " << S(s["first_tick"]) << " to "
        << S(s["last_tick"]) << ": " << s["elapsed_ticks"].get<uint32_t>() << " ticks ("
        << (s["elapsed_ticks"].get<uint32_t>() > kSettleWaitTicks ? "more than" : "NOT more than") << " "
        << kSettleWaitTicks << ")\n";
    out << "  interrupts masked during the wait: " << (s["interrupts_masked_throughout"].get<bool>() ? "yes" : "NO") << "\n";
  }
  out << "  interrupt flag before entry: " << (s["interrupts_enabled_before"].get<bool>() ? "set" : "clear")
      << ", after: " << (s["interrupts_enabled_after"].get<bool>() ? "set" : "clear")
      << (s["interrupts_enabled_before"] == s["interrupts_enabled_after"] ? " (restored)" : " (NOT restored)") << "\n";

  Section(out, "Handlers registered");
  for (const auto &r : j["handlers"]["registered"]) {
    out << "  " << S(r["phase"]) << ": " << S(r["kind"]) << " " << S(r["handler"]) << " at " << S(r["tpl"]);
    if (r.contains("on")) out << " on " << S(r["on"]);
    if (S(r["status"]) != "EFI_SUCCESS") out << " -> " << S(r["status"]);
    out << "\n";
  }
  Section(out, "Handlers run");
  if (j["handlers"]["ran"].empty()) out << "  none\n";
  for (const auto &d : j["handlers"]["ran"]) {
    out << "  " << S(d["phase"]) << ": " << S(d["handler"]) << " at " << S(d["tpl"]) << " (" << S(d["trigger"]);
    if (d.contains("on")) out << " " << S(d["on"]);
    out << ")\n";
  }

  Section(out, "PMC capture");
  const json &p = j["pmc_capture"];
  if (!p["shared_data_area"].get<bool>()) {
    out << "  no SharedDataAreaProtocol: no capture\n";
  } else if (!p.contains("page")) {
    out << "  no ACPI NVS page was allocated: no capture\n";
  } else {
    out << "  ACPI NVS page at " << S(p["page"]) << "; " << p["mailbox_commands"].get<size_t>() << " mailbox commands, "
        << p["failed_commands"].get<size_t>() << " failed\n";
    const auto &values = p["values"];
    for (size_t row = 0; row < values.size(); row += 6) {
      out << "  " << S(values[row]["offset"]) << ":";
      for (size_t k = row; k < row + 6 && k < values.size(); ++k) out << " " << S(values[k]["value"]);
      out << "\n";
    }
    out << "  address at byte offset " << kPmcCaptureAddressOffset << " of the shared data area: "
        << S(p["published_address"]) << (p["published"].get<bool>() ? " (published)" : " (not published)") << "\n";
  }

  Section(out, "Variables written");
  if (j["variables_written"].empty()) out << "  none\n";
  for (const auto &w : j["variables_written"])
    out << "  " << S(w["phase"]) << ": " << (w["delete"].get<bool>() ? "deleted " : "wrote ") << "\"" << S(w["name"])
        << "\" (" << S(w["guid"]) << "), " << w["size"].get<size_t>() << " bytes, attributes " << S(w["attributes"])
        << " -> " << S(w["status"]) << "\n";

  Section(out, "GCD memory attribute changes");
  if (j["gcd_changes"].empty()) out << "  none\n";
  for (const auto &c : j["gcd_changes"])
    out << "  " << S(c["phase"]) << ": " << S(c["base"]) << " length " << S(c["length"]) << " attributes "
        << S(c["old_attributes"]) << " -> " << S(c["new_attributes"])
        << (c["runtime"].get<bool>() ? " (EFI_MEMORY_RUNTIME)" : "") << " -> " << S(c["status"]) << "\n";

  Section(out, "S3 boot script");
  if (j["boot_script"].empty())
    out << "  nothing recorded (the End-of-DXE hooks are not built yet)\n";
  for (const auto &e : j["boot_script"]) {
    out << "  " << S(e["phase"]) << ": " << S(e["opcode"]);
    if (e.contains("address"))
      out << " width " << e["width_bytes"].get<unsigned>() << " address " << S(e["address"]) << " count "
          << e["count"].get<uint64_t>() << " data " << S(e["data"]);
    out << "\n";
  }

  Section(out, "SMBIOS records");
  out << "  (records passed through from HOBs; cache, processor and firmware-version records "
         "are not built yet)\n";
  if (j["smbios_records"].empty()) out << "  none\n";
  for (const auto &r : j["smbios_records"]) {
    out << "  handle " << S(r["handle"]) << ", type " << r["type"].get<unsigned>() << ", length "
        << r["length"].get<unsigned>();
    for (const auto &str : r["strings"]) out << ", \"" << S(str) << "\"";
    out << "\n";
  }

  Section(out, "Status codes reported");
  for (const auto &c : j["status_codes"])
    out << "  " << S(c["phase"]) << ": type " << S(c["type"]) << " value " << S(c["value"]) << ", "
        << c["listeners"].get<size_t>() << " listener(s)\n";

  Section(out, "Memory type range registers");
  out << MtrrReportText(j["mtrrs"]);

  Section(out, "Telemetry");
  out << "  no \"PTDT\" table, hardware-error record or boot-health update (subsystem not built yet)\n";

  Section(out, "Pool and pages held after each phase");
  out << "  " << j["pool"]["allocations"].get<uint64_t>() << " allocations, " << j["pool"]["frees"].get<uint64_t>()
      << " frees, " << j["pool"]["injected_failures"].get<uint64_t>() << " injected failures\n";
  for (const auto &ph : j["pool"]["after_each_phase"]) {
    out << "  " << S(ph["phase"]) << ": " << ph["pool_blocks_held"].size() << " pool block(s)";
    for (const auto &b : ph["pool_blocks_held"])
      out << " [#" << b["serial"].get<uint64_t>() << ", " << b["size"].get<size_t>() << " bytes, from "
          << S(b["allocated_in"]) << "]";
    out << "; " << ph["pages_held"].size() << " page allocation(s)";
    for (const auto &pg : ph["pages_held"]) out << " [" << S(pg["address"]) << " " << S(pg["type"]) << "]";
    out << "\n";
  }

  if (!j["unknown_pcd_reads"].empty()) {
    Section(out, "Platform-configuration reads of unknown tokens");
    for (const auto &r : j["unknown_pcd_reads"]) out << "  " << S(r) << "\n";
  }
  Section(out, "Driver faults");
  if (j["faults"].empty()) out << "  none\n";
  for (const auto &f : j["faults"]) out << "  FAULT: " << S(f) << "\n";
  out << "\n";
}

}  // namespace

std::string BootReportText(const std::vector<BootResult> &boots) {
  std::ostringstream out;
  for (const auto &b : boots) RenderBoot(out, BootReportJson(b), boots.size());
  return out.str();
}

}  // namespace sim::report
