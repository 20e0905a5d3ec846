// DXE services: the GCD memory space map.
#include <algorithm>

#include "sim/firmware/firmware_internal.h"

namespace sim {

namespace {

// Keeps the GCD map as a list of adjoining descriptors in gcd_ and changes a range in three steps:
// split at both ends, rewrite the descriptors between them, merge equal neighbours. The checks run
// before the first split, so a refused call leaves the map as it was. Both attribute setters go
// through one routine and differ in whether capabilities are enforced and the change is recorded.
// The lookups hand out copies, so a caller cannot edit the live list.
constexpr uint64_t kAddressSpaceEnd = 1ull << 48;

bool PageAligned(uint64_t value) {
  return (value & (EFI_PAGE_SIZE - 1)) == 0;
}

// Base and length are left out because neighbours differ there; ranges with different handles stay
// apart.
bool SameProperties(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &a,
                    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &b) {
  return a.GcdMemoryType == b.GcdMemoryType && a.Capabilities == b.Capabilities &&
         a.Attributes == b.Attributes && a.ImageHandle == b.ImageHandle &&
         a.DeviceHandle == b.DeviceHandle;
}

}  // namespace

// Makes `address` the start of a descriptor; returns that descriptor's index (the map's
// size when the address is the end of the space).
size_t Firmware::SplitGcdAt(EFI_PHYSICAL_ADDRESS address) {
  for (size_t i = 0; i < gcd_.size(); ++i) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = gcd_[i];
    if (address == d.BaseAddress) return i;
    if (address > d.BaseAddress && address < d.BaseAddress + d.Length) {
      // The tail copies every property, so a split alone changes no address's properties.
      // Splitting 0x1000-0x5000 at 0x3000 leaves two descriptors of 0x2000 bytes.
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR tail = d;
      tail.BaseAddress = address;
      tail.Length = d.BaseAddress + d.Length - address;
      d.Length = address - d.BaseAddress;
      // The insert may move the vector's storage and leave `d` dangling, so `d` is shortened
      // before it.
      gcd_.insert(gcd_.begin() + i + 1, tail);
      return i + 1;
    }
  }
  return gcd_.size();
}

// Neighbours with identical properties become one descriptor again.
void Firmware::MergeGcd() {
  for (size_t i = 1; i < gcd_.size();) {
    if (SameProperties(gcd_[i - 1], gcd_[i])) {
      // The index stays put after a merge, so the grown descriptor is compared with its next
      // neighbour and a run of equals collapses in one pass.
      gcd_[i - 1].Length += gcd_[i].Length;
      gcd_.erase(gcd_.begin() + i);
    } else {
      ++i;
    }
  }
}

EFI_STATUS Firmware::AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base,
                                    uint64_t length, uint64_t capabilities) {
  if (type == EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum || length == 0 ||
      !PageAligned(base) || !PageAligned(length))
    return EFI_INVALID_PARAMETER;
  // Comparing with the space that remains above base avoids computing base + length before it is
  // known not to wrap.
  if (base >= kAddressSpaceEnd || length > kAddressSpaceEnd - base) return EFI_UNSUPPORTED;
  uint64_t end = base + length;
  for (const auto &d : gcd_) {
    // Both ranges are half-open, so ranges that merely touch do not overlap.
    bool overlaps = d.BaseAddress < end && base < d.BaseAddress + d.Length;
    if (overlaps && d.GcdMemoryType != EfiGcdMemoryTypeNonExistent) return EFI_ACCESS_DENIED;
  }
  // The base is split first. A split at the base after the one at the end could insert a
  // descriptor below `last` and leave that index one short.
  size_t first = SplitGcdAt(base);
  size_t last = SplitGcdAt(end);
  for (size_t i = first; i < last; ++i) {
    gcd_[i].GcdMemoryType = type;
    gcd_[i].Capabilities = capabilities;
    gcd_[i].Attributes = 0;
  }
  MergeGcd();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::SetGcdAttributes(EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                      uint64_t attributes, bool checkCapabilities) {
  if (length == 0 || !PageAligned(base) || !PageAligned(length)) return EFI_INVALID_PARAMETER;
  if (base >= kAddressSpaceEnd || length > kAddressSpaceEnd - base) return EFI_UNSUPPORTED;
  uint64_t end = base + length;
  if (checkCapabilities) {
    // Every descriptor the range touches must be capable of every requested attribute.
    for (const auto &d : gcd_) {
      bool overlaps = d.BaseAddress < end && base < d.BaseAddress + d.Length;
      // Capabilities 0x9 allow a request for 0x8 but refuse 0x6; a request for 0 passes
      // everywhere.
      if (overlaps && (d.Capabilities & attributes) != attributes) return EFI_UNSUPPORTED;
    }
  }
  size_t first = SplitGcdAt(base);
  size_t last = SplitGcdAt(end);
  for (size_t i = first; i < last; ++i) gcd_[i].Attributes = attributes;
  MergeGcd();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::PresetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                                 uint64_t attributes) {
  return SetGcdAttributes(base, length, attributes, false);
}

EFI_STATUS Firmware::SetMemorySpaceAttributesImpl(EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                                  uint64_t attributes) {
  GcdAttributeChange change;
  Stamp(change);
  change.Base = base;
  change.Length = length;
  change.NewAttributes = attributes;
  // The old value is read before the change. For a range over several descriptors, it is that of
  // the one holding the base.
  for (const auto &d : gcd_)
    if (base >= d.BaseAddress && base - d.BaseAddress < d.Length)
      change.OldAttributes = d.Attributes;
  change.Status = SetGcdAttributes(base, length, attributes, true);
  // Refused changes are recorded too, with their status.
  gcd_changes_.push_back(change);
  return change.Status;
}

EFI_STATUS Firmware::GetMemorySpaceDescriptorImpl(EFI_PHYSICAL_ADDRESS base,
                                                  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &d : gcd_) {
    if (base >= d.BaseAddress && base - d.BaseAddress < d.Length) {
      *descriptor = d;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Firmware::GetMemorySpaceMapImpl(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map,
                                           const void *site) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  void *block = nullptr;
  size_t bytes = gcd_.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
  // This is an ordinary pool allocation, so a planned pool fault can fail the call; count and map
  // are then left untouched.
  if (EFI_ERROR(AllocatePoolAt(EfiBootServicesData, bytes, &block, site)))
    return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(block);
  std::copy(gcd_.begin(), gcd_.end(), out);
  *count = gcd_.size();
  *map = out;
  return EFI_SUCCESS;
}

}  // namespace sim
