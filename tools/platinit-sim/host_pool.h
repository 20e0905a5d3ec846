// A minimal firmware pool for host programs that run driver code outside a simulated boot
// (the devpath command, its tests, fuzz targets and benchmarks). It installs an
// EFI_BOOT_SERVICES table whose AllocatePool/FreePool are backed by malloc into gDriver for
// as long as it lives, counts blocks, detects frees of blocks it never gave out, and can fail
// a chosen allocation.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/core/context.h"

namespace tool {

class HostPool {
 public:
  HostPool() {
    std::memset(&services_, 0, sizeof services_);
    services_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    services_.AllocatePool = &HostPool::Allocate;
    services_.FreePool = &HostPool::Free;
    previous_ = current_;
    previousServices_ = gDriver.BootServices;
    current_ = this;
    gDriver.BootServices = &services_;
  }
  ~HostPool() {
    current_ = previous_;
    gDriver.BootServices = previousServices_;
  }
  HostPool(const HostPool &) = delete;
  HostPool &operator=(const HostPool &) = delete;

  // Fails the n-th allocation counted from now (1-based); 0 fails none.
  void FailAllocationNumber(uint64_t n) {
    failAt_ = n == 0 ? 0 : attempts_ + n;
    failFrom_ = 0;
  }
  // Fails every allocation after the next n.
  void FailAllocationsAfter(uint64_t n) {
    failFrom_ = attempts_ + n + 1;
    failAt_ = 0;
  }
  void FailNone() { failAt_ = failFrom_ = 0; }

  uint64_t Attempts() const { return attempts_; }
  uint64_t Held() const { return held_; }
  uint64_t BadFrees() const { return badFrees_; }
  uint64_t Failures() const { return failures_; }

 private:
  // Each block carries a header so a free can be checked without a lookup.
  struct alignas(16) Header {
    uint64_t Magic;
    uint64_t Size;
  };
  static constexpr uint64_t kLive = 0x4C4F4F5048534F48ull;  // "HOSTPOOL"
  static constexpr uint64_t kFreed = 0x44454552464F4F50ull;

  static EFIAPI EFI_STATUS Allocate(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
    HostPool *pool = current_;
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    *buffer = nullptr;
    const uint64_t attempt = ++pool->attempts_;
    auto *header = attempt == pool->failAt_ || (pool->failFrom_ != 0 && attempt >= pool->failFrom_)
                       ? nullptr
                       : static_cast<Header *>(std::malloc(sizeof(Header) + (size ? size : 1)));
    if (header == nullptr) {
      ++pool->failures_;
      return EFI_OUT_OF_RESOURCES;
    }
    header->Magic = kLive;
    header->Size = size;
    ++pool->held_;
    *buffer = header + 1;
    return EFI_SUCCESS;
  }

  static EFIAPI EFI_STATUS Free(VOID *buffer) {
    HostPool *pool = current_;
    if (buffer == nullptr) {
      ++pool->badFrees_;
      return EFI_INVALID_PARAMETER;
    }
    Header *header = static_cast<Header *>(buffer) - 1;
    if (header->Magic != kLive) {
      ++pool->badFrees_;
      return EFI_INVALID_PARAMETER;
    }
    header->Magic = kFreed;
    --pool->held_;
    std::free(header);
    return EFI_SUCCESS;
  }

  EFI_BOOT_SERVICES services_;
  EFI_BOOT_SERVICES *previousServices_ = nullptr;
  HostPool *previous_ = nullptr;
  uint64_t attempts_ = 0;
  uint64_t failAt_ = 0;
  uint64_t failFrom_ = 0;
  uint64_t held_ = 0;
  uint64_t badFrees_ = 0;
  uint64_t failures_ = 0;
  static inline HostPool *current_ = nullptr;
};

}  // namespace tool
