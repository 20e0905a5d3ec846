/*
 * Converts numbers and byte blocks to hexadecimal text, and such text back to bytes. Hex fills its
 * buffer from the end, HexDump builds rows of 16 bytes, and ParseHexBytes carries at most one
 * unpaired digit from character to character.
 */
#include "sim/report/hex.h"

#include <cctype>
#include <cstdio>

namespace sim::report {

// By hand: the report prints thousands of these per boot, and snprintf is most of their cost.
std::string Hex(uint64_t value, int digits) {
  // `digits` is a minimum: Hex(0x1F, 4) gives 0x001F, while a longer value is never cut. Padding
  // stops at text + 2 to leave room for the prefix.
  char text[2 + 64];
  char *end = text + sizeof text, *p = end;
  do {
    *--p = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (end - p < digits && p > text + 2) *--p = '0';
  *--p = 'x';
  *--p = '0';
  return std::string(p, end);
}

std::string HexDump(const uint8_t *data, size_t size, uint64_t baseOffset) {
  std::string out;
  char line[128];
  for (size_t row = 0; row < size; row += 16) {
    int n = std::snprintf(line, sizeof line, "%08llX ",
                          static_cast<unsigned long long>(baseOffset + row));
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (row + i < size) {
        n += std::snprintf(line + n, sizeof line - n, " %02X", data[row + i]);
        const char c = char(data[row + i]);
        ascii += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
      } else {
        // Blanks as wide as a byte keep the ASCII column aligned on a short last row.
        n += std::snprintf(line + n, sizeof line - n, "   ");
      }
    }
    out += line;
    out += "  ";
    out += ascii;
    out += '\n';
  }
  return out;
}

bool ParseHexBytes(const std::string &text, std::vector<uint8_t> &out, size_t &errorOffset) {
  out.clear();
  int pending = -1;
  size_t pendingAt = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Separators count only between bytes: "0 1" fails at offset 1, because a digit is pending
    // there.
    if (pending < 0 && (c == ' ' || c == ',' || c == ':' || c == '\t' || c == '\n' || c == '\r'))
      continue;
    if (pending < 0 && c == '0' && i + 1 < text.size() &&
        (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      errorOffset = i;
      return false;
    }
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (pending < 0) {
      pending = v;
      pendingAt = i;
    } else {
      out.push_back(uint8_t(pending * 16 + v));
      pending = -1;
    }
  }
  // An odd digit is reported where it stands: "123" fails with offset 2, and `out` keeps the 0x12
  // already parsed.
  if (pending >= 0) {
    errorOffset = pendingAt;
    return false;
  }
  return true;
}

}  // namespace sim::report
