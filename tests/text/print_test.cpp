#include "driver/text/print.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

uint64_t Ptr(const void *p) {
  return reinterpret_cast<uint64_t>(p);
}
uint64_t Neg(int64_t v) {
  return static_cast<uint64_t>(v);
}
uint64_t Err(uint64_t k) {
  return EFI_ERROR_BIT | k;
}

std::u16string Widen(const std::string &s) {
  std::u16string w;
  for (unsigned char c : s) w += char16_t(c);
  return w;
}

// Prints `format` (8-bit) into a buffer of `size` characters with 8-bit output and checks
// that nothing lands past the buffer. Returns the text; `result` receives the engine's result.
std::string Print8(const std::string &format, const std::vector<uint64_t> &args, size_t size,
                   uint64_t *result, UINTN flags = 0) {
  std::vector<char> buffer(size + 16, '#');
  *result = PrintFormatCore(buffer.data(), size, flags, format.c_str(),
                            PrintArgs{args.data(), args.size()});
  for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "past the buffer";
  return std::string(buffer.data(), strnlen(buffer.data(), size));
}

std::u16string PrintWide(const std::u16string &format, const std::vector<uint64_t> &args,
                         size_t size, uint64_t *result) {
  std::vector<char16_t> buffer(size + 16, u'#');
  *result = PrintFormatCore(buffer.data(), size, kPrintWide, format.c_str(),
                            PrintArgs{args.data(), args.size()});
  for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], u'#') << "past the buffer";
  size_t n = 0;
  while (n < size && buffer[n] != 0) ++n;
  return std::u16string(buffer.data(), n);
}

uint64_t Count8(const std::string &format, const std::vector<uint64_t> &args) {
  return PrintFormatCore(nullptr, 0, PF_COUNT, format.c_str(), PrintArgs{args.data(), args.size()});
}

struct Case {
  std::string Format;
  std::vector<uint64_t> Args;
  std::string Expected;
};

// 100 characters without a "%" or a line end: longer than the blocks the runs are read in.
constexpr char kLong[] =
    "The quick brown fox jumps over the lazy dog, 0123456789; "
    "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG";
constexpr char16_t kLongWide[] =
    u"The quick brown fox jumps over the lazy dog, 0123456789; "
    u"THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG";
static_assert(sizeof kLong == 101 && sizeof kLongWide == 202);

