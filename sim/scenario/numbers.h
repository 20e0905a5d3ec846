// Unsigned 64-bit numbers as people write them in scenario files and on the command line:
// decimal, or hexadecimal after 0x; for sizes and addresses also a decimal with a K, M, G or
// T suffix. No sign, no blanks, no digit separators.
#pragma once

#include <cstdint>
#include <string_view>

namespace sim {

// What is wrong with the text of a number.
enum class NumberError {
  None,
  Empty,        // ""
  NoHexDigits,  // "0x" with nothing after it
  NotHex,       // "0x1G": a character after 0x that is not a hexadecimal digit
  NotDecimal,   // "-1", "x1"; without suffixes also "4K"
  TooLarge,     // 2^64 or more, before or after a suffix
  BadSuffix,    // "4KB", "4Q": digits followed by anything but one of K, M, G, T
  NotWhole,     // "4.5", "4.5G": a decimal point after the digits
};

// What the command line says for each error ("does not fit in 64 bits", ...).
const char *NumberErrorText(NumberError error);

// Decimal, or hexadecimal after 0x or 0X. `value` is set only on success.
NumberError ParseUnsigned(std::string_view text, uint64_t &value);

// ParseUnsigned's forms, and a decimal followed by one K, M, G or T in either case, which
// multiplies it by 2^10, 2^20, 2^30 or 2^40. `value` is set only on success.
NumberError ParseSize(std::string_view text, uint64_t &value);

}  // namespace sim
