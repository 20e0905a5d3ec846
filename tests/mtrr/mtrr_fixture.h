// Shared pieces of the MTRR tests: a simulated processor with MTRRs bound to the test
// thread, short names for sizes and types, and conversions between the driver's records and
// the oracle's.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/mtrr/mtrr.h"
#include "sim/machine/machine.h"
#include "sim/machine/mtrr_model.h"
#include "sim/mtrr/oracle.h"
#include "sim/mtrr/settings_image.h"
#include "sim/mtrr/views.h"

// Comparison and printing of the driver's record, for the expectations (found by lookup
// from the record's own, global, namespace).
inline bool operator==(const TypedRange &a, const TypedRange &b) {
  return a.Base == b.Base && a.Length == b.Length && a.Type == b.Type;
}
inline void PrintTo(const TypedRange &r, std::ostream *os) {
  *os << "{0x" << std::hex << r.Base << ", 0x" << r.Length << ", " << std::dec << r.Type << "}";
}

namespace mtrr_test {

inline constexpr uint64_t KiB = 1ull << 10;
inline constexpr uint64_t MiB = 1ull << 20;
inline constexpr uint64_t GiB = 1ull << 30;

inline constexpr MemoryType UC = kMemoryTypeUc;
inline constexpr MemoryType WC = kMemoryTypeWc;
inline constexpr MemoryType WT = kMemoryTypeWt;
inline constexpr MemoryType WP = kMemoryTypeWp;
inline constexpr MemoryType WB = kMemoryTypeWb;

// Simulated processors with MTRRs (the full processor model, with its update checker),
// the first bound to the calling thread.
class MtrrMachine {
 public:
  explicit MtrrMachine(const sim::MtrrProcessorSpec &spec, unsigned processors = 1)
      : machine_(processors) {
    for (unsigned i = 0; i < processors; ++i)
      checkers_.push_back(sim::ConfigureMtrrProcessor(machine_.Cpu(i), spec));
    binding_ = std::make_unique<sim::ProcessorBinding>(machine_.Bsp());
  }
  sim::Machine &Machine() { return machine_; }
  sim::Processor &Bsp() { return machine_.Bsp(); }
  sim::MtrrRegisterImage Capture(unsigned cpu = 0) {
    return sim::CaptureMtrrRegisters(machine_.Cpu(cpu));
  }
  sim::mtrr::RegisterImage Registers(unsigned cpu = 0) {
    return sim::mtrr::FromCapture(Capture(cpu));
  }
  std::vector<std::string> Faults() { return machine_.Faults(); }

 private:
  sim::Machine machine_;
  std::vector<std::shared_ptr<sim::MtrrUpdateChecker>> checkers_;
  std::unique_ptr<sim::ProcessorBinding> binding_;
};

inline sim::MtrrProcessorSpec Spec(unsigned width = 36, unsigned vcnt = 10) {
  sim::MtrrProcessorSpec s;
  s.PhysicalAddressBits = width;
  s.VariableCount = vcnt;
  return s;
}

// A variable pair for [base, base + length) of one type, as the registers encode it.
inline MtrrVariablePair Pair(uint64_t base, uint64_t length, MemoryType type, unsigned width) {
  const uint64_t frame = ((1ull << width) - 1) & ~0xFFFull;
  return {(base & frame) | type, (~(length - 1) & frame) | kMtrrPhysMaskValid};
}

// The oracle's view of a settings value on a processor with `width` bits and `vcnt` pairs.
inline sim::mtrr::RegisterImage ImageOf(const MtrrSettings &s, unsigned width, unsigned vcnt) {
  return sim::mtrr::OracleImageFromSettings(s, width, vcnt);
}

inline bool SameBytes(const MtrrSettings &a, const MtrrSettings &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string Describe(const std::vector<sim::mtrr::Range> &map) {
  std::string s;
  char text[96];
  for (const auto &r : map) {
    std::snprintf(text, sizeof text, "[0x%llx,0x%llx) %s ", (unsigned long long)r.Base,
                  (unsigned long long)(r.Base + r.Length), sim::mtrr::TypeName(r.Type).c_str());
    s += text;
  }
  return s;
}

inline std::vector<sim::mtrr::Range> ToOracle(const TypedRange *map, uint64_t count) {
  std::vector<sim::mtrr::Range> out;
  for (uint64_t i = 0; i < count; ++i)
    out.push_back({map[i].Base, map[i].Length, uint8_t(map[i].Type)});
  return out;
}

}  // namespace mtrr_test