const EFI_GUID kPcAnsi = {
    0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
const EFI_TIME kTime = {2024, 12, 31, 23, 59, 58, 0, 0, 0, 0, 0};

// Every case is checked in printing mode with 8-bit and with UCS-2 format and output, and in
// counting mode, which must give the printed length. (Long: it is the table itself.)
const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      // Signs, width, justification.
      {"%d", {Neg(-42)}, "-42"},
      {"%5d", {42}, "   42"},
      {"%-5d", {42}, "42   "},
      {"%+d", {42}, "+42"},
      {"% d", {42}, " 42"},
      {"%+ d", {42}, "+42"},
      {"% +d", {Neg(-1)}, "-1"},
      {"%+x", {0x1A}, "+1A"},
      {"% x", {0x1A}, " 1A"},
      {"% X", {0x1A}, " 1A"},
      {"% 4X", {0xA}, " 00A"},
      {"%+ x", {0x1A}, "+1A"},
      {"% u", {7}, " 7"},
      {"%+u", {7}, "7"},
      {"%5-d", {42}, "42   "},
      // 32 and 64 bits.
      {"%x", {Neg(-1)}, "FFFFFFFF"},
      {"%lx", {Neg(-1)}, "FFFFFFFFFFFFFFFF"},
      {"%Lx", {Neg(-1)}, "FFFFFFFFFFFFFFFF"},
      {"%u", {Neg(-1)}, "4294967295"},
      {"%lu", {Neg(-1)}, "18446744073709551615"},
      {"%d", {0x80000000}, "-2147483648"},
      {"%d", {0x1FFFFFFFF}, "-1"},
      {"%ld", {0x8000000000000000}, "-9223372036854775808"},
      {"%ld", {0x7FFFFFFFFFFFFFFF}, "9223372036854775807"},
      // Hexadecimal forms.
      {"%X", {0xABC}, "ABC"},
      {"%08X", {0xABC}, "00000ABC"},
      {"%4X", {0xABC}, "0ABC"},
      {"%4x", {0xABC}, " ABC"},
      {"%-6X", {0xABC}, "ABC   "},
      {"%x", {0xabcdef}, "ABCDEF"},
      {"%p", {0x1234}, "1234"},
      {"%8p", {0x1234}, "00001234"},
      {"%+ p", {0x10}, "10"},
      {"%p", {0x123456789A}, "123456789A"},
      // Precision and zero padding.
      {"%.5d", {42}, "00042"},
      {"%.5d", {Neg(-42)}, "-00042"},
      {"%6d", {Neg(-42)}, "   -42"},
      {"%05d", {Neg(-42)}, "-0042"},
      {"%+05d", {42}, "+0042"},
      {"%8.5d", {42}, "   00042"},
      {"%-05d", {42}, "42   "},
      {"%08.3d", {42}, "     042"},
      {"%.d", {0}, "0"},
      {"%0d", {42}, "42"},
      // Grouping.
      {"%,d", {1234567}, "1,234,567"},
      {"%,d", {Neg(-1234)}, "-1,234"},
      {"%,08d", {1234}, "   1,234"},
      {"%,.5d", {42}, "42"},
      {"%,d", {123}, "123"},
      {"%,d", {1000}, "1,000"},
      {"%,lu", {Neg(-1)}, "18,446,744,073,709,551,615"},
      {"%,x", {0x123456}, "123456"},
      {"%-,10d", {123456}, "123,456   "},
      // Zero with precision 0.
      {"%.0d", {0}, ""},
      {"%5.0d", {0}, "     "},
      {"%+.0d", {0}, "+"},
      {"%.0x", {0}, ""},
      {"%.0d", {7}, "7"},
      {"%,.0d", {0}, "0"},
      // Characters that print themselves.
      {"%i", {}, "i"},
      {"%%", {}, "%"},
      {"%5%", {}, "    %"},
      {"%-3%|", {}, "%  |"},
      {"%hd", {}, "hd"},
      {"%#x", {}, "#x"},
      {"%.0%", {}, ""},
      // Characters.
      {"%c", {0x41}, "A"},
      {"%3c", {0x41}, "  A"},
      {"%-3c|", {0x41}, "A  |"},
      {"%c", {0}, " "},
      {"%c", {0x10041}, "A"},
      // Strings.
      {"%s", {0}, "<null string>"},
      {"%a", {0}, "<null string>"},
      {"%.3s", {Ptr(u"abcdef")}, "abc"},
      {"%.s", {Ptr(u"abc")}, "a"},
      {"%.10s", {Ptr(u"abc")}, "       abc"},
      {"%-8s|", {Ptr(u"ab")}, "ab      |"},
      {"%S", {Ptr(u"wide")}, "wide"},
      {"%a", {Ptr("narrow")}, "narrow"},
      {"%6a", {Ptr("ab")}, "    ab"},
      {"%s|", {Ptr(u"")}, "|"},
      {"%.*s", {2, Ptr(u"abcdef")}, "ab"},
      {"%*d", {6, 42}, "    42"},
      {"%-*d|", {4, 7}, "7   |"},
      {"%*.*d", {6, 3, 5}, "   005"},
      {"%.3a", {Ptr("ab\0cdef")}, " ab"},
      // Status texts.
      {"%r", {0}, "Success"},
      {"%r", {5}, "Warning Stale Data"},
      {"%r", {6}, "00000006"},
      {"%r", {Err(1)}, "Load Error"},
      {"%r", {Err(13)}, "Media changed"},
      {"%r", {Err(29)}, "Reserved (29)"},
      {"%r", {Err(33)}, "Compromised Data"},
      {"%r", {Err(34)}, "00000022"},
      {"%r", {Err(0)}, "00000000"},
      {"%r", {0x123456789}, "23456789"},
      {"%20r", {Err(14)}, "           Not Found"},
      {"%-12r|", {Err(14)}, "Not Found   |"},
      {"%.4r", {Err(9)}, "Out "},
      // GUID and time.
      {"%g", {Ptr(&kPcAnsi)}, "E0C14753-F9BE-11D2-9A0C-0090273FC14D"},
      {"%g", {0}, "<null guid>"},
      {"%40g", {Ptr(&kPcAnsi)}, "    E0C14753-F9BE-11D2-9A0C-0090273FC14D"},
      {"%.8g", {Ptr(&kPcAnsi)}, "E0C14753"},
      {"%t", {Ptr(&kTime)}, "12/31/2024  23:59"},
      {"%t", {0}, "<null time>"},
      // Line ends.
      {"a\nb", {}, "a\r\nb"},
      {"a\n\rb", {}, "a\r\nb"},
      {"a\r\nb", {}, "a\r\nb"},
      {"a\rb", {}, "a\rb"},
      {"\n\n", {}, "\r\n\r\n"},
      {"\r\r", {}, "\r\r"},
      {"%\n", {}, "\r\n"},
      {"%4\r\n", {}, "  \r\n"},
      {"%3\r", {}, "  \r"},
      // A precision cuts the line-end text like any other text, and is its minimum field.
      {"%.1\n", {}, "\r"},
      {"%.1\r\nx", {}, "\rx"},
      {"%.0\n", {}, ""},
      {"%.4\n", {}, "  \r\n"},
      // The format ends inside a "%" element.
      {"ab%", {}, "ab"},
      {"ab%5", {}, "ab     "},
      {"%-", {}, ""},
      // Counting mode equals printing mode.
      {"%2d", {12345}, "12345"},
      {"%0X", {0}, "0"},
      // Arguments: missing ones read zero, extra ones are ignored.
      {"%d %d %x", {7}, "7 0 0"},
      {"%s", {}, "<null string>"},
      {"%*d", {}, "0"},
      {"%d", {1, 2, 3}, "1"},
      {"plain text", {99}, "plain text"},
      {"", {}, ""},
      // Runs of text longer than a block, and runs next to pads and other elements.
      {kLong, {}, kLong},
      {std::string(kLong) + "%d" + kLong, {7}, std::string(kLong) + "7" + kLong},
      {"%5d" + std::string(kLong), {1}, "    1" + std::string(kLong)},
      {"%-5a|%a|", {Ptr("ab"), Ptr(kLong)}, "ab   |" + std::string(kLong) + "|"},
      {"%.70a|", {Ptr(kLong)}, std::string(kLong, 70) + "|"},
      {"%90.70a|", {Ptr(kLong)}, std::string(20, ' ') + std::string(kLong, 70) + "|"},
      {"%s|", {Ptr(kLongWide)}, std::string(kLong) + "|"},
      {"%.65s|", {Ptr(kLongWide)}, std::string(kLong, 65) + "|"},
      // A tab (or another control character) does not end a run; line ends do.
      {"a\tb\x01c" + std::string(kLong) + "\t%d", {5}, "a\tb\x01c" + std::string(kLong) + "\t5"},
      {std::string(kLong) + "\n" + kLong + "\r", {}, std::string(kLong) + "\r\n" + kLong + "\r"},
  };
  return cases;
}

