// Builds a HOB list for a scenario: the PHIT first, then GUID-extension and other HOBs, then
// the end-of-list marker. Raw HOBs may be deliberately malformed (a length of 0, a length
// that runs past the list) so the driver's walk can be tested against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/hob.h"

namespace sim {

class HobBuilder {
 public:
  // Starts the list with a PHIT (version 9, the given boot mode); Firmware::InstallHobList
  // fills its memory fields and end-of-list pointer.
  explicit HobBuilder(uint32_t bootMode = 0);

  // GUID-extension HOB: 24-byte header and the payload. With `align8` the length is rounded
  // up to a multiple of 8 (zero padding), as PEI does; without it the length is exact.
  HobBuilder &AddGuid(const EFI_GUID &name, const std::vector<uint8_t> &payload,
                      bool align8 = true);
  HobBuilder &AddGuid(const EFI_GUID &name, const void *payload, size_t size, bool align8 = true);

  // A HOB of any type: 8-byte header with length 8 + body (rounded up with `align8`), then
  // the body.
  HobBuilder &AddHob(uint16_t type, const std::vector<uint8_t> &body, bool align8 = true);

  // A header with exactly this type and declared length, followed by exactly these bytes,
  // whatever the length says (0, shorter or longer than what follows).
  HobBuilder &AddRaw(uint16_t type, uint16_t declaredLength, const std::vector<uint8_t> &body = {});

  // Bytes appended verbatim.
  HobBuilder &AddBytes(const std::vector<uint8_t> &bytes);

  // Appends the end-of-list HOB now (Finish adds it when this was never called).
  HobBuilder &End();

  // The finished list.
  std::vector<uint8_t> Finish() const;

  // Offset at which the next HOB would start.
  size_t Size() const { return bytes_.size(); }

 private:
  void Header(uint16_t type, uint16_t length);
  std::vector<uint8_t> bytes_;
  bool ended_ = false;
};

}  // namespace sim
