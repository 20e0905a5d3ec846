// The oracle's views of a captured processor: its register image in the oracle's form, and
// its effective memory map as the JSON the boot report lists.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/machine/mtrr_model.h"
#include "sim/mtrr/oracle.h"

namespace sim::mtrr {

RegisterImage FromCapture(const sim::MtrrRegisterImage &capture);

// [{"base": "0x…", "end": "0x…" (exclusive), "type": "WB"}, …] in address order.
nlohmann::json EffectiveMapJson(const std::vector<Range> &map);
nlohmann::json EffectiveMapJson(const sim::MtrrRegisterImage &capture);

std::string HexText(uint64_t value);

}  // namespace sim::mtrr