TEST(PrintFormat, LaysOutEveryCaseAlikeInBothWidthsAndCountingMode) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE("format \"" + c.Format + "\"");
    uint64_t printed = 0, printedWide = 0;
    EXPECT_EQ(Print8(c.Format, c.Args, 256, &printed), c.Expected);
    EXPECT_EQ(printed, c.Expected.size());
    EXPECT_EQ(PrintWide(Widen(c.Format), c.Args, 256, &printedWide), Widen(c.Expected));
    EXPECT_EQ(printedWide, c.Expected.size());
    EXPECT_EQ(Count8(c.Format, c.Args), c.Expected.size());
    const std::u16string wide = Widen(c.Format);
    EXPECT_EQ(PrintFormatCore(nullptr, 0, kPrintWideCount, wide.c_str(),
                              PrintArgs{c.Args.data(), c.Args.size()}),
              c.Expected.size());
  }
}

TEST(PrintFormat, CutsTheTextAtTheReservedLastSlot) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE("format \"" + c.Format + "\"");
    for (size_t size = 1; size <= c.Expected.size() + 1; ++size) {
      uint64_t result = 0, resultWide = 0;
      const std::string expect = c.Expected.substr(0, size - 1);
      EXPECT_EQ(Print8(c.Format, c.Args, size, &result), expect) << "size " << size;
      EXPECT_EQ(result, expect.size());
      EXPECT_EQ(PrintWide(Widen(c.Format), c.Args, size, &resultWide), Widen(expect));
      EXPECT_EQ(resultWide, expect.size());
    }
  }
  uint64_t result = 0;
  EXPECT_EQ(Print8("abcdefghij", {}, 5, &result), "abcd");
  EXPECT_EQ(result, 4u);
  EXPECT_EQ(Print8("abcdefghij", {}, 1, &result), "");
  EXPECT_EQ(result, 0u);
}

