// EFI_RSC_HANDLER_PROTOCOL model: status-code listeners registered at a TPL, reached as the
// PI router reaches them. The router also produces EFI_STATUS_CODE_PROTOCOL, through which
// drivers report their codes to the same listeners. The host's ReportStatusCode visits the
// listeners in registration order: one registered at TPL_HIGH_LEVEL is called at once, at the TPL
// of the reporter; one registered lower is called from an event at its TPL, at once when that is
// above the reporter's TPL, else when the TPL drops below it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/known_guids.h"
#include "sim/protocols/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/status_code.h"

namespace sim {

class Firmware;

struct StatusCodeReport : LogStamp {
  EFI_STATUS_CODE_TYPE Type = 0;
  EFI_STATUS_CODE_VALUE Value = 0;
  uint32_t Instance = 0;
  std::optional<EFI_GUID> CallerId;
  size_t Listeners = 0;  // listeners reached (called, or queued for their TPL)
};

struct StatusCodeListener {
  EFI_RSC_HANDLER_CALLBACK Callback = nullptr;
  EFI_TPL Tpl = 0;
  uint64_t Serial = 0;
  bool Active = true;
};

class RscHandlerModel : public Model, public LiveInstance<RscHandlerModel> {
 public:
  // Receives the firmware's own reports (ExitBootServices) while it lives.
  explicit RscHandlerModel(Firmware &firmware);
  ~RscHandlerModel() override;

  static const EFI_GUID &Guid() { return KnownGuidOf("EFI_RSC_HANDLER_PROTOCOL"); }
  EFI_RSC_HANDLER_PROTOCOL *Interface() { return &interface_; }
  EFI_STATUS_CODE_PROTOCOL *ReportInterface() { return &report_interface_; }

  // Reaches every listener registered when the report starts and still registered when its
  // turn comes (a listener may unregister itself or others from inside its call). `data`
  // may be null. Returns the number of listeners reached (called, or queued for their TPL).
  size_t ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                          uint32_t instance = 0, EFI_GUID *callerId = nullptr,
                          EFI_STATUS_CODE_DATA *data = nullptr);

  // Currently registered listeners, in registration order.
  std::vector<StatusCodeListener> Listeners() const;
  const std::vector<StatusCodeReport> &Reports() const { return reports_; }

  // EFI_INVALID_PARAMETER for a null callback, or a TPL other than TPL_CALLBACK, TPL_NOTIFY
  // or TPL_HIGH_LEVEL.
  EFI_STATUS Register(EFI_RSC_HANDLER_CALLBACK callback, EFI_TPL tpl);
  EFI_STATUS Unregister(EFI_RSC_HANDLER_CALLBACK callback);

  // Installs the protocol when the scenario has it.
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;

 private:
  Firmware &firmware_;
  EFI_RSC_HANDLER_PROTOCOL interface_{};
  EFI_STATUS_CODE_PROTOCOL report_interface_{};
  std::vector<StatusCodeListener> listeners_;  // inactive ones stay until no report runs
  uint64_t serial_ = 0;
  int reporting_ = 0;
  std::vector<StatusCodeReport> reports_;
};

// Scenario: "firmware": {"status_code_handler": true or false}: the router, with both of its
// protocols, or neither.
struct RscHandlerSpec {
  bool present = true;
};

struct StatusCodeLog {
  std::vector<StatusCodeReport> Reports;
};

}  // namespace sim
