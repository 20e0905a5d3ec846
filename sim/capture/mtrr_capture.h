// The MTRRs the board's firmware left, as a capture reads them: every processor's MTRR MSRs
// where they can be read (/dev/cpu/N/msr, or dev/cpu/N/msr.txt of a capture directory),
// otherwise the variable ranges /proc/mtrr lists, with what that file does not tell (the
// default type, the fixed registers, the number of pairs) taken from the reference board.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/capture/capture_source.h"
#include "sim/capture/cpuinfo.h"
#include "sim/capture/findings.h"

namespace sim::capture {

struct MtrrCapture {
  nlohmann::ordered_json machine;   // the scenario's machine.mtrr
  nlohmann::ordered_json captured;  // the scenario's captured.mtrr: processor 0 as read
};

// `processors` is how many of cpu.processors the scenario states; `reference` the reference
// board's machine.mtrr. Throws CaptureError for registers no processor holds.
MtrrCapture CaptureMtrrs(CaptureSource &source, const CpuInfo &cpu, unsigned processors,
                         const nlohmann::ordered_json &reference, Findings &findings);

}  // namespace sim::capture
