#include "sim/protocols/rsc_handler.h"

#include <cstring>
#include <memory>

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/guid_text.h"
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

EFIAPI EFI_STATUS ReportStatusCodeMember(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                         UINT32 instance, const EFI_GUID *callerId,
                                         EFI_STATUS_CODE_DATA *data) {
  LiveModel<RscHandlerModel>("EFI_STATUS_CODE_PROTOCOL.ReportStatusCode")
      .ReportStatusCode(type, value, instance, const_cast<EFI_GUID *>(callerId), data);
  return EFI_SUCCESS;
}

// The listener is EFIAPI; a System V frame of its own keeps the callers' cleanups safe when
// it ends in a PlatformReset (see CallImageEntry).
[[gnu::noinline]] void CallListener(EFI_RSC_HANDLER_CALLBACK callback, EFI_STATUS_CODE_TYPE type,
                                    EFI_STATUS_CODE_VALUE value, uint32_t instance,
                                    EFI_GUID *callerId, EFI_STATUS_CODE_DATA *data) {
  callback(type, value, instance, callerId, data);
}

// What a listener called later receives: its own copy of the caller ID and of the data
// (header and payload).
class ReportCopy {
 public:
  ReportCopy(const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
    if (callerId != nullptr) caller_id_ = *callerId;
    has_caller_id_ = callerId != nullptr;
    if (data != nullptr) {
      const auto *bytes = reinterpret_cast<const uint8_t *>(data);
      data_.resize(size_t(data->HeaderSize) + data->Size);
      std::memcpy(data_.data(), bytes, data_.size());
    }
  }
  EFI_GUID *CallerId() { return has_caller_id_ ? &caller_id_ : nullptr; }
  EFI_STATUS_CODE_DATA *Data() {
    return data_.empty() ? nullptr : reinterpret_cast<EFI_STATUS_CODE_DATA *>(data_.data());
  }

 private:
  EFI_GUID caller_id_{};
  bool has_caller_id_ = false;
  std::vector<uint8_t> data_;
};

}  // namespace

RscHandlerModel::RscHandlerModel(Firmware &firmware) : firmware_(firmware) {
  interface_.Register = RscRegister;
  interface_.Unregister = RscUnregister;
  report_interface_.ReportStatusCode = ReportStatusCodeMember;
  firmware_.SetStatusCodeReporter(
      [this](uint32_t type, uint32_t value) { ReportStatusCode(type, value); });
}

RscHandlerModel::~RscHandlerModel() {
  firmware_.SetStatusCodeReporter(nullptr);
}

EFI_STATUS RscHandlerModel::Register(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl) {
  RegistrationRecord record;
  record.Kind = RegistrationKind::StatusCodeListener;
  record.Notify = reinterpret_cast<const void *>(callback);
  record.Tpl = tpl;
  EFI_STATUS status = EFI_SUCCESS;
  // A listener below TPL_HIGH_LEVEL is called from an event at its TPL, so it needs a TPL an
  // event notification can have.
  const bool validTpl = tpl == TPL_CALLBACK || tpl == TPL_NOTIFY || tpl == TPL_HIGH_LEVEL;
  if (callback == nullptr || !validTpl) {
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
    firmware_.CancelQueuedListeners(reinterpret_cast<const void *>(callback));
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
  if (callerId != nullptr) report.CallerId = *callerId;
  size_t index = reports_.size();
  reports_.push_back(report);

  // Listeners registered during the report wait for the next one.
  std::vector<uint64_t> serials;
  for (const auto &listener : listeners_)
    if (listener.Active) serials.push_back(listener.Serial);

  struct Reporting {
    RscHandlerModel &model;
    Reporting(RscHandlerModel &m) : model(m) { ++model.reporting_; }
    ~Reporting() {
      if (--model.reporting_ == 0)
        std::erase_if(model.listeners_, [](const StatusCodeListener &l) { return !l.Active; });
    }
  } reporting(*this);

  size_t reached = 0;
  for (uint64_t serial : serials) {
    EFI_RSC_HANDLER_CALLBACK callback = nullptr;
    EFI_TPL tpl = 0;
    for (const auto &listener : listeners_)
      if (listener.Serial == serial && listener.Active) {
        callback = listener.Callback;
        tpl = listener.Tpl;
      }
    if (callback == nullptr) continue;
    ++reached;
    reports_[index].Listeners = reached;
    const void *name = reinterpret_cast<const void *>(callback);
    if (tpl == TPL_HIGH_LEVEL) {
      firmware_.CallListenerNow(name, TriggerKind::StatusCode, [&] {
        CallListener(callback, type, value, instance, callerId, data);
      });
      continue;
    }
    // The reporter's caller ID and data may be gone when the event runs: the call gets copies.
    auto copy = std::make_shared<ReportCopy>(callerId, data);
    firmware_.QueueListener(name, tpl, TriggerKind::StatusCode, [=] {
      CallListener(callback, type, value, instance, copy->CallerId(), copy->Data());
    });
  }
  return reached;
}

void RscHandlerModel::Attach(BootContext &ctx) {
  if (!ctx.scenario.ModelSpec<RscHandlerSpec>().present) return;
  ctx.firmware.InstallProtocol(Guid(), Interface());
  ctx.firmware.InstallProtocol(KnownGuidOf("EFI_STATUS_CODE_PROTOCOL"), ReportInterface());
}

void RscHandlerModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(StatusCodeLog{reports_});
}

