// Small text helpers shared by the report writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::report {

// "0x" followed by `digits` upper-case hexadecimal digits.
std::string Hex(uint64_t value, int digits = 0);

// Digits of each kind of value in the report's JSON, so that every value of one kind has one
// width: the width of the value's type.
constexpr int kHexAddress = 0;    // addresses, lengths and pointers: no leading zeros
constexpr int kHexDigits64 = 16;  // 64-bit register contents, attributes and masks
constexpr int kHexDigits32 = 8;  // 32-bit values: status-code types and values, variable attributes
constexpr int kHexDigits24 = 6;  // the 24-bit PM timer
constexpr int kHexDigits16 = 4;  // SMBIOS handles, offsets within the 4 KiB capture page
constexpr int kHexDigits8 = 2;   // POST codes, fill bytes

// Classic 16-bytes-per-line dump with offsets and an ASCII column.
std::string HexDump(const uint8_t *data, size_t size, uint64_t baseOffset = 0);

// Parses hexadecimal byte text ("02 01 0C00", "0x02,0x01", ...): pairs of hex digits,
// ignoring spaces, commas, colons and a leading "0x" before each group. On error returns
// false and sets `errorOffset` to the character offset of the first bad character.
bool ParseHexBytes(const std::string &text, std::vector<uint8_t> &out, size_t &errorOffset);

}  // namespace sim::report
