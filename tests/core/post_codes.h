// The POST codes a boot wrote, in order.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/devices/post_code_port.h"
#include "sim/scenario/boot_result.h"

namespace core_test {

inline std::vector<uint8_t> PostCodes(const sim::BootResult &r) {
  std::vector<uint8_t> codes;
  for (const auto &c : r.Log<sim::PostCodeLog>().Codes) codes.push_back(c.Value);
  return codes;
}

}  // namespace core_test
