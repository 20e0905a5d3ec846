// SMBIOS records decoded for the report, field by field under the names and in the value
// forms dmidecode prints, so that a firmware engineer can set one beside the other. One row
// per decoded type; a type without a row is listed by its handle, length and strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/protocols/smbios.h"

namespace sim::report {

// One decoded field: a value, or a list of values (dmidecode's indented items). A cache-handle
// field also says what the handle points at (`Link`).
struct SmbiosField {
  std::string Name;
  std::string Value;
  std::vector<std::string> Items;
  bool IsList = false;
  std::string Link;
};

// What a decoder reads besides the record: the table it is in (for the records a handle
// points at) and the protocol's version (which decides some field forms).
struct SmbiosTableView {
  const std::vector<SmbiosRecord> &Records;
  uint8_t Major = 0, Minor = 0;
};

using SmbiosFields = std::vector<SmbiosField>;
using SmbiosDecodeFn = void (*)(const SmbiosRecord &record, const SmbiosTableView &table,
                                SmbiosFields &fields);

struct SmbiosDecoder {
  uint8_t Type;
  const char *Title;  // the heading dmidecode gives the record ("Processor Information")
  SmbiosDecodeFn Decode;
};

// The rows, by type.
std::span<const SmbiosDecoder> SmbiosDecoders();
// The row for `type`, or null.
const SmbiosDecoder *FindSmbiosDecoder(uint8_t type);

// String n of the record as dmidecode shows it: "Not Specified" for 0, "<BAD INDEX>" past the
// string set, unprintable bytes as '.'.
std::string SmbiosStringField(const SmbiosRecord &record, uint8_t number);
// A size given in kB as dmidecode prints it ("640 kB", "36 MB", "1536 kB").
std::string SmbiosSizeText(uint64_t kilobytes);

}  // namespace sim::report
