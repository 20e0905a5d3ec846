// What the version sources share: a protocol installed when the scenario says ("when": a boot
// point), the record of its installation, and the scenario and report pieces for that.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/known_guids.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/model.h"

namespace sim {

class Field;

struct ScheduledInstall {
  std::optional<BootPoint> When;  // as the scenario schedules it; none: never installed
  bool Installed = false;
  LogStamp At;  // stamped right before the installation, so its notifications follow it
  EFI_HANDLE Handle = nullptr;
};

// True when the phase that begins makes the installations scheduled for `when`.
inline bool InstallsNow(const std::optional<BootPoint> &when, const BootPhase &phase) {
  return when && phase.Installs && *phase.Installs == *when;
}

// Installs `interface` on `handle` (a new one when null) and records it in `install`.
inline void InstallScheduled(BootContext &ctx, const EFI_GUID &guid, void *interface,
                             ScheduledInstall &install, EFI_HANDLE handle = nullptr) {
  ctx.firmware.Stamp(install.At);
  install.Handle = ctx.firmware.InstallProtocol(guid, interface, handle);
  install.Installed = install.Handle != nullptr;
}

// "when": a boot point (required).
BootPoint ParseWhen(const Field &section);
// "again": a later boot point, at which the interface is installed once more on a handle of
// its own (as a second instance of the producer would), or none.
std::optional<BootPoint> ParseAgain(const Field &section, BootPoint when);
// "firmware": {key: {"when": ..., "again": ...}}, or false: never installed.
void ParseScheduledSection(const Field &root, const char *key, std::optional<BootPoint> &when,
                           std::optional<BootPoint> &again);
// The installation as report JSON: {"when", "installed", "phase", "time_ns"}, and "again"
// with the second installation's, when the scenario asks for one.
nlohmann::json ScheduledJson(const ScheduledInstall &install);
nlohmann::json ScheduledJson(const ScheduledInstall &install, const ScheduledInstall &again);
// "installed at <phase> (<time>)", "scheduled <when> but not installed", "not installed";
// then "; again ..." for a second installation.
std::string ScheduledText(const nlohmann::json &j);

// A protocol the driver only waits for: a zeroed interface block installed on a new handle at
// the scenario's boot point, and again on another handle when the scenario asks. `Spec` has
// `std::optional<BootPoint> when, again`; `Log` derives from ScheduledInstall and has
// `ScheduledInstall Again`.
template <class Spec, class Log>
class ScheduledProtocolModel : public Model {
 public:
  explicit ScheduledProtocolModel(const EFI_GUID &guid) : guid_(guid) {}
  void PhaseBegins(BootContext &ctx, const BootPhase &phase) override {
    const Spec &spec = ctx.scenario.ModelSpec<Spec>();
    if (InstallsNow(spec.again, phase) && log_.Installed)
      InstallScheduled(ctx, guid_, interface_.data(), log_.Again);
    if (InstallsNow(spec.when, phase)) InstallScheduled(ctx, guid_, interface_.data(), log_);
  }
  void Capture(BootContext &ctx) override {
    log_.When = ctx.scenario.ModelSpec<Spec>().when;
    log_.Again.When = ctx.scenario.ModelSpec<Spec>().again;
    ctx.result.Logs.Put(log_);
  }

 private:
  EFI_GUID guid_;
  std::vector<uint64_t> interface_ = std::vector<uint64_t>(8, 0);
  Log log_;
};

// The unit of a protocol the driver only waits for. `Traits` names its Spec and Log, its
// scenario key (kKey), its known GUID name (kGuidName) and its report title (kTitle).
template <class Traits>
struct ScheduledProtocolUnitOf {
  using Spec = typename Traits::Spec;
  using Log = typename Traits::Log;
  static void Parse(const Field &root, Scenario &s) {
    ParseScheduledSection(root, Traits::kKey, s.ModelSpec<Spec>().when, s.ModelSpec<Spec>().again);
  }
  static std::unique_ptr<Model> Make(BootContext &) {
    return std::make_unique<ScheduledProtocolModel<Spec, Log>>(KnownGuidOf(Traits::kGuidName));
  }
  static void Json(const BootResult &boot, nlohmann::json &report) {
    report[Traits::kKey] = ScheduledJson(boot.Log<Log>(), boot.Log<Log>().Again);
  }
  static void Text(std::ostream &out, const nlohmann::json &j) {
    report::Title(out, Traits::kTitle);
    out << "  " << Traits::kGuidName << " " << ScheduledText(j[Traits::kKey]) << "\n";
  }
  static const ModelUnit &Unit() {
    static const ModelUnit unit{
        Traits::kKey, {{"firmware", Traits::kKey}}, Parse, Make, {{Traits::kTitle, Json, Text}}};
    return unit;
  }
};

}  // namespace sim
