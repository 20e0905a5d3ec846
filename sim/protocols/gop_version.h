// The graphics driver's version protocol (GUID 651B7EBD-CE13-41D0-82E5-A063ABBE9BB6): its
// second member returns the scenario's version text, UCS-2 and owned by the protocol, or the
// scenario's error status. Every call is logged with the language asked for.
#pragma once

#include <string>

#include "sim/protocols/live_model.h"
#include "sim/protocols/scheduled_protocol.h"
#include "uefi/protocols/gop_version.h"

namespace sim {

// Scenario: "firmware": {"gop_version": {"when": "after_entry", "text": "9.0.1080"}} or with
// "status": "EFI_DEVICE_ERROR" in place of the text; absent or false: never installed.
// "again": a later boot point installs the same interface once more, on a handle of its own
// (a second graphics controller).
struct GopVersionSpec {
  std::optional<BootPoint> when;
  std::u16string text;
  EFI_STATUS status = EFI_SUCCESS;  // an error: returned instead of the text
  std::optional<BootPoint> again;
};

struct GopVersionCall : LogStamp {
  std::string Language;  // as passed (at most 16 characters read)
  EFI_STATUS Status = EFI_SUCCESS;
};

struct GopVersionLog : ScheduledInstall {
  std::u16string Text;
  std::vector<GopVersionCall> Calls;
  ScheduledInstall Again;  // the second installation, when the scenario asks for one
};

class GopVersionModel : public Model, public LiveInstance<GopVersionModel> {
 public:
  static constexpr size_t kMaxTextLength = 128;
  explicit GopVersionModel(Firmware &firmware);
  GOP_VERSION_PROTOCOL *Interface() { return &interface_; }
  void PhaseBegins(BootContext &ctx, const BootPhase &phase) override;
  void Capture(BootContext &ctx) override;
  EFI_STATUS GetVersion(GOP_VERSION_PROTOCOL *self, const CHAR8 *language, CHAR16 **version);

 private:
  Firmware &firmware_;
  GOP_VERSION_PROTOCOL interface_{};
  std::u16string text_;  // the text handed out, terminated
  EFI_STATUS status_ = EFI_SUCCESS;
  GopVersionLog log_;
};

}  // namespace sim
