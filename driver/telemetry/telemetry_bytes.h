// Little-endian fields at any byte offset: the telemetry records and the tables and
// variables they travel in are packed, so no field is assumed aligned.
#pragma once

#include "uefi/base.h"

namespace telemetry {

inline UINT16 LoadU16(const UINT8 *p) {
  return UINT16(p[0] | p[1] << 8);
}
inline UINT32 LoadU32(const UINT8 *p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}
inline UINT64 LoadU64(const UINT8 *p) {
  return UINT64(LoadU32(p)) | UINT64(LoadU32(p + 4)) << 32;
}
inline void StoreU16(UINT8 *p, UINT16 v) {
  p[0] = UINT8(v);
  p[1] = UINT8(v >> 8);
}
inline void StoreU32(UINT8 *p, UINT32 v) {
  for (int i = 0; i < 4; ++i) p[i] = UINT8(v >> (8 * i));
}
inline void StoreU64(UINT8 *p, UINT64 v) {
  for (int i = 0; i < 8; ++i) p[i] = UINT8(v >> (8 * i));
}

}  // namespace telemetry
