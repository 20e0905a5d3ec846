/*
 * Turns the records a boot logged into one binary image. The records are joined first because the
 * entry point in front of them carries their total size, and the checksum is computed last because
 * it covers every other field.
 */
#include "sim/report/smbios_dump.h"

#include <cstring>

namespace sim::report {

namespace {

// The 64-bit entry point, 24 bytes.
#pragma pack(push, 1)
struct Smbios3EntryPoint {
  char Anchor[5];    // "_SM3_"
  uint8_t Checksum;  // all 24 bytes sum to 0
  uint8_t Length;
  uint8_t Major;
  uint8_t Minor;
  uint8_t DocRev;
  uint8_t Revision;  // 1: the 3.0 layout
  uint8_t Reserved;
  uint32_t TableMaximumSize;
  uint64_t TableAddress;
};
#pragma pack(pop)
static_assert(sizeof(Smbios3EntryPoint) == 24);

}  // namespace

std::string SmbiosDumpMissing(const SmbiosLog &log) {
  if (!log.Present) return "the board has no EFI_SMBIOS_PROTOCOL: no table";
  if (!log.EndOfTable) return "the boot ended before ExitBootServices closed the table";
  return "";
}

std::vector<uint8_t> SmbiosDump(const SmbiosLog &log) {
  std::vector<uint8_t> table;
  for (const SmbiosRecord &r : log.Table())
    table.insert(table.end(), r.Bytes.begin(), r.Bytes.end());

  Smbios3EntryPoint ep{};
  std::memcpy(ep.Anchor, "_SM3_", sizeof(ep.Anchor));
  ep.Length = sizeof(ep);
  ep.Major = log.Major;
  ep.Minor = log.Minor;
  ep.Revision = 1;
  ep.TableMaximumSize = uint32_t(table.size());
  ep.TableAddress = kSmbiosDumpTableOffset;
  uint8_t sum = 0;
  const auto *bytes = reinterpret_cast<const uint8_t *>(&ep);
  for (size_t i = 0; i < sizeof(ep); ++i) sum = uint8_t(sum + bytes[i]);
  // Checksum is still 0 while the bytes are summed. A sum of 0x5C gives 0xA4, and the two add up
  // to 0x100, which is 0 in a byte.
  ep.Checksum = uint8_t(-sum);

  // The 24-byte entry point leaves bytes 24 to 31 zero.
  std::vector<uint8_t> dump(kSmbiosDumpTableOffset, 0);
  std::memcpy(dump.data(), &ep, sizeof(ep));
  dump.insert(dump.end(), table.begin(), table.end());
  return dump;
}

}  // namespace sim::report
