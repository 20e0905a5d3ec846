/*
 * Holds a zero-filled byte area whose address is published in interface_.DataArea; Resize clears
 * it and may move it, so an address taken earlier must be fetched again.
 */
#include "sim/firmware/shared_data_area.h"

namespace sim {

SharedDataAreaModel::SharedDataAreaModel() {
  Resize(kDefaultSize);
}

void SharedDataAreaModel::Resize(size_t size) {
  area_.assign(size, 0);
  interface_.DataArea = area_.empty() ? nullptr : area_.data();
}

uint32_t SharedDataAreaModel::Read32(size_t offset) const {
  // With 16 bytes, offset 12 is read and offset 13 gives 0.
  if (offset > area_.size() || area_.size() - offset < 4) return 0;
  return uint32_t(area_[offset]) | uint32_t(area_[offset + 1]) << 8 |
         uint32_t(area_[offset + 2]) << 16 | uint32_t(area_[offset + 3]) << 24;
}

bool SharedDataAreaModel::Written(size_t offset, size_t length) const {
  for (size_t i = offset; i < area_.size() && i - offset < length; ++i)
    if (area_[i] != 0) return true;
  return false;
}

}  // namespace sim
