// Hexadecimal in the report: "0x", upper-case digits, at least the width asked, never cut.
#include "sim/report/hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(Hex, DigitsAtLeastTheWidthAsked) {
  const struct {
    uint64_t value;
    int digits;
    const char *text;
  } cases[] = {
      {0, 0, "0x0"},
      {0, 16, "0x0000000000000000"},
      {0x1F, 8, "0x0000001F"},
      {0xABC, 2, "0xABC"},  // wider than asked: all digits kept
      {0x6FFFF000, 0, "0x6FFFF000"},
      {UINT64_MAX, 0, "0xFFFFFFFFFFFFFFFF"},
      {UINT64_MAX, 16, "0xFFFFFFFFFFFFFFFF"},
      {0x80, 3, "0x080"},
  };
  for (const auto &c : cases) EXPECT_EQ(sim::report::Hex(c.value, c.digits), c.text) << c.text;
}

// The same text as the C library's "%0*llX" for values of every length and every width the
// report uses.
TEST(Hex, SameAsPrintf) {
  for (int shift = 0; shift < 64; ++shift)
    for (const uint64_t value :
         {1ull << shift, (1ull << shift) - 1, (0x9E3779B97F4A7C15ull >> shift)})
      for (int digits = 0; digits <= 20; ++digits) {
        char expected[40];
        std::snprintf(expected, sizeof expected, "0x%0*llX", digits,
                      static_cast<unsigned long long>(value));
        EXPECT_EQ(sim::report::Hex(value, digits), expected) << value << " " << digits;
      }
}

}  // namespace
