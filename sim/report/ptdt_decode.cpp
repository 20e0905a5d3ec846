#include "sim/report/ptdt_decode.h"

#include <cstdio>
#include <cstring>

#include "sim/firmware/known_guids.h"

namespace sim::report {

namespace {

constexpr size_t kHeader = 36;
constexpr size_t kRecordHeader = 5;
constexpr size_t kItemFixed = 48;    // header and body
constexpr size_t kDeviceFixed = 28;  // through the data offset
constexpr size_t kHealthFields = 19;

uint64_t Get(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | p[i];
  return v;
}

std::string Chars(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += p[i] >= 0x20 && p[i] < 0x7F ? char(p[i]) : '.';
  return s;
}

// UCS-2 characters from `p` up to the NUL, within `bytes`; false when no NUL comes.
bool Ucs2(const uint8_t *p, size_t bytes, std::u16string &out) {
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const char16_t c = char16_t(p[i] | p[i + 1] << 8);
    if (c == 0) return true;
    out.push_back(c);
  }
  return false;
}

void DecodeItem(const uint8_t *r, PtdtRecord &record) {
  if (record.Length < kItemFixed + 2) {
    record.Damage = "shorter than an item record's 50 bytes";
    return;
  }
  record.Body.assign(r + 8, r + kItemFixed);
  if (!Ucs2(r + kItemFixed, record.Length - kItemFixed, record.Name))
    record.Damage = "its name has no NUL inside the record";
}

void DecodeDevice(const uint8_t *r, PtdtRecord &record) {
  if (record.Length < kDeviceFixed) {
    record.Damage = "shorter than a device record's 28 fixed bytes";
    return;
  }
  record.HealthOk = r[7];
  std::memcpy(&record.InfoType, r + 8, sizeof(EFI_GUID));
  record.DataOffset = uint32_t(Get(r + 24, 4));
  if (record.DataOffset < kDeviceFixed || record.DataOffset > record.Length) {
    record.Damage = "its data offset lies outside the record";
    return;
  }
  if (!Ucs2(r + kDeviceFixed, record.DataOffset - kDeviceFixed, record.Text))
    record.Damage = "its device text has no NUL before the data offset";
  record.Data.assign(r + record.DataOffset, r + record.Length);
  if (GuidEqual(record.InfoType, BoardHealthType()) && record.Data.size() >= kHealthFields)
    record.BoardHealth = PtdtBoardHealth{Get(&record.Data[1], 8), Get(&record.Data[9], 8),
                                         uint16_t(Get(&record.Data[17], 2))};
}

}  // namespace

const EFI_GUID &BoardHealthType() {
  return KnownGuidOf("board-health information");
}

std::string PrintableUcs2(const std::u16string &text) {
  std::string s;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      s += char(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", unsigned(c));
      s += escaped;
    }
  }
  return s;
}

PtdtTable DecodePtdt(const std::vector<uint8_t> &bytes) {
  PtdtTable t;
  if (bytes.size() < kHeader) return t;
  const uint8_t *p = bytes.data();
  t.Present = true;
  t.Length = uint32_t(Get(p + 4, 4));
  t.Revision = p[8];
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = uint8_t(sum + b);
  t.ChecksumValid = sum == 0 && t.Length == bytes.size();
  t.OemId = Chars(p + 10, 6);
  t.OemTableId = Chars(p + 16, 8);
  t.OemRevision = uint32_t(Get(p + 24, 4));
  t.CreatorId = Chars(p + 28, 4);
  t.CreatorRevision = uint32_t(Get(p + 32, 4));
  const size_t end = std::min<size_t>(t.Length, bytes.size());
  size_t at = kHeader;
  while (at < end) {
    if (end - at < kRecordHeader) {
      t.WalkEnd = std::to_string(end - at) + " byte(s) at offset " + std::to_string(at) +
                  ", too few for a record header";
      break;
    }
    PtdtRecord record;
    record.Offset = at;
    record.Type = uint16_t(Get(p + at, 2));
    record.Length = uint16_t(Get(p + at + 2, 2));
    record.Revision = p[at + 4];
    if (record.Length <= kRecordHeader) {
      t.WalkEnd = "a record length of " + std::to_string(record.Length) + " at offset " +
                  std::to_string(at);
      break;
    }
    if (record.Length > end - at) {
      t.WalkEnd = "a record of " + std::to_string(record.Length) + " bytes at offset " +
                  std::to_string(at) + " runs past the table";
      break;
    }
    if (record.Type == 0)
      DecodeItem(p + at, record);
    else if (record.Type == 1)
      DecodeDevice(p + at, record);
    t.Records.push_back(std::move(record));
    at += t.Records.back().Length;
  }
  return t;
}

}  // namespace sim::report
