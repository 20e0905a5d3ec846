/*
 * Models a status code router: callbacks register through C entry points, and each reported code
 * goes to the listeners active at that moment. The entry points get no object, so they find the
 * running model through LiveModel and forward to it. Register, Unregister and ReportStatusCode
 * share listeners_, which a callback may change in the middle of a report; serial numbers and the
 * reporting_ count keep that walk valid. Capture copies the collected reports into the boot
 * result, from which the JSON and then the text are made.
 */
#include "sim/firmware/rsc_handler.h"

#include "sim/firmware/firmware_internal.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

EFIAPI EFI_STATUS RscRegister(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  return LiveModel<RscHandlerModel>("EFI_RSC_HANDLER_PROTOCOL.Register").Register(callback, tpl);
}

EFIAPI EFI_STATUS RscUnregister(EFI_RSC_HANDLER_CALLBACK callback) {
  return LiveModel<RscHandlerModel>("EFI_RSC_HANDLER_PROTOCOL.Unregister").Unregister(callback);
}

// The listener is EFIAPI; a System V frame of its own keeps the callers' cleanups safe when
// it ends in a PlatformReset (see CallImageEntry).
[[gnu::noinline]] void CallListener(EFI_RSC_HANDLER_CALLBACK callback, EFI_STATUS_CODE_TYPE type,
                                    EFI_STATUS_CODE_VALUE value, uint32_t instance,
                                    EFI_GUID *callerId, EFI_STATUS_CODE_DATA *data) {
  callback(type, value, instance, callerId, data);
}

}  // namespace

RscHandlerModel::RscHandlerModel(Firmware &firmware) : firmware_(firmware) {
  interface_.Register = RscRegister;
  interface_.Unregister = RscUnregister;
}

// Only an active entry counts as a duplicate, so a callback removed during a report can register
// again before its old entry is erased, and it gets a new serial. Rejected calls are logged too,
// with their status.
EFI_STATUS RscHandlerModel::Register(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  RegistrationRecord record;
  record.Kind = RegistrationKind::StatusCodeListener;
  record.Notify = reinterpret_cast<const void *>(callback);
  record.Tpl = tpl;
  EFI_STATUS status = EFI_SUCCESS;
  if (callback == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    for (const auto &listener : listeners_)
      if (listener.Active && listener.Callback == callback) status = EFI_ALREADY_STARTED;
  }
  if (status == EFI_SUCCESS)
    listeners_.push_back(StatusCodeListener{callback, tpl, ++serial_, true});
  record.Status = status;
  firmware_.LogRegistration(record);
  return status;
}

EFI_STATUS RscHandlerModel::Unregister(EFI_RSC_HANDLER_CALLBACK callback) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (!it->Active || it->Callback != callback) continue;
    // During a report the entry only goes inactive, so the running loop stays valid.
    if (reporting_ > 0)
      it->Active = false;
    else
      listeners_.erase(it);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

std::vector<StatusCodeListener> RscHandlerModel::Listeners() const {
  std::vector<StatusCodeListener> active;
  for (const auto &listener : listeners_)
    if (listener.Active) active.push_back(listener);
  return active;
}

size_t RscHandlerModel::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                         uint32_t instance, EFI_GUID *callerId,
                                         EFI_STATUS_CODE_DATA *data) {
  StatusCodeReport report;
  firmware_.Stamp(report);
  report.Type = type;
  report.Value = value;
  report.Instance = instance;
  // A position is kept, not a reference: a listener may report another code, and the push_back of
  // that nested call can move the elements of reports_.
  size_t index = reports_.size();
  reports_.push_back(report);

  // Listeners registered during the report wait for the next one.
  std::vector<uint64_t> serials;
  for (const auto &listener : listeners_)
    if (listener.Active) serials.push_back(listener.Serial);

  // Counts nested reports and erases the entries Unregister only marked once the outermost one
  // ends. If a listener reports a second code, the count goes 1, 2, 1, 0 and the erase waits for
  // 0, so the outer walk loses no element under it. Being a destructor, it also runs when a
  // listener is left by unwinding.
  struct Reporting {
    RscHandlerModel &model;
    Reporting(RscHandlerModel &m) : model(m) { ++model.reporting_; }
    ~Reporting() {
      if (--model.reporting_ == 0)
        std::erase_if(model.listeners_, [](const StatusCodeListener &l) { return !l.Active; });
    }
  } reporting(*this);

  size_t called = 0;
  for (uint64_t serial : serials) {
    EFI_RSC_HANDLER_CALLBACK callback = nullptr;
    EFI_TPL tpl = 0;
    // Each serial is looked up afresh, since an earlier callback may have changed listeners_.
    // Callback and priority level are copied out because a reference into the vector could dangle
    // once the listener runs.
    for (const auto &listener : listeners_)
      if (listener.Serial == serial && listener.Active) {
        callback = listener.Callback;
        tpl = listener.Tpl;
      }
    // An earlier listener unregistered this one during the same report, so it is neither called
    // nor counted.
    if (callback == nullptr) continue;
    ++called;
    // Stored before the call, so the log counts this listener even if control does not come back
    // here.
    reports_[index].Listeners = called;
    firmware_.RunListener(reinterpret_cast<const void *>(callback), tpl, TriggerKind::StatusCode,
                          [&] { CallListener(callback, type, value, instance, callerId, data); });
  }
  return called;
}

void RscHandlerModel::Attach(BootContext &ctx) {
  if (ctx.scenario.ModelSpec<RscHandlerSpec>().present) ctx.firmware.InstallProtocol(Guid(), Interface());
}

void RscHandlerModel::Capture(BootContext &ctx) { ctx.result.Logs.Put(StatusCodeLog{reports_}); }

namespace {

using nlohmann::json;

void ParseRsc(const Field &root, Scenario &s) {
  if (root.Has("firmware") && root["firmware"].Has("status_code_handler"))
    s.ModelSpec<RscHandlerSpec>().present = root["firmware"]["status_code_handler"].Bool();
}

void StatusCodesJson(const BootResult &boot, json &report) {
  json codes = json::array();
  for (const auto &c : boot.Log<StatusCodeLog>().Reports)
    codes.push_back({{"type", report::Hex(c.Type, 8)},
                     {"value", report::Hex(c.Value, 8)},
                     {"listeners", c.Listeners},
                     {"phase", c.Phase}});
  report["status_codes"] = codes;
}

// Works from the JSON that StatusCodesJson built, so a key renamed there must be renamed here as
// well.
void StatusCodesText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "Status codes reported");
  for (const auto &c : j["status_codes"])
    out << "  " << S(c["phase"]) << ": type " << S(c["type"]) << " value " << S(c["value"]) << ", "
        << c["listeners"].get<size_t>() << " listener(s)\n";
}

}  // namespace

const ModelUnit &RscHandlerUnit() {
  static const ModelUnit unit{
      "status_code_router", {{"firmware", "status_code_handler"}}, ParseRsc,
      MakeModelOnFirmware<RscHandlerModel>,
      {{"status codes", StatusCodesJson, StatusCodesText}}};
  return unit;
}

}  // namespace sim
