#include "driver/text/print.h"

namespace {

constexpr CHAR8 kDigitSet[] = "0123456789ABCDEF";
constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
constexpr CHAR8 kTimeTemplate[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 kStatusFallback[] = "%08X";
constexpr CHAR8 kCrLf[] = "\r\n";
constexpr CHAR8 kCr[] = "\r";

// Digits (with commas), GUID, time and fallback status texts of one element.
constexpr UINTN kScratchChars = 38;

constexpr UINTN kCallerFlags = PF_WIDE_OUT | PF_WIDE_FMT | PF_COUNT;

// The steps of the element loop that run for every "%" element are kept inline: called out of
// line, they make a short format such as "%d" take about half as long again.
#define PRINT_ELEMENT_STEP __attribute__((always_inline)) inline

struct __attribute__((packed, may_alias)) Unaligned16 {
  UINT16 Value;
};
inline UINT16 Load16(const UINT8 *p) {
  return reinterpret_cast<const Unaligned16 *>(p)->Value;
}
inline void Store16(UINT8 *p, UINT16 v) {
  reinterpret_cast<Unaligned16 *>(p)->Value = v;
}

template <bool Wide>
inline UINT16 LoadChar(const UINT8 *p) {
  if constexpr (Wide) return Load16(p);
  return *p;
}

inline UINT64 Min(UINT64 a, UINT64 b) {
  return a < b ? a : b;
}
inline UINT64 Max(UINT64 a, UINT64 b) {
  return a > b ? a : b;
}

// Characters of a terminated string, looking at no more than `limit` of them.
template <bool Wide>
UINT64 TextLength(const UINT8 *text, UINT64 limit) {
  constexpr UINTN step = Wide ? 2 : 1;
  UINT64 n = 0;
  while (n < limit && LoadChar<Wide>(text + n * step) != 0) ++n;
  return n;
}

// Where the layout goes. Counting and printing run the same layout code: Counter only adds
// up the characters an unbounded buffer would receive (saturating), Writer stores them
// while the write position is before the reserved last slot.
struct Counter {
  UINT64 Total = 0;

  bool Full() const { return false; }
  void Add(UINT64 n) { Total = Total + n < Total ? ~0ull : Total + n; }
  void Put(UINT16) { Add(1); }
  void Fill(UINT64 n, UINT16) { Add(n); }
  template <bool WideText>
  void Text(const UINT8 *, UINT64 n) {
    Add(n);
  }
};

template <bool WideOut>
struct Writer {
  static constexpr UINTN Cs = WideOut ? 2 : 1;
  UINT8 *Pos;
  UINT8 *End;  // the reserved last slot

  bool Full() const { return Pos >= End; }
  UINT64 Room() const { return static_cast<UINT64>(End - Pos) / Cs; }

  void Store(UINT8 *at, UINT16 ch) {
    if constexpr (WideOut) {
      Store16(at, ch);
    } else {
      *at = static_cast<UINT8>(ch);
    }
  }

  void Put(UINT16 ch) {
    if (Pos < End) {
      Store(Pos, ch);
      Pos += Cs;
    }
  }

  void Fill(UINT64 n, UINT16 ch) {
    const UINT64 k = Min(n, Room());
    for (UINT64 i = 0; i < k; ++i) Store(Pos + i * Cs, ch);
    Pos += k * Cs;
  }

  // `n` characters of an 8-bit or 16-bit text.
  template <bool WideText>
  void Text(const UINT8 *text, UINT64 n) {
    const UINT64 k = Min(n, Room());
    constexpr UINTN ts = WideText ? 2 : 1;
    for (UINT64 i = 0; i < k; ++i) Store(Pos + i * Cs, LoadChar<WideText>(text + i * ts));
    Pos += k * Cs;
  }
};

struct Spec {
  UINTN Flags;
  UINT64 Width;
  UINT64 Precision;
};

// The arguments still to be taken, one slot each; past the last one a slot reads 0.
struct ArgCursor {
  PrintArgs Args;
  UINTN Next = 0;

  UINT64 Take() { return Next < Args.Count ? Args.Slots[Next++] : 0; }
};

template <typename Out>
void PadBefore(Out &out, const Spec &s, UINT64 c) {
  if ((s.Flags & (PF_WIDTH | PF_LEFT)) == PF_WIDTH && s.Width > c) out.Fill(s.Width - c, ' ');
}

template <typename Out>
void PadAfter(Out &out, const Spec &s, UINT64 c) {
  if ((s.Flags & (PF_WIDTH | PF_LEFT)) == (PF_WIDTH | PF_LEFT) && s.Width > c)
    out.Fill(s.Width - c, ' ');
}

// A non-numeric text of `length` characters (already cut to the precision) with minimum
// field `p`.
template <bool WideText, typename Out>
void LayoutText(Out &out, const Spec &s, const UINT8 *text, UINT64 length, UINT64 p) {
  const UINT64 c = Max(p, length);
  PadBefore(out, s, c);
  out.Fill(c - length, ' ');
  out.template Text<WideText>(text, length);
  PadAfter(out, s, c);
}

// A string argument: without a precision its whole length and no minimum; with one, at most
// that many characters and the precision as minimum field.
template <bool WideText, typename Out>
void LayoutString(Out &out, const Spec &s, const UINT8 *text) {
  if (s.Flags & PF_PREC) {
    LayoutText<WideText>(out, s, text, TextLength<WideText>(text, s.Precision), s.Precision);
  } else {
    LayoutText<WideText>(out, s, text, TextLength<WideText>(text, ~0ull), 0);
  }
}

// A one-character (or empty) 16-bit text: literals, %c and the characters that print
// themselves. Its default minimum field is the precision, 1.
template <typename Out>
void LayoutChar(Out &out, const Spec &s, UINT16 ch) {
  UINT8 text[2];
  Store16(text, ch);
  UINT64 length = ch != 0 ? 1 : 0;
  if (s.Flags & PF_PREC) length = Min(length, s.Precision);
  LayoutText<true>(out, s, text, length, s.Precision);
}

template <typename Out>
void LayoutLineEnd(Out &out, const Spec &s, bool crLf) {
  const UINT8 *text = reinterpret_cast<const UINT8 *>(crLf ? kCrLf : kCr);
  UINT64 length = crLf ? 2 : 1;
  if (s.Flags & PF_PREC) length = Min(length, s.Precision);
  LayoutText<false>(out, s, text, length, s.Precision);
}

// Digits are generated least significant first, from `end` backwards; each returns the
// first (most significant) character. Constant bases let the compiler avoid divisions.
CHAR8 *HexDigits(CHAR8 *end, UINT64 value) {
  do {
    *--end = kDigitSet[value & 0xF];
    value >>= 4;
  } while (value != 0);
  return end;
}

CHAR8 *DecimalDigits(CHAR8 *end, UINT64 value) {
  do {
    *--end = static_cast<CHAR8>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// Commas every three digits from the right: 1,234,567.
CHAR8 *GroupedDecimalDigits(CHAR8 *end, UINT64 value) {
  UINTN digits = 0;
  do {
    if (digits != 0 && digits % 3 == 0) *--end = ',';
    *--end = static_cast<CHAR8>('0' + value % 10);
    value /= 10;
    ++digits;
  } while (value != 0);
  return end;
}

// The sign and magnitude of a number element.
struct Number {
  UINT64 Magnitude;
  CHAR8 Sign;  // 0 for none
};

// Applies the conversion's flags to `s` and reads the slot: the low 32 bits, sign-extended for
// %d and zero-extended for the others, or all 64 with PF_LONG.
PRINT_ELEMENT_STEP Number NumberArgument(Spec &s, UINT16 conversion, UINT64 slot) {
  Number n{0, 0};
  switch (conversion) {
    case 'd': {
      const INT64 v = (s.Flags & PF_LONG) ? static_cast<INT64>(slot)
                                          : static_cast<INT64>(static_cast<INT32>(slot));
      if (v < 0) n.Sign = '-';
      n.Magnitude = v < 0 ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v);
      break;
    }
    case 'u':
      s.Flags = (s.Flags | PF_UNSIGNED) & ~PF_PLUS;
      break;
    case 'x':
      s.Flags |= PF_HEX;
      break;
    case 'X':
      s.Flags |= PF_HEX | PF_ZERO;
      break;
    default:  // 'p'
      s.Flags = (s.Flags & ~(PF_PLUS | PF_SPACE | PF_ZERO)) | PF_LONG | PF_ZERO | PF_HEX;
      break;
  }
  if (conversion != 'd') n.Magnitude = (s.Flags & PF_LONG) ? slot : (slot & 0xFFFFFFFFull);
  if (n.Sign == 0) {
    if (s.Flags & PF_PLUS) {
      n.Sign = '+';
    } else if (s.Flags & PF_SPACE) {
      n.Sign = ' ';
    }
  }
  // Grouped decimal is never zero-padded and has no precision of its own.
  if ((s.Flags & (PF_GROUP | PF_HEX)) == PF_GROUP) {
    s.Flags &= ~PF_ZERO;
    s.Precision = 1;
  }
  return n;
}

// The digits of a number element, least significant first from `end` backwards, with the
// commas in place; returns the first (most significant) character. Zero with precision 0 has
// no digits.
CHAR8 *NumberDigits(CHAR8 *end, const Spec &s, UINT64 magnitude) {
  if (magnitude == 0 && s.Precision == 0) return end;
  if (s.Flags & PF_HEX) return HexDigits(end, magnitude);
  if (s.Flags & PF_GROUP) return GroupedDecimalDigits(end, magnitude);
  return DecimalDigits(end, magnitude);
}

// A number: the sign counts towards the length and the precision; zero padding to the width
// turns the width into the precision.
template <typename Out>
PRINT_ELEMENT_STEP void LayoutNumber(Out &out, Spec s, UINT16 conversion, UINT64 slot) {
  const Number n = NumberArgument(s, conversion, slot);
  CHAR8 scratch[kScratchChars];
  CHAR8 *const end = scratch + kScratchChars;
  const CHAR8 *first = NumberDigits(end, s, n.Magnitude);
  const UINT64 textLength = static_cast<UINT64>(end - first);

  UINT64 length = textLength;  // digits and commas
  UINT64 p = s.Precision;
  if (n.Sign != 0) {
    ++length;
    ++p;
  }
  if ((s.Flags & (PF_ZERO | PF_WIDTH | PF_LEFT | PF_PREC)) == (PF_ZERO | PF_WIDTH)) p = s.Width;
  const UINT64 c = Max(p, length);
  PadBefore(out, s, c);
  if (n.Sign != 0) out.Put(static_cast<UINT8>(n.Sign));
  out.Fill(c - length, '0');
  out.template Text<false>(reinterpret_cast<const UINT8 *>(first), textLength);
  PadAfter(out, s, c);
}

inline UINT32 Load32(const UINT8 *p) {
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}

// The GUID text: what the template "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" gives
// for Data1, Data2, Data3 and the eight bytes, written directly since every field has a fixed
// number of digits (36 characters).
void GuidText(CHAR8 *scratch, const UINT8 *g) {
  CHAR8 *p = scratch;
  auto hex = [&p](UINT64 v, int digits) {
    for (int i = digits - 1; i >= 0; --i) *p++ = kDigitSet[(v >> (4 * i)) & 0xF];
  };
  hex(Load32(g), 8);
  *p++ = '-';
  hex(Load16(g + 4), 4);
  *p++ = '-';
  hex(Load16(g + 6), 4);
  *p++ = '-';
  hex(g[8], 2);
  hex(g[9], 2);
  *p++ = '-';
  for (int i = 10; i < 16; ++i) hex(g[i], 2);
  *p = 0;
}

// The time and fallback status texts are formatted by the engine itself into the element's
// scratch space (flag word 0: 8-bit format and output).

void TimeText(CHAR8 *scratch, const UINT8 *t) {
  // EFI_TIME: Year (16 bits) at 0, Month 2, Day 3, Hour 4, Minute 5.
  PrintFormatFlags(scratch, kScratchChars, 0, kTimeTemplate, t[2], t[3], Load16(t), t[4], t[5]);
}

const CHAR8 *StatusText(CHAR8 *scratch, UINT64 status) {
  if (status & EFI_ERROR_BIT) {
    const UINT64 k = status & ~EFI_ERROR_BIT;
    if (k >= 1 && k <= 33) return StatusErrorText[k];
  } else if (status <= 5) {
    return StatusWarningText[status];
  }
  PrintFormatFlags(scratch, kScratchChars, 0, kStatusFallback, status);
  return scratch;
}

// The text of %g, %t or %r for its slot, in `scratch` or a constant text.
const CHAR8 *FirmwareText(CHAR8 *scratch, UINT16 conversion, UINT64 slot) {
  if (conversion == 'r') return StatusText(scratch, slot);
  const auto *p = reinterpret_cast<const UINT8 *>(slot);
  if (p == nullptr) return conversion == 'g' ? kNullGuid : kNullTime;
  if (conversion == 'g') {
    GuidText(scratch, p);
  } else {
    TimeText(scratch, p);
  }
  return scratch;
}

inline const UINT8 *AsBytes(const void *p) {
  return static_cast<const UINT8 *>(p);
}

// ---------------------------------------------------------------------------------------
// Laying out one element whose specification has been read. These do not depend on the
// format's character width.

template <typename Out>
void LayoutStringArgument(Out &out, Spec s, UINT16 conversion, UINT64 slot) {
  const auto *p = reinterpret_cast<const UINT8 *>(slot);
  if (p == nullptr) {
    LayoutString<false>(out, s, AsBytes(kNullString));
  } else if (conversion == 'a') {
    LayoutString<false>(out, s, p);
  } else {
    s.Flags |= PF_WIDE_ARG;
    LayoutString<true>(out, s, p);
  }
}

template <typename Out>
PRINT_ELEMENT_STEP void LayoutConversion(Out &out, Spec s, UINT16 conversion, ArgCursor &args) {
  switch (conversion) {
    case 0:  // the format ended inside the specification
      s.Precision = 0;
      LayoutChar(out, s, 0);
      return;
    case 'a':
    case 's':
    case 'S':
      LayoutStringArgument(out, s, conversion, args.Take());
      return;
    case 'c':
      s.Flags |= PF_WIDE_ARG;
      LayoutChar(out, s, static_cast<UINT16>(args.Take()));
      return;
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      s.Flags |= PF_REVERSED;
      LayoutNumber(out, s, conversion, args.Take());
      return;
    case 'g':
    case 't':
    case 'r': {
      CHAR8 scratch[kScratchChars];
      LayoutString<false>(out, s, AsBytes(FirmwareText(scratch, conversion, args.Take())));
      return;
    }
    default:  // prints itself
      s.Flags |= PF_WIDE_ARG;
      LayoutChar(out, s, conversion);
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Reading the format. These do not depend on where the output goes.

inline bool IsDigit(UINT16 c) {
  return c >= '0' && c <= '9';
}

inline bool IsLiteral(UINT16 c) {
  return c != 0 && c != '%' && c != '\n' && c != '\r';
}

// A number given by digits or "*": the precision after ".", else the width.
void SetWidthOrPrecision(Spec &s, UINT64 v) {
  if (s.Flags & PF_PREC) {
    s.Precision = v;
  } else {
    s.Width = v;
    s.Flags |= PF_WIDTH;
  }
}

// The decimal number of the digit run starting at `f`; `f` is left on its last digit.
template <bool WideFmt>
UINT64 ReadDecimalRun(const UINT8 *&f) {
  constexpr UINTN fs = WideFmt ? 2 : 1;
  UINT64 v = LoadChar<WideFmt>(f) - '0';
  while (IsDigit(LoadChar<WideFmt>(f + fs))) {
    f += fs;
    v = v * 10 + (LoadChar<WideFmt>(f) - '0');
  }
  return v;
}

// Reads the specification after the "%" at `f` into `s` and returns the conversion
// character, on which `f` is left.
template <bool WideFmt>
PRINT_ELEMENT_STEP UINT16 ReadSpec(const UINT8 *&f, Spec &s, ArgCursor &args) {
  constexpr UINTN fs = WideFmt ? 2 : 1;
  for (;;) {
    f += fs;
    const UINT16 c = LoadChar<WideFmt>(f);
    switch (c) {
      case '-':
        s.Flags |= PF_LEFT;
        break;
      case '+':
        s.Flags |= PF_PLUS;
        break;
      case ' ':
        s.Flags |= PF_SPACE;
        break;
      case ',':
        s.Flags |= PF_GROUP;
        break;
      case 'l':
      case 'L':
        s.Flags |= PF_LONG;
        break;
      case '.':
        s.Flags |= PF_PREC;
        break;
      case '*':
        SetWidthOrPrecision(s, args.Take());
        break;
      case '0':
        if (!(s.Flags & PF_PREC)) s.Flags |= PF_ZERO;
        [[fallthrough]];
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        SetWidthOrPrecision(s, ReadDecimalRun<WideFmt>(f));
        break;
      default:
        return c;
    }
  }
}

// Whether the line end `c` at `f` gives a carriage return plus line feed; a partner that
// belongs to it is consumed (`f` is left on it).
template <bool WideFmt>
bool ReadLineEnd(const UINT8 *&f, UINT16 c) {
  constexpr UINTN fs = WideFmt ? 2 : 1;
  const UINT16 next = LoadChar<WideFmt>(f + fs);
  if ((c == '\n' && next == '\r') || (c == '\r' && next == '\n')) f += fs;
  return c == '\n' || next == '\n';
}

// A run of literal characters from `f`: each is a one-character element with no width, so
// the run is written as one text. Returns the position after it.
template <bool WideFmt, typename Out>
const UINT8 *LayoutLiteralRun(Out &out, const UINT8 *f) {
  constexpr UINTN fs = WideFmt ? 2 : 1;
  const UINT8 *run = f;
  do {
    f += fs;
  } while (IsLiteral(LoadChar<WideFmt>(f)));
  out.template Text<WideFmt>(run, static_cast<UINT64>(f - run) / fs);
  return f;
}

// The element loop over the whole format, into `out`.
template <bool WideFmt, typename Out>
void Layout(Out &out, UINTN callerFlags, const UINT8 *format, PrintArgs args) {
  constexpr UINTN fs = WideFmt ? 2 : 1;
  ArgCursor cursor{args};
  const UINT8 *f = format;
  for (;;) {
    UINT16 c = LoadChar<WideFmt>(f);
    if (c == 0 || out.Full()) return;
    if (IsLiteral(c)) {
      f = LayoutLiteralRun<WideFmt>(out, f);
      continue;
    }
    Spec s{callerFlags, 0, 1};
    if (c == '%') c = ReadSpec<WideFmt>(f, s, cursor);
    if (c == '\n' || c == '\r') {
      LayoutLineEnd(out, s, ReadLineEnd<WideFmt>(f, c));
    } else {
      LayoutConversion(out, s, c, cursor);
    }
    if (c == 0) return;  // the format ended inside a "%" element
    f += fs;
  }
}

template <bool WideFmt, bool WideOut>
UINT64 Print(UINT8 *buffer, UINTN size, UINTN flags, const UINT8 *format, PrintArgs args) {
  if (flags & PF_COUNT) {
    Counter counter;
    Layout<WideFmt>(counter, flags, format, args);
    return counter.Total;
  }
  constexpr UINTN cs = WideOut ? 2 : 1;
  Writer<WideOut> writer{buffer, buffer + (size - 1) * cs};
  Layout<WideFmt>(writer, flags, format, args);
  writer.Store(writer.Pos, 0);  // at most the reserved last slot
  return static_cast<UINT64>(writer.Pos - buffer) / cs;
}

}  // namespace

UINT64 PrintFormatCore(void *buffer, UINTN size, UINTN flags, const void *format, PrintArgs args) {
  flags &= kCallerFlags;
  const bool counting = (flags & PF_COUNT) != 0;
  if (format == nullptr) return 0;
  if (!counting && (size == 0 || buffer == nullptr)) return 0;
  if (size > PRINT_MAX_CHARS) return 0;
  const bool wideFmt = (flags & PF_WIDE_FMT) != 0;
  const UINTN formatLength =
      wideFmt ? WideStrLenLimited(static_cast<const CHAR16 *>(format))
              : AsciiStrLenLimited(static_cast<const CHAR8 *>(format), PRINT_MAX_CHARS + 1);
  if (formatLength > PRINT_MAX_CHARS) return 0;
  if (args.Slots == nullptr) args.Count = 0;

  auto *out = static_cast<UINT8 *>(buffer);
  const auto *fmt = static_cast<const UINT8 *>(format);
  if (flags & PF_WIDE_OUT)
    return wideFmt ? Print<true, true>(out, size, flags, fmt, args)
                   : Print<false, true>(out, size, flags, fmt, args);
  return wideFmt ? Print<true, false>(out, size, flags, fmt, args)
                 : Print<false, false>(out, size, flags, fmt, args);
}

UINTN WideStrLenLimited(const CHAR16 *string) {
  if (string == nullptr) return 0;
  const auto *p = reinterpret_cast<const UINT8 *>(string);
  UINTN n = 0;
  while (n <= PRINT_MAX_CHARS && Load16(p + 2 * n) != 0) ++n;
  return n;
}

UINTN AsciiStrLenLimited(const CHAR8 *string, UINTN maximum) {
  if (string == nullptr) return 0;
  UINTN n = 0;
  while (n < maximum && string[n] != 0) ++n;
  return n;
}
