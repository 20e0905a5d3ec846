/*
 * Expands the list in model_list.h twice, first to declare one accessor function per unit and then
 * to collect what they refer to, so a unit's line there fixes its place in the registration order.
 */
#include <set>

#include "sim/scenario/model.h"

namespace sim {

#define PLATINIT_MODEL(unit) const ModelUnit &unit();
#include "sim/scenario/model_list.h"
#undef PLATINIT_MODEL

const std::vector<const ModelUnit *> &ModelUnits() {
  static const std::vector<const ModelUnit *> units = {
#define PLATINIT_MODEL(unit) &unit(),
#include "sim/scenario/model_list.h"
#undef PLATINIT_MODEL
  };
  return units;
}

std::vector<std::string> ModelScenarioKeys(const char *parent) {
  std::vector<std::string> keys;
  for (const ModelUnit *unit : ModelUnits())
    for (const ScenarioKey &k : unit->Keys)
      if (std::string_view(k.Parent) == parent) keys.push_back(k.Key);
  return keys;
}

}  // namespace sim