// PrintFormatFit prints what PrintFormatCore prints and tells a text that fit whole from one
// that was cut. At the exact size (text and terminator) a text fits when nothing of the format
// is left once the last slot is reached; a format whose rest prints nothing counts as cut there
// (the rest is not looked at), so only a number, if any, is checked at that size.
TEST(PrintFormat, FitSaysWhetherTheWholeTextFit) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE("format \"" + c.Format + "\"");
    for (size_t size = 1; size <= c.Expected.size() + 2; ++size) {
      std::vector<char> buffer(size + 16, '#');
      const uint64_t result = PrintFormatFit(buffer.data(), size, 0, c.Format.c_str(),
                                             PrintArgs{c.Args.data(), c.Args.size()});
      const std::string expect = c.Expected.substr(0, size - 1);
      EXPECT_EQ(std::string(buffer.data(), strnlen(buffer.data(), size)), expect) << size;
      for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "past the buffer";
      if (size <= c.Expected.size()) {
        EXPECT_EQ(result, kPrintDidNotFit) << "size " << size;
      } else if (size > c.Expected.size() + 1) {
        EXPECT_EQ(result, c.Expected.size()) << "size " << size;
      } else if (result != kPrintDidNotFit) {
        EXPECT_EQ(result, c.Expected.size());
      }
    }
  }
  const uint64_t empty[] = {reinterpret_cast<uint64_t>("")};
  const struct {
    const char *Format;
    size_t Size;
    uint64_t Expected;
  } edges[] = {
      {"abc", 4, 3},                  // the format ends where the text fills the buffer
      {"abc%a", 4, kPrintDidNotFit},  // the buffer is full before the empty %a is looked at
      {"abc%a", 5, 3},
      {"", 1, 0},
      {"abc", 0, kPrintDidNotFit},  // rejected
  };
  for (const auto &e : edges) {
    char buffer[8] = {};
    EXPECT_EQ(PrintFormatFit(e.Size ? buffer : nullptr, e.Size, 0, e.Format, PrintArgs{empty, 1}),
              e.Expected)
        << e.Format << ", size " << e.Size;
  }
  // Counting is not a way of fitting: PF_COUNT is ignored and the text is printed.
  char16_t wide[8] = {};
  EXPECT_EQ(PrintFormatFit(wide, 8, kPrintWideCount, u"ab%d", PrintArgs{empty, 0}), 3u);
  EXPECT_EQ(std::u16string(wide), u"ab0");
}

