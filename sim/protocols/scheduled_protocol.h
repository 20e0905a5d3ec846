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
  bool NullInterface = false;     // installed with a null interface, as a tag protocol may be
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
// What the scenario says of a scheduled protocol: when it is installed, when again, and
// whether its interface is null ("interface": null): a protocol that is only a sign, such as
// one a platform installs when it is ready, is commonly installed without an interface.
struct ScheduledSpec {
  std::optional<BootPoint> when;
  std::optional<BootPoint> again;  // "again": installed once more, on a handle of its own
  bool nullInterface = false;
};
// "firmware": {key: {"when": ..., "again": ..., "interface": null}}, or false: never installed.
void ParseScheduledSection(const Field &root, const char *key, ScheduledSpec &spec);
// The installation as report JSON: {"when", "installed", "phase", "time_ns"}, and "again"
// with the second installation's, when the scenario asks for one.
nlohmann::json ScheduledJson(const ScheduledInstall &install);
nlohmann::json ScheduledJson(const ScheduledInstall &install, const ScheduledInstall &again);
// "installed at <phase> (<time>)", "scheduled <when> but not installed", "not installed";
// then "; again ..." for a second installation.
std::string ScheduledText(const nlohmann::json &j);

// A protocol the driver only waits for: a zeroed interface block (or none) installed on a new
// handle at the scenario's boot point, and again on another handle when the scenario asks.
// `Spec` derives from ScheduledSpec; `Log` derives from ScheduledInstall and has
// `ScheduledInstall Again`.
template <class Spec, class Log>
class ScheduledProtocolModel : public Model {
 public:
  explicit ScheduledProtocolModel(const EFI_GUID &guid) : guid_(guid) {}
  void PhaseBegins(BootContext &ctx, const BootPhase &phase) override {
    const Spec &spec = ctx.scenario.ModelSpec<Spec>();
    void *interface = spec.nullInterface ? nullptr : interface_.data();
    if (InstallsNow(spec.again, phase) && log_.Installed)
      InstallScheduled(ctx, guid_, interface, log_.Again);
    if (InstallsNow(spec.when, phase)) InstallScheduled(ctx, guid_, interface, log_);
  }
  void Capture(BootContext &ctx) override {
    const Spec &spec = ctx.scenario.ModelSpec<Spec>();
    log_.When = spec.when;
    log_.Again.When = spec.again;
    log_.NullInterface = log_.Again.NullInterface = spec.nullInterface;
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
    ParseScheduledSection(root, Traits::kKey, s.ModelSpec<Spec>());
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
