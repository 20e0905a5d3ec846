/*
 * Turns text into unsigned 64-bit numbers in two steps. ParseLeading reads the digits and reports
 * where they stop; ParseUnsigned then demands that this is the end of the text, while ParseSize
 * also accepts one suffix letter there and shifts the value by it. Both write the output only when
 * they return None.
 */
#include "sim/scenario/numbers.h"

namespace sim {

namespace {

// A number read from the start of a text: hexadecimal must fill the text, decimal stops at
// the first character that is not a digit (`End`), where a suffix may follow.
struct Leading {
  NumberError Error = NumberError::None;
  uint64_t Value = 0;
  size_t End = 0;
};

int DigitValue(char c, unsigned base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Leading ParseLeading(std::string_view text) {
  Leading out;
  if (text.empty()) return {NumberError::Empty};
  const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned base = hex ? 16 : 10;
  size_t i = hex ? 2 : 0;
  if (hex && i == text.size()) return {NumberError::NoHexDigits};
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) break;
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With Value at
    // 1844674407370955161, the decimal digit 5 still passes and gives 2^64 - 1; the digit 6 is
    // TooLarge.
    if (out.Value > (UINT64_MAX - uint64_t(digit)) / base) return {NumberError::TooLarge};
    out.Value = out.Value * base + uint64_t(digit);
  }
  // Hexadecimal takes no suffix, so a leftover character is already an error here: "0x1G" stops at
  // index 3 of 4.
  if (hex && i != text.size()) return {NumberError::NotHex};
  if (i == 0) return {NumberError::NotDecimal};
  // Needs a digit after the point: "4.5" is NotWhole, while "4." returns with End at 1 and is
  // refused by the callers.
  if (i + 1 < text.size() && text[i] == '.' && DigitValue(text[i + 1], 10) >= 0)
    return {NumberError::NotWhole};
  out.End = i;
  return out;
}

// Powers of 1024 by suffix letter, either case.
struct Suffix {
  char Letter;
  unsigned Shift;
};
constexpr Suffix kSuffixes[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};

}  // namespace

const char *NumberErrorText(NumberError error) {
  switch (error) {
    case NumberError::None:
      return "no error";
    case NumberError::Empty:
      return "empty number";
    case NumberError::NoHexDigits:
      return "no hexadecimal digits after 0x";
    case NumberError::NotHex:
      return "not a hexadecimal number";
    case NumberError::NotDecimal:
      return "not a number";
    case NumberError::TooLarge:
      return "does not fit in 64 bits";
    case NumberError::BadSuffix:
      return "unknown suffix (K, M, G or T)";
    case NumberError::NotWhole:
      return "not a whole number";
  }
  return "?";
}

NumberError ParseUnsigned(std::string_view text, uint64_t &value) {
  const Leading number = ParseLeading(text);
  if (number.Error != NumberError::None) return number.Error;
  if (number.End != text.size()) return NumberError::NotDecimal;
  value = number.Value;
  return NumberError::None;
}

NumberError ParseSize(std::string_view text, uint64_t &value) {
  const Leading number = ParseLeading(text);
  if (number.Error != NumberError::None) return number.Error;
  if (number.End == text.size()) {
    value = number.Value;
    return NumberError::None;
  }
  if (number.End + 1 != text.size()) return NumberError::BadSuffix;
  const char letter = text[number.End];
  for (const Suffix &suffix : kSuffixes) {
    if (letter != suffix.Letter && letter != suffix.Letter - 'A' + 'a') continue;
    // The largest value that loses no bits in the shift: for K, 2^54 - 1 passes and 2^54 is
    // TooLarge.
    if (number.Value > (UINT64_MAX >> suffix.Shift)) return NumberError::TooLarge;
    value = number.Value << suffix.Shift;
    return NumberError::None;
  }
  return NumberError::BadSuffix;
}

}  // namespace sim
