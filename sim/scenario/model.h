// A platform model as a unit: a protocol or device model with its own scenario section,
// its own log and its own report section. The boot runner creates every registered model
// (sim/scenario/model_list.h), lets it attach itself before the driver loads, tells it
// when each boot phase begins and ends, and asks it for its log after the boot; the report
// renders the sections of every unit in registration order.
//
// Adding a model: its file pair, one line in model_list.h, its fields in docs/scenario.md.
#pragma once

#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/scenario/boot_result.h"
#include "sim/scenario/scenario.h"

namespace sim {

class Field;
class Machine;
class Model;
struct BootOptions;
struct BootPhase;

// Everything a model may reach during one boot.
struct BootContext {
  Machine &machine;
  Firmware &firmware;
  const Scenario &scenario;
  const BootOptions &options;
  BootResult &result;
  std::vector<std::unique_ptr<Model>> models;

  // The live model of type T, or null.
  template <class T>
  T *Find() const {
    for (const auto &m : models)
      if (auto *p = dynamic_cast<T *>(m.get())) return p;
    return nullptr;
  }
};

class Model {
 public:
  virtual ~Model() = default;
  // Before the driver loads: attach devices, install protocols, as the scenario says.
  virtual void Attach(BootContext &) {}
  // A phase begins (its scheduled protocols installed, its action not yet run) or has ended
  // normally (not when the boot ended inside it with ResetSystem).
  virtual void PhaseBegins(BootContext &, const BootPhase &) {}
  virtual void PhaseEnds(BootContext &, const BootPhase &) {}
  // After the boot, however it ended: the model's log into ctx.result.Logs.
  virtual void Capture(BootContext &) {}
};

// One section of the boot report. `Json` adds the section's keys to the report object;
// `Text` renders the same keys. Both are called in the same order for every boot.
// `Summary` gives the section's one line of the verdict at the top of the report, read from
// the finished report object ("" or null: the section adds no line). `Warn` adds one line
// for each problem of the boot the section saw that is not a driver fault (a call firmware
// refused, a handler that ran again, work left undone): the verdict lists them as warnings.
// It reads the boot's logs, not the report, so that `--summary` counts them without
// building the report.
struct ReportSection {
  const char *Name;
  void (*Json)(const BootResult &boot, nlohmann::json &report);
  void (*Text)(std::ostream &out, const nlohmann::json &report);
  std::string (*Summary)(const nlohmann::json &report) = nullptr;
  void (*Warn)(const BootResult &boot, std::vector<std::string> &warnings) = nullptr;
};

// Where a unit's scenario fields are: a key under the top level (Parent ""), "firmware" or
// "machine".
struct ScenarioKey {
  const char *Parent;
  const char *Key;
};

// A scenario value that will make the driver's work fail: the scenario field it is in, and
// what goes wrong. The verdict lists them before the rest of the report.
struct ScenarioWarning {
  std::string Field;
  std::string Why;
};
struct ScenarioWarningLog {
  std::vector<ScenarioWarning> Warnings;
};

struct ModelUnit {
  const char *Name;
  std::vector<ScenarioKey> Keys;
  // Reads the unit's keys from the scenario's root object into its spec (null: no section).
  void (*Parse)(const Field &root, Scenario &scenario) = nullptr;
  // Creates the unit's model for one boot (null: a report-only unit).
  std::unique_ptr<Model> (*Make)(BootContext &ctx) = nullptr;
  std::vector<ReportSection> Sections;
  // Adds a warning for each value of the unit's spec that will make the driver's work fail.
  void (*Warn)(const Scenario &scenario, std::vector<ScenarioWarning> &warnings) = nullptr;
};

// ModelUnit::Make for a model constructed from nothing, from the firmware or from the machine.
template <class T>
std::unique_ptr<Model> MakeModel(BootContext &) {
  return std::make_unique<T>();
}
template <class T>
std::unique_ptr<Model> MakeModelOnFirmware(BootContext &ctx) {
  return std::make_unique<T>(ctx.firmware);
}
template <class T>
std::unique_ptr<Model> MakeModelOnMachine(BootContext &ctx) {
  return std::make_unique<T>(ctx.machine);
}

// Every registered unit, in report order.
const std::vector<const ModelUnit *> &ModelUnits();

// The keys the registered units own under `parent`.
std::vector<std::string> ModelScenarioKeys(const char *parent);

}  // namespace sim