// An 8-bit format into UCS-2 output and a UCS-2 format into 8-bit output give the same texts,
// cut at every buffer size, and count alike.
TEST(PrintFormat, MixedWidthsLayOutEveryCaseAlike) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE("format \"" + c.Format + "\"");
    const PrintArgs args{c.Args.data(), c.Args.size()};
    const std::u16string wideFormat = Widen(c.Format);
    EXPECT_EQ(PrintFormatCore(nullptr, 0, PF_WIDE_OUT | PF_COUNT, c.Format.c_str(), args),
              c.Expected.size());
    EXPECT_EQ(PrintFormatCore(nullptr, 0, PF_WIDE_FMT | PF_COUNT, wideFormat.c_str(), args),
              c.Expected.size());
    for (size_t size = 1; size <= c.Expected.size() + 1; ++size) {
      const std::string expect = c.Expected.substr(0, size - 1);
      std::vector<char16_t> wide(size + 8, u'#');
      const uint64_t n = PrintFormatCore(wide.data(), size, PF_WIDE_OUT, c.Format.c_str(), args);
      EXPECT_EQ(n, expect.size()) << "size " << size;
      EXPECT_EQ(std::u16string(wide.data()), Widen(expect)) << "size " << size;
      EXPECT_EQ(wide[size], u'#') << "past the buffer, size " << size;
      std::vector<char> narrow(size + 8, '#');
      const uint64_t m =
          PrintFormatCore(narrow.data(), size, PF_WIDE_FMT, wideFormat.c_str(), args);
      EXPECT_EQ(m, expect.size()) << "size " << size;
      EXPECT_EQ(std::string(narrow.data()), expect) << "size " << size;
      EXPECT_EQ(narrow[size], '#') << "past the buffer, size " << size;
    }
  }
}

// Formats and strings that end at the end of a page, before one that cannot be read: texts
// are read in blocks, which must stay in the pages the text lies in. Every length up to a
// few blocks puts the end at another place in a block; UCS-2 texts also at odd addresses.
TEST(PrintFormat, ReadsNoFurtherThanThePageOfTheTextsEnd) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char *>(map) + page, page, PROT_NONE), 0);
  char *const end = static_cast<char *>(map) + page;  // the first byte that cannot be read

  // Places `bytes` at the end of the readable page, `shift` bytes before it.
  auto place = [end](const void *bytes, size_t size, size_t shift) {
    char *at = end - shift - size;
    std::memcpy(at, bytes, size);
    return static_cast<const void *>(at);
  };
  for (size_t length = 0; length <= 140; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::string text;
    for (size_t i = 0; i < length; ++i) text += kLong[(i * 7) % 100];
    const std::u16string wideText = Widen(text);
    char out[256];
    char16_t wideOut[256];
    // The text as a format of its own, 8-bit and UCS-2 (at an even and an odd address).
    const void *format = place(text.c_str(), length + 1, 0);
    EXPECT_EQ(PrintFormatCore(out, 256, 0, format, PrintArgs{nullptr, 0}), length);
    EXPECT_EQ(std::string(out), text);
    EXPECT_EQ(PrintFormatCore(nullptr, 0, PF_COUNT, format, PrintArgs{nullptr, 0}), length);
    EXPECT_EQ(PrintFormatCore(wideOut, 256, PF_WIDE_OUT, format, PrintArgs{nullptr, 0}), length);
    EXPECT_EQ(std::u16string(wideOut), wideText);
    for (size_t shift : {0, 1}) {
      const void *wideFormat = place(wideText.c_str(), 2 * (length + 1), shift);
      EXPECT_EQ(PrintFormatCore(wideOut, 256, kPrintWide, wideFormat, PrintArgs{nullptr, 0}),
                length);
      EXPECT_EQ(std::u16string(wideOut), wideText) << "shift " << shift;
      EXPECT_EQ(PrintFormatCore(out, 256, PF_WIDE_FMT, wideFormat, PrintArgs{nullptr, 0}), length);
      EXPECT_EQ(std::string(out), text) << "shift " << shift;
      // As a %s argument.
      const uint64_t slot = reinterpret_cast<uint64_t>(wideFormat);
      EXPECT_EQ(PrintFormatCore(out, 256, 0, "[%s]", PrintArgs{&slot, 1}), length + 2);
      EXPECT_EQ(std::string(out), "[" + text + "]") << "shift " << shift;
    }
    // As a %a argument, and a format whose run ends in a conversion at the end of the page.
    const uint64_t slot = reinterpret_cast<uint64_t>(place(text.c_str(), length + 1, 0));
    EXPECT_EQ(PrintFormatCore(out, 256, 0, "[%a]", PrintArgs{&slot, 1}), length + 2);
    EXPECT_EQ(std::string(out), "[" + text + "]");
    const std::string withConversion = text + "%c";
    const uint64_t z = 'Z';
    EXPECT_EQ(PrintFormatCore(out, 256, 0, place(withConversion.c_str(), length + 3, 0),
                              PrintArgs{&z, 1}),
              length + 1);
    EXPECT_EQ(std::string(out), text + "Z");
  }
  munmap(map, 2 * page);
}

