// The number parser shared by the scenario loader and the command line: every case is read
// as a plain number and as a size (with K, M, G, T suffixes).
#include "sim/scenario/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace {

using sim::NumberError;

// What one parse gives: the error, and the value when there is none.
struct Result {
  NumberError Error;
  uint64_t Value;
  bool operator==(const Result &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Result &r) {
  if (r.Error != NumberError::None) return os << NumberErrorText(r.Error);
  return os << r.Value;
}

constexpr Result Ok(uint64_t value) {
  return {NumberError::None, value};
}
constexpr Result Err(NumberError error) {
  return {error, 0};
}

struct NumberCase {
  const char *Text;
  Result Plain;  // ParseUnsigned
  Result Size;   // ParseSize
};

constexpr uint64_t kMax = UINT64_MAX;

const NumberCase kCases[] = {
    // Decimal and hexadecimal, both limits.
    {"0", Ok(0), Ok(0)},
    {"42", Ok(42), Ok(42)},
    {"0012", Ok(12), Ok(12)},
    {"0x1f", Ok(0x1F), Ok(0x1F)},
    {"0X1F", Ok(0x1F), Ok(0x1F)},
    {"18446744073709551615", Ok(kMax), Ok(kMax)},
    {"18446744073709551616", Err(NumberError::TooLarge), Err(NumberError::TooLarge)},
    {"99999999999999999999", Err(NumberError::TooLarge), Err(NumberError::TooLarge)},
    {"0xFFFFFFFFFFFFFFFF", Ok(kMax), Ok(kMax)},
    {"0x10000000000000000", Err(NumberError::TooLarge), Err(NumberError::TooLarge)},
    {"0x000000000000000000001", Ok(1), Ok(1)},  // leading zeros are not digits that count
    // Not numbers.
    {"", Err(NumberError::Empty), Err(NumberError::Empty)},
    {"0x", Err(NumberError::NoHexDigits), Err(NumberError::NoHexDigits)},
    {"0xG", Err(NumberError::NotHex), Err(NumberError::NotHex)},
    {"0x1K", Err(NumberError::NotHex), Err(NumberError::NotHex)},  // no suffix on hexadecimal
    {"0x1 ", Err(NumberError::NotHex), Err(NumberError::NotHex)},
    {"x1", Err(NumberError::NotDecimal), Err(NumberError::NotDecimal)},
    {"-1", Err(NumberError::NotDecimal), Err(NumberError::NotDecimal)},
    {"+1", Err(NumberError::NotDecimal), Err(NumberError::NotDecimal)},
    {" 1", Err(NumberError::NotDecimal), Err(NumberError::NotDecimal)},
    {"K", Err(NumberError::NotDecimal), Err(NumberError::NotDecimal)},
    // Suffixes: powers of 1024 in either case, only one, only on decimal.
    {"4K", Err(NumberError::NotDecimal), Ok(4096)},
    {"4k", Err(NumberError::NotDecimal), Ok(4096)},
    {"1M", Err(NumberError::NotDecimal), Ok(uint64_t(1) << 20)},
    {"2G", Err(NumberError::NotDecimal), Ok(uint64_t(2) << 30)},
    {"3t", Err(NumberError::NotDecimal), Ok(uint64_t(3) << 40)},
    {"0K", Err(NumberError::NotDecimal), Ok(0)},
    {"16777215T", Err(NumberError::NotDecimal), Ok(uint64_t(0xFFFFFF) << 40)},
    {"16777216T", Err(NumberError::NotDecimal), Err(NumberError::TooLarge)},  // 2^64
    {"17179869184G", Err(NumberError::NotDecimal), Err(NumberError::TooLarge)},
    {"4KB", Err(NumberError::NotDecimal), Err(NumberError::BadSuffix)},
    {"4Q", Err(NumberError::NotDecimal), Err(NumberError::BadSuffix)},
    {"4 K", Err(NumberError::NotDecimal), Err(NumberError::BadSuffix)},
    {"1.5K", Err(NumberError::NotWhole), Err(NumberError::NotWhole)},
    {"4.5", Err(NumberError::NotWhole), Err(NumberError::NotWhole)},
    {"4.", Err(NumberError::NotDecimal), Err(NumberError::BadSuffix)},
    {"99999999999999999999K", Err(NumberError::TooLarge), Err(NumberError::TooLarge)},
};

Result Parsed(NumberError (*parse)(std::string_view, uint64_t &), std::string_view text) {
  uint64_t value = 0xDEAD;  // left alone on error
  const NumberError error = parse(text, value);
  if (error != NumberError::None) {
    EXPECT_EQ(value, 0xDEADu) << "value written on error for \"" << text << "\"";
    return Err(error);
  }
  return Ok(value);
}

TEST(Numbers, EveryCaseAsPlainNumberAndAsSize) {
  for (const NumberCase &c : kCases) {
    EXPECT_EQ(Parsed(sim::ParseUnsigned, c.Text), c.Plain) << "ParseUnsigned(\"" << c.Text << "\")";
    EXPECT_EQ(Parsed(sim::ParseSize, c.Text), c.Size) << "ParseSize(\"" << c.Text << "\")";
  }
}

// Digits stop at the end of the view, not at a terminator behind it.
TEST(Numbers, ReadsOnlyTheViewItIsGiven) {
  const std::string_view text = std::string_view("12345").substr(0, 2);
  EXPECT_EQ(Parsed(sim::ParseUnsigned, text), Ok(12));
  EXPECT_EQ(Parsed(sim::ParseSize, std::string_view("4KB").substr(0, 2)), Ok(4096));
}

}  // namespace
