// Small text helpers shared by the report writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::report {

// "0x" followed by `digits` upper-case hexadecimal digits.
std::string Hex(uint64_t value, int digits = 0);

// Classic 16-bytes-per-line dump with offsets and an ASCII column.
std::string HexDump(const uint8_t *data, size_t size, uint64_t baseOffset = 0);

// Parses hexadecimal byte text ("02 01 0C00", "0x02,0x01", ...): pairs of hex digits,
// ignoring spaces, commas, colons and a leading "0x" before each group. On error returns
// false and sets `errorOffset` to the character offset of the first bad character.
bool ParseHexBytes(const std::string &text, std::vector<uint8_t> &out, size_t &errorOffset);

}  // namespace sim::report
