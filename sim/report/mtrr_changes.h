// What Ready to Boot changed in the MTRRs, and why as far as the report can tell: every
// register that changed (IA32_MTRR_DEF_TYPE, each fixed register, each variable pair) with its
// old and new value decoded, and the changes of the effective memory map. The reasons come
// from the registers, the effective maps before and after, and the board facts the
// computation reads (the graphics aperture, the host bridge's upper memory limit, the
// aperture configuration HOB); a change the report cannot explain is said to be one.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/mtrr_model.h"

namespace sim::report {

// What the Ready-to-Boot computation reads besides the registers, as the board states it.
struct MtrrBoardInputs {
  // The graphics device's 64-bit aperture base register (00:02.0, offset 0x18); none when
  // the device is absent (vendor identification 0xFFFF).
  std::optional<uint64_t> GraphicsBar;
  // The 64 bits at offset 0xA8 of the host bridge (00:00.0); all ones without the function.
  uint64_t UpperMemoryLimitRegister = ~0ull;
  // Payload byte 0 of the aperture configuration HOB; none without the HOB.
  std::optional<uint8_t> ApertureConfig;
  bool operator==(const MtrrBoardInputs &) const = default;
};

// The limit the register gives: bits 20-38, a byte address in 1 MiB steps.
uint64_t UpperMemoryLimit(const MtrrBoardInputs &inputs);

// What a boot knows of Ready to Boot besides the registers.
struct MtrrReadyToBootFacts {
  MtrrBoardInputs Board;
  // The MTRR writes each processor took during the Ready-to-Boot phase, by processor index.
  std::vector<uint64_t> MtrrWrites;
};

// The outcome of Ready to Boot as the registers (and, when given, the writes) show it:
// {"result": "reprogrammed", "unchanged" or "not captured", "text"}.
nlohmann::json MtrrReadyToBootStatus(const std::vector<MtrrRegisterImage> &before,
                                     const std::vector<MtrrRegisterImage> &after,
                                     const std::vector<uint64_t> &writes = {});

// The change table, from the register images and the states MtrrStateJson made of them (their
// "memory_map", when present, gives the map reasons); without facts, no reason that needs
// them is named. Only "status" when nothing changed.
// {"status": {"result", "text"},
//  "default_type": {"before", "after", "reason"}, "pairs_in_use": {"before", "after", "vcnt"},
//  "memory_map": [{"base", "end", "before", "after", "reason"}]   (processor 0; when known)
//  "groups": [{"processors": [...], "differences_only": bool,
//              "registers": [{"register", "before", "after", "reason"}]}]}
// A row's "before" and "after" are {"value", "text"} for IA32_MTRR_DEF_TYPE and the fixed
// registers, {"base", "mask", "text"} for a pair. The first group holds processor 0 and every
// change it saw; a group with "differences_only" lists just the registers that changed
// otherwise than on processor 0.
nlohmann::json MtrrChangesJson(const std::vector<MtrrRegisterImage> &before,
                               const std::vector<MtrrRegisterImage> &after,
                               const nlohmann::json &beforeState, const nlohmann::json &afterState,
                               const std::optional<MtrrReadyToBootFacts> &facts);
// The text of the table, from its JSON.
std::string MtrrChangesText(const nlohmann::json &changes);

}  // namespace sim::report
