// A minimal firmware pool for host programs that run driver code outside a simulated boot
// (the devpath command, its tests, fuzz targets and benchmarks). For as long as it lives it
// puts an EFI_BOOT_SERVICES table whose AllocatePool/FreePool are backed by malloc into the
// slot it is given (the driver's boot-services pointer), counts blocks, detects frees of
// blocks it never gave out, and fails allocations as the firmware's pool does.
#pragma once

#include <cstdint>

#include "sim/firmware/fault_plan.h"
#include "uefi/system_table.h"

namespace sim {

class HostPool {
 public:
  // Installs the table into `slot`; the destructor puts the previous value back.
  explicit HostPool(EFI_BOOT_SERVICES *&slot);
  ~HostPool();
  HostPool(const HostPool &) = delete;
  HostPool &operator=(const HostPool &) = delete;

  // Fails the n-th allocation counted from now (1-based); 0 fails none.
  void FailAllocationNumber(uint64_t n) { faults_.FailNumber(attempts_, n); }
  // Fails every allocation after the next n.
  void FailAllocationsAfter(uint64_t n) { faults_.FailAfter(attempts_, n); }
  void FailNone() { faults_ = FaultPlan{}; }

  uint64_t Attempts() const { return attempts_; }
  uint64_t Held() const { return held_; }
  uint64_t BadFrees() const { return badFrees_; }
  uint64_t Failures() const { return failures_; }

 private:
  static EFIAPI EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFIAPI EFI_STATUS Free(VOID *buffer);

  EFI_BOOT_SERVICES services_{};
  EFI_BOOT_SERVICES *&slot_;
  EFI_BOOT_SERVICES *previousServices_ = nullptr;
  HostPool *previous_ = nullptr;
  FaultPlan faults_;
  uint64_t attempts_ = 0;
  uint64_t held_ = 0;
  uint64_t badFrees_ = 0;
  uint64_t failures_ = 0;
  static inline HostPool *current_ = nullptr;
};

}  // namespace sim