TEST(PrintFormat, HugeWidthsEndAtTheBufferAndCountWithoutWriting) {
  const std::vector<uint64_t> args = {1ull << 40, 5};
  uint64_t result = 0;
  EXPECT_EQ(Print8("%*d", args, 8, &result), std::string(7, ' '));
  EXPECT_EQ(result, 7u);
  EXPECT_EQ(Count8("%*d", args), (1ull << 40));
  // Counting saturates instead of wrapping around.
  const std::vector<uint64_t> huge = {~0ull, 1, ~0ull, 1};
  EXPECT_EQ(Count8("%*d%*d", huge), ~0ull);
}

TEST(PrintFormat, WideFormatToNarrowOutputKeepsLowBytes) {
  std::vector<char> out(16, '#');
  const uint64_t slot = 0x263A;
  EXPECT_EQ(PrintFormatCore(out.data(), 16, PF_WIDE_FMT, u"%c", PrintArgs{&slot, 1}), 1u);
  EXPECT_STREQ(out.data(), ":");
  EXPECT_EQ(PrintFormatCore(out.data(), 16, PF_WIDE_FMT, u"\u0141b\u2025", PrintArgs{nullptr, 0}),
            3u);
  EXPECT_STREQ(out.data(), "Ab%");
  // An 8-bit string into UCS-2 output is zero-extended.
  std::vector<char16_t> wide(16);
  const uint64_t text = Ptr("\xE9t\xE9");
  EXPECT_EQ(PrintFormatCore(wide.data(), 16, kPrintWide, u"%a", PrintArgs{&text, 1}), 3u);
  EXPECT_EQ(std::u16string(wide.data()), u"\u00E9t\u00E9");
  // 16-bit format characters that only look like conversions in their low byte are literal.
  EXPECT_EQ(PrintFormatCore(wide.data(), 16, kPrintWide, u"\u0125d", PrintArgs{nullptr, 0}), 2u);
  EXPECT_EQ(std::u16string(wide.data()), u"\u0125d");
}

TEST(PrintFormat, RejectedCallsWriteNothing) {
  std::vector<char> out(8, '#');
  const std::string longFormat(PRINT_MAX_CHARS + 1, 'a');
  const std::string maxFormat(PRINT_MAX_CHARS, 'a');
  struct Reject {
    const char *What;
    void *Buffer;
    UINTN Size, Flags;
    const void *Format;
  } rejects[] = {
      {"size 0", out.data(), 0, 0, "abc"},
      {"null buffer", nullptr, 8, 0, "abc"},
      {"null format", out.data(), 8, 0, nullptr},
      {"null format, counting", nullptr, 0, PF_COUNT, nullptr},
      {"size above the limit", out.data(), PRINT_MAX_CHARS + 1, 0, "abc"},
      {"size above the limit, counting", nullptr, PRINT_MAX_CHARS + 1, PF_COUNT, "abc"},
      {"format above the limit", out.data(), 8, 0, longFormat.c_str()},
      {"format above the limit, counting", nullptr, 0, PF_COUNT, longFormat.c_str()},
  };
  for (const Reject &r : rejects) {
    EXPECT_EQ(PrintFormatCore(r.Buffer, r.Size, r.Flags, r.Format, PrintArgs{nullptr, 0}), 0u)
        << r.What;
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(8, '#')) << r.What;
  }
  // A wide format longer than the limit has no terminator within the first 1,000,001
  // characters.
  const std::u16string longWide(PRINT_MAX_CHARS + 1, u'a');
  EXPECT_EQ(PrintFormatCore(out.data(), 8, kPrintWide, longWide.c_str(), PrintArgs{nullptr, 0}),
            0u);
  // At the limit the format is accepted.
  EXPECT_EQ(PrintFormatCore(out.data(), 8, 0, maxFormat.c_str(), PrintArgs{nullptr, 0}), 7u);
  EXPECT_EQ(PrintFormatCore(nullptr, 0, PF_COUNT, maxFormat.c_str(), PrintArgs{nullptr, 0}),
            PRINT_MAX_CHARS);
  EXPECT_EQ(PrintFormatCore(out.data(), PRINT_MAX_CHARS, 0, "x", PrintArgs{nullptr, 0}), 1u);
}

