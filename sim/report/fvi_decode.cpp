/*
 * Decodes a firmware version record in two steps: FviRecordJson reads the bytes into JSON, and
 * FviRecordText lays that JSON out in columns without seeing the record again. The entries refer
 * to their label and text by string number, which StringAt resolves by walking the strings behind
 * the formatted area.
 */
#include "sim/report/fvi_decode.h"

#include <algorithm>
#include <sstream>

#include "sim/report/report_text.h"

namespace sim::report {

namespace {

using nlohmann::json;

constexpr size_t kCountOffset = 4, kEntriesOffset = 5, kEntrySize = 7;

// String n (1-based) of the string set after the formatted area; null for 0 or a missing one.
json StringAt(const std::vector<uint8_t> &record, unsigned n) {
  // Byte 1, the formatted area's length, is also where the strings start, so at least two bytes
  // are needed.
  if (n == 0 || record.size() < 2) return nullptr;
  size_t at = record[1];
  // Strings are zero-terminated and an empty one ends the set. If the last terminator is missing,
  // find returns the record's end: that string is cut there, and `at` then lies past the end and
  // stops the loop.
  for (unsigned index = 1; at < record.size() && record[at] != 0; ++index) {
    const size_t end = std::find(record.begin() + at, record.end(), 0) - record.begin();
    if (index == n) return std::string(record.begin() + at, record.begin() + end);
    at = end + 1;
  }
  return nullptr;
}

std::string Dotted(unsigned major, unsigned minor, unsigned revision, unsigned build, bool hex) {
  std::ostringstream s;
  if (hex) s << std::uppercase << std::hex;
  s << major << "." << minor << "." << revision << "." << build;
  return s.str();
}

}  // namespace

json FviRecordJson(const std::vector<uint8_t> &record) {
  const size_t count = record.size() > kCountOffset ? record[kCountOffset] : 0;
  const size_t formatted = record.size() > 1 ? record[1] : 0;
  json components = json::array();
  size_t at = kEntriesOffset;
  // An entry must fit both the declared length and the bytes present. With count 2 and a formatted
  // length of 12, the first entry ends at 5 + 7 = 12 and is read; the second would end at 19, so
  // the loop stops and "truncated" becomes true.
  for (size_t i = 0; i < count && at + kEntrySize <= std::min(formatted, record.size());
       ++i, at += kEntrySize) {
    const uint8_t *e = &record[at];
    // Low byte first: 0x34, 0x12 gives 0x1234, or 4660.
    const unsigned build = e[5] | (e[6] << 8);
    // All four fields must be filled with ones; a single FF, such as major 255, is still a
    // version.
    const bool captured = !(e[2] == 0xFF && e[3] == 0xFF && e[4] == 0xFF && build == 0xFFFF);
    components.push_back({{"label", StringAt(record, e[0])},
                          {"text", StringAt(record, e[1])},
                          {"name_string", e[0]},
                          {"text_string", e[1]},
                          {"major", e[2]},
                          {"minor", e[3]},
                          {"revision", e[4]},
                          {"build", build},
                          {"captured", captured},
                          {"version", captured ? json(Dotted(e[2], e[3], e[4], build, false))
                                               : json("not captured")},
                          {"version_hex", Dotted(e[2], e[3], e[4], build, true)}});
  }
  return {{"count", count}, {"truncated", components.size() < count}, {"components", components}};
}

std::string FviRecordText(const json &fvi) {
  std::ostringstream out;
  out << "    " << fvi["count"].get<size_t>() << " component(s)"
      << (fvi["truncated"].get<bool>() ? " (record shorter than its count says)" : "") << "\n";
  for (const json &c : fvi["components"]) {
    std::string label = c["label"].is_null() ? "(no label)" : S(c["label"]);
    std::string text = c["text"].is_null() ? "" : S(c["text"]);
    std::string line = "    " + label;
    // Pads to column 37, or by one blank when the label is longer, so that columns never run
    // together. The text is padded to column 47 in the same way.
    line.resize(std::max<size_t>(line.size() + 1, 37), ' ');
    line += text;
    line.resize(std::max<size_t>(line.size() + 1, 47), ' ');
    line += S(c["version"]);
    if (c["captured"].get<bool>()) line += " (hex " + S(c["version_hex"]) + ")";
    out << line << "\n";
  }
  return out.str();
}

FviDecoded DecodeFviRecord(const std::vector<uint8_t> &record) {
  FviDecoded d{FviRecordJson(record), {}};
  d.Text = FviRecordText(d.Json);
  return d;
}

}  // namespace sim::report
