// What the two End-of-DXE handlers did, in one line of the verdict: the boot-script entries
// and their replay on resume (from the S3 save-state model), the measurement of "DMA
// Protection Disabled" and through which TPM protocol (from the two TPM models). A report-only
// unit: its JSON gathers the facts, the verdict line is said from them.
#include <algorithm>

#include "sim/protocols/s3_save_state.h"
#include "sim/protocols/tcg.h"
#include "sim/protocols/tcg2.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/model.h"

namespace sim {

namespace {

using nlohmann::json;

bool Registered(const BootResult &boot, const std::string &handler) {
  return std::any_of(
      boot.Registrations.begin(), boot.Registrations.end(),
      [&](const RegistrationRecord &r) { return boot.SymbolName(r.Notify) == handler; });
}

bool Ran(const BootResult &boot, const std::string &handler) {
  return std::any_of(boot.Dispatches.begin(), boot.Dispatches.end(),
                     [&](const DispatchRecord &d) { return boot.SymbolName(d.Notify) == handler; });
}

// An accepted entry as "port 0x1830 <- 0x00000003 (32 bits)", or its opcode.
std::string EntryText(const BootScriptEntry &e) {
  const unsigned bytes = BootScriptWidthBytes(e.Width);
  if (e.OpCode != EFI_BOOT_SCRIPT_IO_WRITE_OPCODE || e.Count != 1 || e.Data.size() != bytes)
    return BootScriptOpcodeName(e.OpCode);
  uint64_t value = 0;
  for (unsigned i = bytes; i-- > 0;) value = (value << 8) | e.Data[i];
  return "port " + report::Hex(e.Address, report::kHexDigits16) + " <- " +
         report::Hex(value, int(2 * bytes)) + " (" + std::to_string(8 * bytes) + " bits)";
}

json BootScriptFacts(const BootResult &boot) {
  const BootScriptLog &log = boot.Log<BootScriptLog>();
  const S3ResumeLog &resume = boot.Log<S3ResumeLog>();
  json entries = json::array();
  size_t refused = 0;
  for (const BootScriptEntry &e : log.Entries) {
    if (EFI_ERROR(e.Status))
      ++refused;
    else
      entries.push_back(EntryText(e));
  }
  size_t notWritten = 0;
  for (const ResumeStep &s : resume.Steps) notWritten += !s.Refused.empty();
  return {{"handler_ran", Ran(boot, "EndOfDxeBootScript")},
          {"protocol", log.Present},
          {"entries", entries},
          {"refused", refused},
          {"resume", !resume.Requested ? "not asked"
                     : !resume.Ran     ? "not reached"
                     : notWritten == 0 ? "replayed"
                                       : "replayed, " + std::to_string(notWritten) +
                                             " write(s) refused by the machine"}};
}

// The driver's HashLogExtendEvent calls, in order, as "EFI_TCG2_PROTOCOL: EFI_SUCCESS".
json TpmFacts(const BootResult &boot) {
  const Tcg2Log &tcg2 = boot.Log<Tcg2Log>();
  const TcgLog &tcg = boot.Log<TcgLog>();
  json calls = json::array();
  json measured = nullptr;
  auto note = [&](const char *protocol, EFI_STATUS status, bool logged, uint32_t pcr,
                  bool extended) {
    calls.push_back(
        {{"protocol", protocol}, {"status", report::StatusName(status)}, {"extended", extended}});
    if (!EFI_ERROR(status) && measured.is_null())
      measured = {{"protocol", protocol}, {"pcr", pcr}, {"logged", logged}};
  };
  for (const Tcg2Call &c : tcg2.Calls)
    note("EFI_TCG2_PROTOCOL", c.Status, c.Logged, c.Pcr, c.Extended);
  for (const TcgCall &c : tcg.Calls) note("EFI_TCG_PROTOCOL", c.Status, c.Logged, c.Pcr, c.Logged);
  std::string text;
  for (const auto *events : {&tcg2.Events, &tcg.Events})
    for (const tpm::LogEvent &e : *events)
      if (!e.ByFirmware && text.empty()) text.assign(e.Data.begin(), e.Data.end());
  return {{"handler_registered", Registered(boot, "LogDmaProtectionDisabled")},
          {"handler_ran", Ran(boot, "LogDmaProtectionDisabled")},
          {"tcg2_present", tcg2.Present},
          {"tcg_present", tcg.Present},
          {"calls", calls},
          {"measured", measured},
          {"event_text", text}};
}

void EndOfDxeHooksJson(const BootResult &boot, json &report) {
  report["end_of_dxe_hooks"] = {{"boot_script", BootScriptFacts(boot)}, {"tpm", TpmFacts(boot)}};
}

std::string BootScriptLine(const json &b) {
  using report::S;
  if (!b["handler_ran"].get<bool>()) return "boot script not recorded (End of DXE not reached)";
  if (!b["protocol"].get<bool>()) return "no boot script (no EFI_S3_SAVE_STATE_PROTOCOL)";
  std::string line = "boot script of " + std::to_string(b["entries"].size()) + " entr" +
                     (b["entries"].size() == 1 ? "y" : "ies");
  for (size_t i = 0; i < b["entries"].size(); ++i)
    line += (i == 0 ? ": " : ", ") + S(b["entries"][i]);
  if (b["refused"].get<size_t>() != 0)
    line += "; " + std::to_string(b["refused"].get<size_t>()) + " write(s) REFUSED";
  if (S(b["resume"]) == "replayed") line += "; replayed on resume";
  if (S(b["resume"]) == "not reached") line += "; resume not reached";
  if (S(b["resume"]).rfind("replayed, ", 0) == 0) line += "; on resume " + S(b["resume"]);
  return line;
}

std::string TpmLine(const json &t) {
  using report::S;
  if (!t["handler_registered"].get<bool>())
    return "no TPM event (DMA protection on in \"SaSetup\", or no \"SaSetup\")";
  if (!t["handler_ran"].get<bool>()) return "TPM event not measured (End of DXE not reached)";
  std::string tried;
  bool extended = false;
  for (const json &c : t["calls"]) {
    if (c["status"] == "EFI_SUCCESS") continue;
    tried += (tried.empty() ? "" : ", ") + S(c["protocol"]) + " answered " + S(c["status"]);
    if (c["extended"].get<bool>()) tried += " (extended, not logged)";
    extended = extended || c["extended"].get<bool>();
  }
  const json &m = t["measured"];
  if (!m.is_null()) {
    std::string line = "\"" + S(t["event_text"]) + "\" measured into PCR " +
                       std::to_string(m["pcr"].get<uint32_t>()) + " through " + S(m["protocol"]);
    if (!m["logged"].get<bool>()) line += " (not logged)";
    if (!tried.empty()) return line + " after " + tried;
    if (!t["tcg2_present"].get<bool>()) line += " (no EFI_TCG2_PROTOCOL)";
    return line;
  }
  if (!tried.empty())
    return std::string(extended ? "nothing logged: " : "nothing measured: ") + tried +
           (t["tcg_present"].get<bool>() ? "" : "; no EFI_TCG_PROTOCOL");
  if (!t["tcg2_present"].get<bool>() && !t["tcg_present"].get<bool>())
    return "nothing measured (no EFI_TCG2_PROTOCOL or EFI_TCG_PROTOCOL)";
  return "nothing measured (no call to the TPM)";
}

std::string EndOfDxeHooksSummary(const json &j) {
  const json &h = j["end_of_dxe_hooks"];
  return "End-of-DXE hooks: " + BootScriptLine(h["boot_script"]) + "; " + TpmLine(h["tpm"]);
}

}  // namespace

const ModelUnit &EndOfDxeHooksUnit() {
  static const ModelUnit unit{
      "end_of_dxe_hooks",
      {},
      nullptr,
      nullptr,
      {{"End-of-DXE hooks", EndOfDxeHooksJson, nullptr, EndOfDxeHooksSummary}}};
  return unit;
}

}  // namespace sim
