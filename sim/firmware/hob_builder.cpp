/*
 * Builds a HOB list as one growing byte vector. The constructor writes the handoff HOB, so it
 * comes first, and the Add methods append in call order and return the builder for chaining.
 * AddGuid and AddHob work out the length field themselves, while AddRaw and AddBytes write what
 * they are given. Finish returns the bytes closed by an end HOB.
 */
#include "sim/firmware/hob_builder.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr uint32_t kPhitVersion = 9;

// Adding 7 and clearing the low three bits gives the next multiple of 8: 29 becomes 32, and 24
// stays 24.
size_t RoundUp8(size_t n) {
  return (n + 7) & ~size_t(7);
}

}  // namespace

HobBuilder::HobBuilder(uint32_t bootMode) {
  // Fields not set below stay zero, the memory addresses among them.
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit.Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit.Version = kPhitVersion;
  phit.BootMode = bootMode;
  AddBytes(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&phit),
                                reinterpret_cast<const uint8_t *>(&phit) + sizeof phit));
}

void HobBuilder::Header(uint16_t type, uint16_t length) {
  EFI_HOB_GENERIC_HEADER header{type, length, 0};
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&header);
  bytes_.insert(bytes_.end(), p, p + sizeof header);
}

HobBuilder &HobBuilder::AddGuid(const EFI_GUID &name, const void *payload, size_t size,
                                bool align8) {
  size_t length = sizeof(EFI_HOB_GUID_TYPE) + size;
  if (align8) length = RoundUp8(length);
  // Checked after rounding, which can itself cross the limit: a 65510-byte payload makes 65534,
  // which fits, but rounds up to 65536. Without the check the cast below would cut the length
  // short.
  if (length > 0xFFFF)
    throw std::length_error("a GUID HOB payload of " + std::to_string(size) +
                            " bytes does not fit the 16-bit HOB length");
  Header(EFI_HOB_TYPE_GUID_EXTENSION, uint16_t(length));
  const uint8_t *g = reinterpret_cast<const uint8_t *>(&name);
  bytes_.insert(bytes_.end(), g, g + sizeof name);
  const uint8_t *p = static_cast<const uint8_t *>(payload);
  // The test keeps a null payload of size 0 away from the pointer arithmetic.
  if (size != 0) bytes_.insert(bytes_.end(), p, p + size);
  // The padding is zeroed and counted in the HOB length: 5 payload bytes make 29, so 3 zeros
  // follow.
  bytes_.resize(bytes_.size() + (length - sizeof(EFI_HOB_GUID_TYPE) - size), 0);
  return *this;
}

HobBuilder &HobBuilder::AddGuid(const EFI_GUID &name, const std::vector<uint8_t> &payload,
                                bool align8) {
  return AddGuid(name, payload.data(), payload.size(), align8);
}

HobBuilder &HobBuilder::AddHob(uint16_t type, const std::vector<uint8_t> &body, bool align8) {
  size_t length = sizeof(EFI_HOB_GENERIC_HEADER) + body.size();
  if (align8) length = RoundUp8(length);
  if (length > 0xFFFF)
    throw std::length_error("a HOB body of " + std::to_string(body.size()) +
                            " bytes does not fit the 16-bit HOB length");
  Header(type, uint16_t(length));
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  bytes_.resize(bytes_.size() + (length - sizeof(EFI_HOB_GENERIC_HEADER) - body.size()), 0);
  return *this;
}

// The declared length is neither checked against the body nor padded, so the two may differ. A
// reader that steps by the length then won't land at the end of the body.
HobBuilder &HobBuilder::AddRaw(uint16_t type, uint16_t declaredLength,
                               const std::vector<uint8_t> &body) {
  Header(type, declaredLength);
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  return *this;
}

HobBuilder &HobBuilder::AddBytes(const std::vector<uint8_t> &bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

HobBuilder &HobBuilder::End() {
  Header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  ended_ = true;
  return *this;
}

std::vector<uint8_t> HobBuilder::Finish() const {
  if (ended_) return bytes_;
  // The end HOB goes onto a copy, so the builder itself stays open: more HOBs can be added and
  // Finish called again. After End the bytes are returned as they are, without a second end HOB.
  HobBuilder copy = *this;
  copy.End();
  return copy.bytes_;
}

}  // namespace sim