TEST(PrintFormat, IgnoresFlagBitsTheCallerMustNotSet) {
  std::vector<char> out(16);
  const uint64_t slot = 42;
  EXPECT_EQ(PrintFormatCore(out.data(), 16, PF_LEFT | PF_PLUS | PF_ZERO | PF_WIDTH | PF_HEX, "%4d",
                            PrintArgs{&slot, 1}),
            4u);
  EXPECT_STREQ(out.data(), "  42");
}

TEST(PrintFormat, TypedArgumentsBecomeSlots) {
  enum class Small : int8_t { Minus = -3 };
  char out[64];
  auto print = [&out](const char *format, const auto &...args) {
    const uint64_t n = PrintFormatFlags(out, sizeof out, 0, format, args...);
    EXPECT_EQ(n, std::strlen(out)) << format;
    return std::string(out);
  };
  EXPECT_EQ(print("%d", -42), "-42");
  EXPECT_EQ(print("%ld", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(print("%d", uint8_t{0xFF}), "255");
  EXPECT_EQ(print("%x", char(0xE9)), "E9");  // plain char is not sign-extended
  EXPECT_EQ(print("%c", 'Q'), "Q");
  EXPECT_EQ(print("%x", int16_t{-1}), "FFFFFFFF");
  EXPECT_EQ(print("%d", Small::Minus), "-3");
  EXPECT_EQ(print("%a", "lit"), "lit");
  EXPECT_EQ(print("%s", u"wide"), "wide");
  EXPECT_EQ(print("%a", nullptr), "<null string>");
  EXPECT_EQ(print("%d", true), "1");
  EXPECT_EQ(print("%lx", UINT64_C(0xFEDCBA9876543210)), "FEDCBA9876543210");
  EXPECT_EQ(print("%d-%d"), "0-0");

  CHAR16 name[16];
  EXPECT_EQ(PrintFormatWide(name, sizeof name, u"%s%04X", u"HwErrRec", 1), 12u);
  EXPECT_EQ(std::u16string(name), u"HwErrRec0001");
  // The byte size is halved: 9 bytes are four characters, three of text.
  EXPECT_EQ(PrintFormatWide(name, 9, u"%s%04X", u"HwErrRec", 1), 3u);
  EXPECT_EQ(std::u16string(name), u"HwE");
}

template <typename T>
concept Printable = requires(T v) {
  PrintSlot(v);
};
static_assert(Printable<int> && Printable<const char *> && Printable<EFI_GUID *>);
static_assert(!Printable<double> && !Printable<EFI_GUID> && !Printable<float>);

TEST(PrintFill, WritesOnlyBeforeTheEnd) {
  uint8_t b[8];
  std::memset(b, '#', sizeof b);
  EXPECT_EQ(PrintFill(b, b + 6, 3, 'x', 1), b + 3);
  EXPECT_EQ(PrintFill(b + 3, b + 6, 10, 'y', 1), b + 6);
  EXPECT_EQ(PrintFill(b + 6, b + 6, 1, 'z', 1), b + 6);
  EXPECT_EQ(PrintFill(b, b + 6, 0, 'z', 1), b);
  EXPECT_EQ(PrintFill(b, b + 6, -5, 'z', 1), b);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 8), "xxxyyy##");
  std::memset(b, '#', sizeof b);
  EXPECT_EQ(PrintFill(b, b + 5, 9, 0x263A, 2), b + 4);  // the half slot at 4 stays untouched
  const uint8_t expect[8] = {0x3A, 0x26, 0x3A, 0x26, '#', '#', '#', '#'};
  EXPECT_EQ(std::memcmp(b, expect, 8), 0);
}

