// The engine against the host's snprintf on the conversions whose meaning coincides: signed
// and unsigned decimal and hexadecimal, with flags, width, precision, "*" and 64-bit length,
// over many generated formats. Our hexadecimal digits are always upper case, so the host's
// output is mapped to upper case before the comparison.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "driver/text/print.h"

namespace {

// Selects the C type handed to the host. A variadic argument must have the type its conversion
// names, so %d, %lld, %x and %llx each need their own, while the engine takes every value as a
// 64-bit slot.
enum class ValueKind { Int, LongLong, Unsigned, UnsignedLongLong };

// One "%" element: our text, the host's text, and the arguments each side takes.
struct Piece {
  // In a literal piece Host is the finished text; otherwise it is a format for snprintf. A literal
  // percent sign is therefore "%%" in Ours but a single "%" in Host.
  std::string Ours, Host;
  // Kept in the order the stars stand in the format, so a lone entry may be either the width or
  // the precision.
  std::vector<int> Stars;  // width and precision given by "*"
  ValueKind Kind = ValueKind::Int;
  uint64_t Value = 0;
  bool Literal = false;
};

// Formats one piece on its own, and the test joins the results. Literal text returns before the
// upper-case mapping, because the engine prints its lower-case letters unchanged.
std::string HostText(const Piece &p) {
  if (p.Literal) return p.Host;
  // Ample room: widths stop at 30 and precisions at 25, so a signed number with 25 digits takes 26
  // characters and the longest field is 30.
  char out[512];
  auto run = [&](auto v) {
    switch (p.Stars.size()) {
      case 0:
        return std::snprintf(out, sizeof out, p.Host.c_str(), v);
      case 1:
        return std::snprintf(out, sizeof out, p.Host.c_str(), p.Stars[0], v);
      default:
        return std::snprintf(out, sizeof out, p.Host.c_str(), p.Stars[0], p.Stars[1], v);
    }
  };
  int n = 0;
  switch (p.Kind) {
    case ValueKind::Int:
      // Without a length modifier only the low 32 bits count: 0xFFFFFFFF becomes -1 and
      // 0x100000000 becomes 0.
      n = run(static_cast<int>(static_cast<uint32_t>(p.Value)));
      break;
    case ValueKind::LongLong:
      n = run(static_cast<long long>(p.Value));
      break;
    case ValueKind::Unsigned:
      n = run(static_cast<unsigned>(p.Value));
      break;
    case ValueKind::UnsignedLongLong:
      n = run(static_cast<unsigned long long>(p.Value));
      break;
  }
  EXPECT_GE(n, 0);
  std::string s(out, static_cast<size_t>(n));
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Draws everything from one seeded engine, so a run can be repeated. Adding, removing or
// reordering a draw changes all formats after it.
class FormatGenerator {
 public:
  explicit FormatGenerator(uint64_t seed) : rng_(seed) {}

  std::vector<Piece> Next() {
    std::vector<Piece> pieces;
    const int specs = 1 + Below(3);
    pieces.push_back(Literal());
    for (int i = 0; i < specs; ++i) {
      pieces.push_back(Spec());
      pieces.push_back(Literal());
    }
    return pieces;
  }

 private:
  // Returns 0 to n - 1; n must be positive.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  uint64_t Value() {
    // Values where the digit count, the sign or the 32-bit truncation changes. For example,
    // 0x80000000 is positive for %u but prints as -2147483648 for %d.
    static const uint64_t edges[] = {0,
                                     1,
                                     9,
                                     10,
                                     99,
                                     100,
                                     999,
                                     1000,
                                     0x7FFFFFFF,
                                     0x80000000,
                                     0xFFFFFFFF,
                                     0x100000000,
                                     0x7FFFFFFFFFFFFFFF,
                                     0x8000000000000000,
                                     0xFFFFFFFFFFFFFFFF,
                                     static_cast<uint64_t>(-1000),
                                     static_cast<uint64_t>(-42),
                                     9999999999999999999ull};
    switch (Below(4)) {
      case 0:
        return edges[Below(sizeof edges / sizeof edges[0])];
      case 1:
        return rng_() % 1000;
      case 2:
        // The random shift spreads the values over all bit lengths; unshifted 64-bit draws mostly
        // have 19 or 20 decimal digits.
        return rng_() >> Below(64);
      default:
        return rng_();
    }
  }

  // Literal text; "%%" prints "%" on both sides.
  Piece Literal() {
    static const std::string chars = "abcXYZ0123456789 .,:;-+=()[]{}<>!?/_'\"#&|~^@";
    Piece p;
    p.Literal = true;
    const int n = Below(4);
    for (int i = 0; i < n; ++i) {
      if (Below(10) == 0) {
        p.Ours += "%%";
        p.Host += "%";
      } else {
        const char c = chars[Below(static_cast<int>(chars.size()))];
        p.Ours += c;
        p.Host += c;
      }
    }
    return p;
  }

  Piece Spec() {
    static const char conversions[] = {'d', 'u', 'x', 'X'};
    const char conv = conversions[Below(4)];
    Piece p;
    // The flags whose meaning coincides: the host ignores "+" and " " for unsigned
    // conversions while ours keeps " " for %u and both for hexadecimal.
    const std::string allowed = conv == 'd' ? "-+ 0" : conv == 'u' ? "-+0" : "-0";
    std::string flags;
    // Contradictory pairs are wanted: on both sides "-" overrides "0", and "+" overrides a space.
    for (char f : allowed)
      if (Below(3) == 0) flags += f;
    // A repeated flag, such as "-0" turned into "-0-", must change nothing.
    if (Below(8) == 0 && !flags.empty()) flags += flags[0];
    p.Ours = "%" + flags;
    p.Host = "%" + flags;
    if (conv == 'X') p.Host += '0';  // our %X zero-pads to the width

    switch (Below(3)) {
      case 0:
        break;
      case 1: {
        // Starts at 1 because a 0 written here would be read as a flag, not as a width.
        const std::string w = std::to_string(1 + Below(30));
        p.Ours += w;
        p.Host += w;
        break;
      }
      default:
        p.Ours += '*';
        p.Host += '*';
        // Zero is possible here, but not a negative number, which the host would take as "-" plus
        // a width.
        p.Stars.push_back(Below(31));
        break;
    }

    switch (Below(5)) {
      case 0:
      case 1:
        break;
      case 2: {
        // Reaches past the 20 digits of the largest value to force leading zeros, and down to 0,
        // where a zero value prints no digits.
        const std::string digits = std::to_string(Below(26));
        p.Ours += "." + digits;
        p.Host += "." + digits;
        break;
      }
      case 3:
        // A "." without digits leaves our precision at 1; the host reads it as 0.
        p.Ours += '.';
        // For the value 0 ours prints "0", which the host matches only with an explicit precision
        // of 1.
        p.Host += ".1";
        break;
      default:
        p.Ours += ".*";
        p.Host += ".*";
        p.Stars.push_back(Below(26));
        break;
    }

    const bool isLong = Below(2) == 0;
    if (isLong) {
      p.Ours += Below(4) == 0 ? 'L' : 'l';
      p.Host += "ll";
    }
    p.Ours += conv;
    p.Host += conv == 'd' ? 'd' : conv == 'u' ? 'u' : 'x';
    p.Value = Value();
    if (conv == 'd') {
      p.Kind = isLong ? ValueKind::LongLong : ValueKind::Int;
    } else {
      p.Kind = isLong ? ValueKind::UnsignedLongLong : ValueKind::Unsigned;
    }
    return p;
  }

  std::mt19937_64 rng_;
};

TEST(PrintFormatDifferential, MatchesHostSnprintfOnGeneratedFormats) {
  FormatGenerator generator(0x5EED0F7E);
  constexpr int kFormats = 20000;
  int mismatches = 0;
  for (int i = 0; i < kFormats && mismatches < 20; ++i) {
    const std::vector<Piece> pieces = generator.Next();
    std::string ours, expected;
    std::vector<uint64_t> slots;
    for (const Piece &p : pieces) {
      ours += p.Ours;
      expected += HostText(p);
      if (p.Literal) continue;
      // Stars go before their value, the same order in which HostText passes them to snprintf.
      for (int s : p.Stars) slots.push_back(static_cast<uint64_t>(s));
      slots.push_back(p.Value);
    }
    // Points into slots, which must be complete by now and must outlive the calls below.
    const PrintArgs args{slots.data(), slots.size()};

    std::vector<char> out(expected.size() + 8, '#');
    const uint64_t printed = PrintFormatCore(out.data(), out.size(), 0, ours.c_str(), args);
    const uint64_t counted = PrintFormatCore(nullptr, 0, PF_COUNT, ours.c_str(), args);
    const std::string text(out.data());
    // A buffer cut somewhere inside the text gets the host's prefix.
    const size_t cut = 1 + static_cast<size_t>(i) % (expected.size() + 1);
    std::vector<char> small(cut + 4, '#');
    const uint64_t printedCut = PrintFormatCore(small.data(), cut, 0, ours.c_str(), args);

    // The same format in UCS-2, into UCS-2 output.
    std::u16string wideFormat(ours.begin(), ours.end());
    std::vector<char16_t> wide(expected.size() + 8, u'#');
    const uint64_t printedWide =
        PrintFormatCore(wide.data(), wide.size(), kPrintWide, wideFormat.c_str(), args);
    const std::string wideText(wide.data(), wide.data() + printedWide);

    // The "#" at small[cut] shows that the cut call wrote nothing just past its limit.
    const bool ok = text == expected && printed == expected.size() && counted == expected.size() &&
                    std::string(small.data()) == expected.substr(0, cut - 1) &&
                    printedCut == std::min(expected.size(), cut - 1) && small[cut] == '#' &&
                    wideText == expected && printedWide == expected.size();
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << "format \"" << ours << "\" (host \"" << expected << "\")\n  ours \"" << text
                    << "\" printed " << printed << " counted " << counted << ", cut " << cut
                    << " \"" << small.data() << "\", wide \"" << wideText << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
