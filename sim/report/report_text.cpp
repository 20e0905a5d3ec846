#include "sim/report/report_text.h"

#include <cstdio>

namespace sim::report {

void Title(std::ostream &out, const char *title) {
  out << "\n" << title << "\n" << std::string(std::char_traits<char>::length(title), '-') << "\n";
}

std::string S(const nlohmann::json &value) {
  return value.is_string() ? Printable(value.get<std::string>()) : value.dump();
}

std::string Printable(std::string text) {
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '.';
  return text;
}

size_t CountFailed(const nlohmann::json &calls) {
  size_t failed = 0;
  // The comparison adds 0 or 1; S lets a status that is not a string count as failed instead of
  // throwing.
  for (const auto &c : calls) failed += S(c["status"]) != "EFI_SUCCESS";
  return failed;
}

std::string Ms(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", double(ns) / 1e6);
  return text;
}

std::string HexBytes(const std::vector<uint8_t> &bytes) {
  std::string s;
  // Two digits and the terminating zero need three bytes.
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);
    s += b;
  }
  return s;
}

std::string TimesText(uint64_t count) {
  return count > 1 ? " (" + std::to_string(count) + " times)" : "";
}

}  // namespace sim::report
