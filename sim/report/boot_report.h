// The boot report: what the driver left behind, subsystem by subsystem, as JSON for
// machines and as text for people. The text is rendered from the JSON, so both always say
// the same.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/scenario/boot_runner.h"

namespace sim::report {

nlohmann::json BootReportJson(const BootResult &boot);
nlohmann::json BootReportJson(const std::vector<BootResult> &boots);
std::string BootReportText(const std::vector<BootResult> &boots);

}  // namespace sim::report
