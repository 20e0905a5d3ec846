/*
 * Backs the boot services' pool calls with malloc and free, placing a header in front of each
 * block. The service functions get no pool argument and find theirs through current_, which the
 * constructor and destructor treat as a stack: nested pools must be destroyed in reverse order of
 * construction.
 */
#include "sim/firmware/host_pool.h"

#include <cstdlib>

namespace sim {

namespace {

// Each block carries a header so a free can be checked without a lookup.
struct alignas(16) Header {
  uint64_t Magic;
  uint64_t Size;
};
constexpr uint64_t kLive = 0x4C4F4F5048534F48ull;  // "HOSTPOOL"
constexpr uint64_t kFreed = 0x44454552464F4F50ull;

}  // namespace

HostPool::HostPool(EFI_BOOT_SERVICES *&slot) : slot_(slot) {
  services_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  services_.AllocatePool = &HostPool::Allocate;
  services_.FreePool = &HostPool::Free;
  previous_ = current_;
  previousServices_ = slot_;
  current_ = this;
  slot_ = &services_;
}

HostPool::~HostPool() {
  current_ = previous_;
  slot_ = previousServices_;
}

EFIAPI EFI_STATUS HostPool::Allocate(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  HostPool *pool = current_;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  // A forced failure also uses up an attempt number, while a call refused for a null buffer does
  // not.
  const uint64_t attempt = ++pool->attempts_;
  // A request for 0 bytes still gets one byte behind the header, so success always yields a
  // distinct non-null pointer.
  auto *header = pool->faults_.Fails(attempt)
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

EFIAPI EFI_STATUS HostPool::Free(VOID *buffer) {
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

}  // namespace sim
