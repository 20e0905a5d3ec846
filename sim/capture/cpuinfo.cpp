/*
 * Turns the text of /proc/cpuinfo into a CpuInfo in one pass over its lines, splitting each at its
 * first colon. A processor line opens a new block; the vendor, model name and flags are taken from
 * the first block, while numbering and address width are checked across all of them. Input that
 * breaks a rule throws CaptureError with the file and, where one is at fault, the line.
 */
#include "sim/capture/cpuinfo.h"

#include <algorithm>
#include <cstdlib>

#include "sim/capture/capture_source.h"
#include "sim/capture/findings.h"

namespace sim::capture {

namespace {

// The most processors a Linux kernel numbers (its largest NR_CPUS).
constexpr unsigned kMaxProcessorNumber = 8192;

// The trailing set includes a carriage return, so lines ending in CR LF give the same values.
std::string Trim(const std::string &s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// A decimal number of at most `max`, the whole of `text`.
std::optional<unsigned> Decimal(const std::string &text, unsigned max) {
  // strtoul alone would accept leading blanks, a sign and trailing text, so the digits are checked
  // first. The length limit keeps the number short enough to convert before it is held against
  // max.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > max) return std::nullopt;
  return unsigned(v);
}

}  // namespace

CpuInfo ParseCpuInfo(const std::string &file, const std::string &text) {
  CpuInfo info;
  size_t at = 0;
  unsigned line = 0;
  bool inFirst = false;
  while (at < text.size()) {
    // A last line without a newline ends at the text's size; the position then moves past the end
    // and stops the loop.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string s = text.substr(at, end - at);
    at = end + 1;
    ++line;
    const size_t colon = s.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(s.substr(0, colon)), value = Trim(s.substr(colon + 1));
    const auto fail = [&](const std::string &why) {
      throw CaptureError(file, "line " + std::to_string(line) + ": " + why);
    };
    if (key == "processor") {
      const std::optional<unsigned> n = Decimal(value, kMaxProcessorNumber - 1);
      if (!n)
        fail("processor '" + Printable(value.substr(0, 32)) + "': expected a number below " +
             std::to_string(kMaxProcessorNumber));
      if (!info.processors.empty() && *n <= info.processors.back())
        fail("processor " + std::to_string(*n) + " after processor " +
             std::to_string(info.processors.back()) +
             ": the kernel lists them in ascending order, each once");
      info.processors.push_back(*n);
      // True for the first block only, and cleared when the second processor line arrives.
      inFirst = info.processors.size() == 1;
      continue;
    }
    if (info.processors.empty()) continue;  // a header before the first processor
    if (key == "address sizes") {
      const size_t bits = value.find(" bits physical");
      const std::optional<unsigned> n =
          bits == std::string::npos ? std::nullopt : Decimal(value.substr(0, bits), 1000);
      if (!n || *n < 32 || *n > 52)
        fail("address sizes '" + Printable(value.substr(0, 64)) +
             "': expected 32 to 52 bits physical");
      // Widths are compared as they come, so the first one stated is what later processors must
      // match.
      if (info.addressBits && *info.addressBits != *n)
        fail("processor " + std::to_string(info.processors.back()) + " has " + std::to_string(*n) +
             " physical address bits, processor " + std::to_string(info.processors.front()) + " " +
             std::to_string(*info.addressBits));
      info.addressBits = *n;
    }
    if (!inFirst) continue;
    if (key == "vendor_id") info.vendor = Printable(value);
    if (key == "model name") info.modelName = Printable(value);
    // The added spaces let the flag match as a whole word at either end of the list, and keep
    // longer names that contain it from matching.
    if (key == "flags") info.mtrrFlag = (" " + value + " ").find(" mtrr ") != std::string::npos;
  }
  if (info.processors.empty()) throw CaptureError(file, "lists no processor");
  return info;
}

}  // namespace sim::capture
