#include "sim/protocols/gop_version.h"

#include <cstring>

#include "sim/firmware/guid_text.h"
#include "sim/firmware/known_guids.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/scenario_names.h"
#include "uefi/status_names.h"

namespace sim {

namespace {

using nlohmann::json;

EFIAPI EFI_STATUS GopGetVersion(GOP_VERSION_PROTOCOL *self, const CHAR8 *language,
                                CHAR16 **version) {
  return LiveModel<GopVersionModel>("GopVersionProtocol.GetVersion")
      .GetVersion(self, language, version);
}

// The first member is not one the driver calls: reaching it is a fault of the driver.
EFIAPI EFI_STATUS GopFirstMember() {
  LiveModel<GopVersionModel>("GopVersionProtocol first member");
  if (Firmware *fw = Firmware::Current())
    fw->Owner().Fault("GopVersionProtocol: the driver called the first member");
  return EFI_UNSUPPORTED;
}

}  // namespace

GopVersionModel::GopVersionModel(Firmware &firmware) : firmware_(firmware) {
  interface_.FirstMember = reinterpret_cast<void *>(&GopFirstMember);
  interface_.GetVersion = GopGetVersion;
}

void GopVersionModel::PhaseBegins(BootContext &ctx, const BootPhase &phase) {
  const GopVersionSpec &spec = ctx.scenario.ModelSpec<GopVersionSpec>();
  if (InstallsNow(spec.again, phase) && log_.Installed)
    InstallScheduled(ctx, KnownGuidOf("GopVersionProtocol"), &interface_, log_.Again);
  if (!InstallsNow(spec.when, phase)) return;
  text_ = spec.text;
  status_ = spec.status;
  InstallScheduled(ctx, KnownGuidOf("GopVersionProtocol"), &interface_, log_);
}

void GopVersionModel::Capture(BootContext &ctx) {
  const GopVersionSpec &spec = ctx.scenario.ModelSpec<GopVersionSpec>();
  log_.When = spec.when;
  log_.Again.When = spec.again;
  log_.Text = spec.text;
  ctx.result.Logs.Put(log_);
}

EFI_STATUS GopVersionModel::GetVersion(GOP_VERSION_PROTOCOL *self, const CHAR8 *language,
                                       CHAR16 **version) {
  GopVersionCall call;
  firmware_.Stamp(call);
  auto done = [&](EFI_STATUS status) {
    call.Status = status;
    log_.Calls.push_back(call);
    return status;
  };
  if (self != &interface_ || language == nullptr || version == nullptr)
    return done(EFI_INVALID_PARAMETER);
  call.Language.assign(language, strnlen(language, 16));
  if (EFI_ERROR(status_)) return done(status_);
  *version = text_.data();
  return done(EFI_SUCCESS);
}

namespace {

void ParseGopVersion(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("gop_version")) return;
  Field f = root["firmware"]["gop_version"];
  GopVersionSpec &spec = s.ModelSpec<GopVersionSpec>();
  spec = {};
  if (f.Off()) return;
  f.OnlyKeys({"when", "text", "status", "again", "comment"});
  spec.when = ParseWhen(f);
  spec.again = ParseAgain(f, *spec.when);
  if (f.Has("text") == f.Has("status")) f.Fail("needs one of \"text\" and \"status\"");
  if (f.Has("status")) {
    spec.status = ParseErrorStatus(f["status"]);
    return;
  }
  const std::string text = f["text"].String();
  if (text.size() > GopVersionModel::kMaxTextLength)
    f["text"].Fail("at most " + std::to_string(GopVersionModel::kMaxTextLength) + " characters");
  for (char c : text)
    if (c == 0 || static_cast<unsigned char>(c) >= 0x80)
      f["text"].Fail("must be ASCII (the protocol answers in UCS-2)");
  spec.text = Utf8ToUtf16(text);
}

void GopVersionJson(const BootResult &boot, json &report) {
  const GopVersionLog &log = boot.Log<GopVersionLog>();
  json j = ScheduledJson(log, log.Again);
  j["text"] = Utf16ToUtf8(log.Text);
  json calls = json::array();
  for (const GopVersionCall &c : log.Calls)
    calls.push_back(
        {{"phase", c.Phase}, {"language", c.Language}, {"status", report::StatusName(c.Status)}});
  j["calls"] = calls;
  report["gop_version"] = j;
}

void GopVersionText(std::ostream &out, const json &j) {
  using report::S;
  const json &g = j["gop_version"];
  report::Title(out, "Graphics version protocol");
  out << "  GopVersionProtocol " << ScheduledText(g);
  if (g["installed"].get<bool>()) out << "; text \"" << S(g["text"]) << "\"";
  out << "\n";
  for (const json &c : g["calls"])
    out << "  " << S(c["phase"]) << ": GetVersion(\"" << S(c["language"])
        << "\") = " << S(c["status"]) << "\n";
}

}  // namespace

const ModelUnit &GopVersionUnit() {
  static const ModelUnit unit{"gop_version",
                              {{"firmware", "gop_version"}},
                              ParseGopVersion,
                              MakeModelOnFirmware<GopVersionModel>,
                              {{"Graphics version protocol", GopVersionJson, GopVersionText}}};
  return unit;
}

}  // namespace sim