TEST(StringLengths, AreBounded) {
  EXPECT_EQ(WideStrLenLimited(nullptr), 0u);
  EXPECT_EQ(WideStrLenLimited(u""), 0u);
  EXPECT_EQ(WideStrLenLimited(u"abc"), 3u);
  std::u16string atLimit(PRINT_MAX_CHARS, u'x');
  EXPECT_EQ(WideStrLenLimited(atLimit.c_str()), PRINT_MAX_CHARS);
  // No terminator among the first 1,000,001 characters; nothing after them is read.
  std::vector<char16_t> unterminated(PRINT_MAX_CHARS + 1, u'x');
  EXPECT_EQ(WideStrLenLimited(unterminated.data()), PRINT_MAX_CHARS + 1);

  EXPECT_EQ(AsciiStrLenLimited(nullptr, 5), 0u);
  EXPECT_EQ(AsciiStrLenLimited("abc", 0), 0u);
  EXPECT_EQ(AsciiStrLenLimited("abc", 2), 2u);
  EXPECT_EQ(AsciiStrLenLimited("abc", 3), 3u);
  EXPECT_EQ(AsciiStrLenLimited("abc", 100), 3u);
  const char noTerminator[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(AsciiStrLenLimited(noTerminator, 4), 4u);
}

TEST(AsciiStrCopyBounded, CopiesOrLeavesTheDestinationUnchanged) {
  char src[] = "abcd";
  struct {
    size_t Size;
    EFI_STATUS Expected;
  } cases[] = {{4, EFI_BUFFER_TOO_SMALL},
               {5, EFI_SUCCESS},
               {6, EFI_SUCCESS},
               {0, EFI_INVALID_PARAMETER},
               {PRINT_MAX_CHARS + 1, EFI_INVALID_PARAMETER}};
  for (const auto &c : cases) {
    std::vector<char> dst(8, '#');
    EXPECT_EQ(AsciiStrCopyBounded(dst.data(), c.Size, src), c.Expected) << c.Size;
    if (c.Expected == EFI_SUCCESS) {
      EXPECT_STREQ(dst.data(), "abcd");
      EXPECT_EQ(dst[5], '#');
    } else {
      EXPECT_EQ(std::string(dst.begin(), dst.end()), std::string(8, '#')) << c.Size;
    }
  }
  char dst[8];
  EXPECT_EQ(AsciiStrCopyBounded(nullptr, 8, src), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCopyBounded(dst, 8, nullptr), EFI_INVALID_PARAMETER);

  // Overlap either way is refused, and the bytes stay as they were.
  char both[16] = "abcd";
  EXPECT_EQ(AsciiStrCopyBounded(both + 2, 8, both), EFI_ACCESS_DENIED);
  EXPECT_EQ(AsciiStrCopyBounded(both, 8, both + 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(AsciiStrCopyBounded(both + 4, 8, both), EFI_ACCESS_DENIED);  // over the terminator
  EXPECT_STREQ(both, "abcd");
  EXPECT_EQ(AsciiStrCopyBounded(both + 5, 8, both), EFI_SUCCESS);  // just after it
  EXPECT_STREQ(both + 5, "abcd");
  char empty[1] = {'#'};
  EXPECT_EQ(AsciiStrCopyBounded(empty, 1, ""), EFI_SUCCESS);
  EXPECT_EQ(empty[0], 0);
}

}  // namespace

namespace {

// %g writes the GUID's fields directly; its text must be the GUID template's.
TEST(PrintFormat, GuidTextIsTheGuidTemplatesText) {
  std::mt19937_64 rng(0x6A1D);
  for (int i = 0; i < 2000; ++i) {
    uint8_t g[16];
    uint64_t words[2] = {rng(), rng()};
    if (i % 4 == 0) words[i % 8 == 0 ? 0 : 1] = 0;
    std::memcpy(g, words, sizeof g);
    char direct[64], byTemplate[64];
    PrintFormatFlags(direct, 64, 0, "%g", g);
    PrintFormatFlags(byTemplate, 64, 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                     uint32_t(g[0] | g[1] << 8 | g[2] << 16 | uint32_t(g[3]) << 24),
                     uint16_t(g[4] | g[5] << 8), uint16_t(g[6] | g[7] << 8), g[8], g[9], g[10],
                     g[11], g[12], g[13], g[14], g[15]);
    EXPECT_STREQ(direct, byTemplate) << i;
  }
}

}  // namespace
