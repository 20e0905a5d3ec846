// Cache and processor HOB payloads written from their documented layouts, for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace smbios_test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes &b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline Bytes Text(const std::vector<std::string> &strings) {
  Bytes b;
  for (const auto &s : strings) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  return b;
}

// A cache HOB payload as a board gives it: processor index, an enabled write-back internal
// cache of `kilobytes` (64 kB units above 32 MB), synchronous SRAM, unified, then its name.
inline Bytes RealCacheHob(uint16_t processor, unsigned level, uint32_t kilobytes,
                          uint8_t errorCorrection, uint8_t associativity, const std::string &name) {
  Bytes p(27);
  Put16(p, 0, processor);
  p[4] = 1;
  Put16(p, 5, uint16_t(0x0180 | (level - 1)));
  const bool coarse = kilobytes > 0x7FFF;
  const uint16_t size16 = coarse ? uint16_t(0x8000 | (kilobytes / 64)) : uint16_t(kilobytes);
  const uint32_t size32 = kilobytes > 0x7FFFFFFF ? 0x80000000u | (kilobytes / 64) : kilobytes;
  Put16(p, 7, size16);
  Put16(p, 9, size16);
  Put16(p, 11, 0x0020);
  Put16(p, 13, 0x0020);
  p[16] = errorCorrection;
  p[17] = 0x05;
  p[18] = associativity;
  Put32(p, 19, size32);
  Put32(p, 23, size32);
  const Bytes strings = Text({name});
  p.insert(p.end(), strings.begin(), strings.end());
  p.push_back(0);
  return p;
}

struct ProcessorFields {
  uint16_t Index = 0;
  uint8_t ManufacturerString = 1, VersionString = 2;
  uint16_t Family = 0x01;  // Other
  uint16_t Cores = 8, Enabled = 8, Threads = 16;
};

// A processor HOB payload: the 34 fixed bytes, then the string list as given.
inline Bytes ProcessorHob(const ProcessorFields &f, Bytes strings) {
  Bytes p(34);
  Put16(p, 0, 0xDEAD);  // not read
  Put16(p, 2, f.Index);
  p[4] = 0x03;
  Put16(p, 5, f.Family);
  p[7] = f.ManufacturerString;
  for (int i = 0; i < 8; ++i) p[8 + i] = uint8_t(0xA0 + i);
  p[16] = f.VersionString;
  p[17] = 0x8B;
  Put16(p, 18, 100);
  Put16(p, 20, 4800);
  Put16(p, 22, 3600);
  p[24] = 0x41;
  p[25] = 0x06;
  Put16(p, 26, f.Cores);
  Put16(p, 28, f.Enabled);
  Put16(p, 30, f.Threads);
  Put16(p, 32, 0x00FC);
  p.insert(p.end(), strings.begin(), strings.end());
  return p;
}

}  // namespace smbios_test
