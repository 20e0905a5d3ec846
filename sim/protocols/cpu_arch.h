// EFI_CPU_ARCH_PROTOCOL model: SetMemoryAttributes recorded with its range and attributes,
// answering as the scenario says. A cache type it accepts is realised as the processors'
// firmware does it, in the variable MTRRs of every processor (each its own registers): the
// range, cut into power-of-two blocks, goes into free pairs, so the memory map the report
// draws shows it. Firmware's own checks come first: a length of 0 or a type combination is
// EFI_INVALID_PARAMETER, a range that is not page-aligned or reaches beyond the address width
// EFI_UNSUPPORTED. A range the free pairs cannot express without changing other pairs is
// EFI_OUT_OF_RESOURCES, and no register changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/protocols/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/cpu_arch.h"

namespace sim {

// Scenario: "firmware": {"cpu_arch": {"set_memory_attributes": "succeed" | "fail_first" |
// "fail_always", "status": "EFI_OUT_OF_RESOURCES"}}; true: succeed; false: absent.
struct CpuArchSpec {
  enum class Answer { Succeed, FailFirst, FailAlways };
  bool present = true;
  Answer answer = Answer::Succeed;
  EFI_STATUS failure = EFI_OUT_OF_RESOURCES;  // what a failing call returns
};

struct MemoryAttributeRequest : LogStamp {
  uint64_t Base = 0, Length = 0, Attributes = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Outcome;                      // what the firmware made of it
  std::vector<unsigned> ProcessorsChanged;  // whose registers it wrote
};

struct CpuArchLog {
  bool Present = false;
  std::vector<MemoryAttributeRequest> Requests;
};

class CpuArchModel : public Model, public LiveInstance<CpuArchModel> {
 public:
  explicit CpuArchModel(Firmware &firmware);
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;
  EFI_STATUS SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *self, uint64_t base, uint64_t length,
                                 uint64_t attributes);
  EFI_CPU_ARCH_PROTOCOL *Interface() { return &interface_; }

 private:
  EFI_STATUS Realise(MemoryAttributeRequest &request);

  Firmware &firmware_;
  EFI_CPU_ARCH_PROTOCOL interface_{};
  CpuArchSpec spec_;
  CpuArchLog log_;
};

}  // namespace sim