namespace {

using nlohmann::json;

void ParseRsc(const Field &root, Scenario &s) {
  if (root.Has("firmware") && root["firmware"].Has("status_code_handler"))
    s.ModelSpec<RscHandlerSpec>().present = root["firmware"]["status_code_handler"].Bool();
}

// The published encodings of a code, for the report: the type's kind and an error's
// severity, the value's class and subclass, and the operations of the software class.
struct CodeName {
  uint32_t Code;
  const char *Name;
};
constexpr CodeName kKinds[] = {{1, "progress"}, {2, "error"}, {3, "debug"}};
constexpr CodeName kSeverities[] = {{0x40000000, "minor"},
                                    {0x80000000, "major"},
                                    {0x90000000, "unrecovered"},
                                    {0xA0000000, "uncontained"}};
constexpr CodeName kClasses[] = {{0x00000000, "computing unit"},
                                 {0x01000000, "peripheral"},
                                 {0x02000000, "I/O bus"},
                                 {0x03000000, "software"}};
constexpr CodeName kSoftwareSubclasses[] = {
    {0x03040000, "DXE core"},           {0x03050000, "DXE boot-service driver"},
    {0x03060000, "DXE runtime driver"}, {0x03090000, "OS loader"},
    {0x03100000, "EFI boot service"},   {0x03110000, "EFI runtime service"},
    {0x03120000, "DXE service"}};
constexpr CodeName kSoftwareErrors[] = {{0x00, "non-specific"},
                                        {0x01, "load error"},
                                        {0x02, "invalid parameter"},
                                        {0x03, "unsupported"},
                                        {0x04, "invalid buffer"},
                                        {0x05, "out of resources"},
                                        {0x06, "aborted"},
                                        {0x07, "illegal software state"},
                                        {0x08, "illegal hardware state"},
                                        {0x09, "start error"}};

template <size_t N>
std::string NameOf(const CodeName (&names)[N], uint32_t code) {
  for (const CodeName &n : names)
    if (n.Code == code) return n.Name;
  return report::Hex(code, report::kHexDigits32);
}

std::string TypeText(uint32_t type) {
  std::string text = NameOf(kKinds, type & 0xFF);
  if ((type & 0xFF) == 2) text += ", " + NameOf(kSeverities, type & 0xFF000000);
  return text;
}

std::string ValueText(uint32_t type, uint32_t value) {
  std::string text = NameOf(kClasses, value & 0xFF000000);
  if ((value & 0xFF000000) != 0x03000000) return text;
  text += ", " + NameOf(kSoftwareSubclasses, value & 0xFFFF0000);
  if ((type & 0xFF) == 2 && (value & 0xFFFF) < 0x1000)
    text += ": " + NameOf(kSoftwareErrors, value & 0xFFFF);
  return text;
}

std::string CodeText(const StatusCodeReport &c) {
  return "type " + report::Hex(c.Type, report::kHexDigits32) + " (" + TypeText(c.Type) +
         "), value " + report::Hex(c.Value, report::kHexDigits32) + " (" +
         ValueText(c.Type, c.Value) + ")";
}

void StatusCodesJson(const BootResult &boot, json &report) {
  json codes = json::array();
  for (const auto &c : boot.Log<StatusCodeLog>().Reports) {
    json code = {{"type", report::Hex(c.Type, report::kHexDigits32)},
                 {"value", report::Hex(c.Value, report::kHexDigits32)},
                 {"text", CodeText(c)},
                 {"listeners", c.Listeners},
                 {"phase", c.Phase}};
    if (c.CallerId) code["caller_id"] = GuidToString(*c.CallerId);
    codes.push_back(std::move(code));
  }
  report["status_codes"] = codes;
}

void StatusCodesText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "Status codes reported");
  for (const auto &c : j["status_codes"]) {
    out << "  " << S(c["phase"]) << ": " << S(c["text"]) << ", " << c["listeners"].get<size_t>()
        << " listener(s)";
    if (c.contains("caller_id")) out << ", caller " << S(c["caller_id"]);
    out << "\n";
  }
}

// An error code is a problem someone reported: the verdict lists it.
void StatusCodesWarn(const BootResult &boot, std::vector<std::string> &warnings) {
  for (const auto &c : boot.Log<StatusCodeLog>().Reports)
    if ((c.Type & 0xFF) == 2)
      warnings.push_back("an error code was reported in " + c.Phase + ": " + CodeText(c));
}

std::string StatusCodesSummary(const json &j) {
  return "status codes: " + std::to_string(j["status_codes"].size()) + " reported";
}

}  // namespace

const ModelUnit &RscHandlerUnit() {
  static const ModelUnit unit{
      "status_code_router",
      {{"firmware", "status_code_handler"}},
      ParseRsc,
      MakeModelOnFirmware<RscHandlerModel>,
      {{"status codes", StatusCodesJson, StatusCodesText, StatusCodesSummary, StatusCodesWarn}}};
  return unit;
}

}  // namespace sim
