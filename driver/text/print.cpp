#include "driver/text/print.h"

#include "driver/text/text_runs.h"

namespace {

using text_runs::CopyChars;
using text_runs::Load16;
using text_runs::LoadChar;
using text_runs::RepeatBytes;
using text_runs::Store16;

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

inline UINT64 Min(UINT64 a, UINT64 b) {
  return a < b ? a : b;
}
inline UINT64 Max(UINT64 a, UINT64 b) {
  return a > b ? a : b;
}

// Where the layout goes, in every mode alike: in counting mode Total adds up the characters
// an unbounded buffer would receive (saturating), and characters are stored while the write
// position is before the reserved last slot. Counting mode has no slots (Pos == End), so it stores
// nothing and never ends early. The output width is data rather than a template parameter,
// so one copy of the layout (for each format width) serves counting and both outputs.
struct Sink {
  UINT8 *Pos;
  UINT8 *End;  // the reserved last slot
  UINT64 Total;
  bool Wide;  // UCS-2 output
  bool Counting;
  bool Cut = false;  // printing mode: a character did not fit

  bool Full() const { return !Counting && Pos >= End; }
  UINT64 Room() const { return static_cast<UINT64>(End - Pos) >> Wide; }
  void Add(UINT64 n) {
    if (Counting) Total = Total + n < Total ? ~0ull : Total + n;
  }

  void Fill(UINT64 n, UINT16 ch) {
    if (n == 0) return;  // most pads
    Add(n);
    const UINT64 k = Min(n, Room());
    Cut |= k < n;
    RepeatBytes(Pos, Wide ? ch * 0x0001000100010001ull : (ch & 0xFF) * 0x0101010101010101ull,
                k << Wide);
    Pos += k << Wide;
  }
  void Put(UINT16 ch) { Fill(1, ch); }

  // `n` characters of an 8-bit or UCS-2 text.
  void Text(const UINT8 *text, UINT64 n, bool wideText) {
    Add(n);
    const UINT64 k = Min(n, Room());
    Cut |= k < n;
    CopyChars(Pos, Wide, text, wideText, k);
    Pos += k << Wide;
  }

  // The terminator at the write position, which is the reserved last slot at the latest.
  void Terminate() {
    if (Wide) {
      Store16(Pos, 0);
    } else {
      *Pos = 0;
    }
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

void PadBefore(Sink &out, const Spec &s, UINT64 c) {
  if ((s.Flags & (PF_WIDTH | PF_LEFT)) == PF_WIDTH && s.Width > c) out.Fill(s.Width - c, ' ');
}

void PadAfter(Sink &out, const Spec &s, UINT64 c) {
  if ((s.Flags & (PF_WIDTH | PF_LEFT)) == (PF_WIDTH | PF_LEFT) && s.Width > c)
    out.Fill(s.Width - c, ' ');
}

// A non-numeric 8-bit or UCS-2 text of `length` characters (already cut to the precision)
// with minimum field `p`.
void LayoutText(Sink &out, const Spec &s, const UINT8 *text, bool wideText, UINT64 length,
                UINT64 p) {
  const UINT64 c = Max(p, length);
  PadBefore(out, s, c);
  out.Fill(c - length, ' ');
  out.Text(text, length, wideText);
  PadAfter(out, s, c);
}

// A string argument: without a precision its whole length and no minimum; with one, at most
// that many characters and the precision as minimum field.
void LayoutString(Sink &out, const Spec &s, const UINT8 *text, bool wideText) {
  if (s.Flags & PF_PREC) {
    LayoutText(out, s, text, wideText, text_runs::StringLength(text, wideText, s.Precision),
               s.Precision);
  } else {
    LayoutText(out, s, text, wideText, text_runs::StringLength(text, wideText, ~0ull), 0);
  }
}

// A one-character (or empty) 16-bit text: literals, %c and the characters that print
// themselves. Its default minimum field is the precision, 1.
void LayoutChar(Sink &out, const Spec &s, UINT16 ch) {
  UINT8 text[2];
  Store16(text, ch);
  UINT64 length = ch != 0 ? 1 : 0;
  if (s.Flags & PF_PREC) length = Min(length, s.Precision);
  LayoutText(out, s, text, true, length, s.Precision);
}

void LayoutLineEnd(Sink &out, const Spec &s, bool crLf) {
  const UINT8 *text = reinterpret_cast<const UINT8 *>(crLf ? kCrLf : kCr);
  UINT64 length = crLf ? 2 : 1;
  if (s.Flags & PF_PREC) length = Min(length, s.Precision);
  LayoutText(out, s, text, false, length, s.Precision);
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
PRINT_ELEMENT_STEP void LayoutNumber(Sink &out, Spec &s, UINT16 conversion, UINT64 slot) {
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
  out.Text(reinterpret_cast<const UINT8 *>(first), textLength, false);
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

void LayoutStringArgument(Sink &out, Spec &s, UINT16 conversion, UINT64 slot) {
  const auto *p = reinterpret_cast<const UINT8 *>(slot);
  if (p == nullptr) {
    LayoutString(out, s, AsBytes(kNullString), false);
  } else if (conversion == 'a') {
    LayoutString(out, s, p, false);
  } else {
    s.Flags |= PF_WIDE_ARG;
    LayoutString(out, s, p, true);
  }
}

PRINT_ELEMENT_STEP void LayoutConversion(Sink &out, Spec &s, UINT16 conversion, ArgCursor &args) {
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
      LayoutString(out, s, AsBytes(FirmwareText(scratch, conversion, args.Take())), false);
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

// The format as it is read: the position of the character being looked at. The format width
// is a template parameter, so the loop over a conversion's flags, width and precision reads
// characters without a test of it; the layout has one copy for each format width.
template <bool Wide>
struct FormatCursorT {
  const UINT8 *At;

  static constexpr bool kWide = Wide;
  UINTN Step() const { return Wide ? 2 : 1; }
  UINT16 Char() const { return LoadChar(At, Wide); }
  UINT16 NextChar() const { return LoadChar(At + Step(), Wide); }
  void Advance() { At += Step(); }
};

// The decimal number of the digit run starting at `f`; `f` is left on its last digit.
template <typename FormatCursor>
UINT64 ReadDecimalRun(FormatCursor &f) {
  UINT64 v = f.Char() - '0';
  while (IsDigit(f.NextChar())) {
    f.Advance();
    v = v * 10 + (f.Char() - '0');
  }
  return v;
}

// Reads the specification after the "%" at `f` into `s` and returns the conversion
// character, on which `f` is left.
template <typename FormatCursor>
PRINT_ELEMENT_STEP UINT16 ReadSpec(FormatCursor &f, Spec &s, ArgCursor &args) {
  for (;;) {
    f.Advance();
    const UINT16 c = f.Char();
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
        SetWidthOrPrecision(s, ReadDecimalRun(f));
        break;
      default:
        return c;
    }
  }
}

// Whether the line end `c` at `f` gives a carriage return plus line feed; a partner that
// belongs to it is consumed (`f` is left on it).
template <typename FormatCursor>
bool ReadLineEnd(FormatCursor &f, UINT16 c) {
  const UINT16 next = f.NextChar();
  if ((c == '\n' && next == '\r') || (c == '\r' && next == '\n')) f.Advance();
  return c == '\n' || next == '\n';
}

// The characters of the format's first literal run, or PRINT_MAX_CHARS + 1 when the whole
// format is longer than PRINT_MAX_CHARS. The format is looked at once before anything is
// written, to refuse one above the limit; the first run is found on the way, and in a
// format without conversions it is all of the format.
UINT64 FormatHead(const UINT8 *format, bool wide) {
  const UINT64 head = text_runs::LiteralLength(format, wide, PRINT_MAX_CHARS + 1);
  if (head > PRINT_MAX_CHARS || LoadChar(format + (head << wide), wide) == 0) return head;
  const UINT64 rest =
      text_runs::StringLength(format + (head << wide), wide, PRINT_MAX_CHARS + 1 - head);
  return head + rest > PRINT_MAX_CHARS ? PRINT_MAX_CHARS + 1 : head;
}

// The element loop over the whole format, into `out`; the format starts with a literal run
// of `head` characters. A run of literal characters is a run of one-character elements
// without width or precision, so it is written as one text. Returns whether the loop reached
// the format's end (false: it stopped at the reserved last slot).
template <typename FormatCursor>
bool Layout(Sink &out, UINTN callerFlags, FormatCursor f, UINT64 head, PrintArgs args) {
  ArgCursor cursor{args};
  out.Text(f.At, head, f.kWide);
  f.At += head * f.Step();
  for (;;) {
    UINT16 c = f.Char();
    if (c == 0) return true;
    if (out.Full()) return false;
    if (IsLiteral(c)) {
      const UINT64 n = text_runs::LiteralLength(f.At, f.kWide, ~0ull);
      out.Text(f.At, n, f.kWide);
      f.At += n * f.Step();
      continue;
    }
    Spec s{callerFlags, 0, 1};
    if (c == '%') c = ReadSpec(f, s, cursor);
    if (c == '\n' || c == '\r') {
      LayoutLineEnd(out, s, ReadLineEnd(f, c));
    } else {
      LayoutConversion(out, s, c, cursor);
    }
    if (c == 0) return true;  // the format ended inside a "%" element
    f.Advance();
  }
}

// The engine's one pass. `whole` tells a printing call whose text fit entirely, terminator
// included, from one that was cut off or rejected.
UINT64 PrintPass(void *buffer, UINTN size, UINTN flags, const void *format, PrintArgs args,
                 bool &whole) {
  whole = false;
  flags &= kCallerFlags;
  const bool counting = (flags & PF_COUNT) != 0;
  if (format == nullptr) return 0;
  if (!counting && (size == 0 || buffer == nullptr)) return 0;
  if (size > PRINT_MAX_CHARS) return 0;
  const bool wideFmt = (flags & PF_WIDE_FMT) != 0;
  const auto *fmt = static_cast<const UINT8 *>(format);
  const UINT64 head = FormatHead(fmt, wideFmt);
  if (head > PRINT_MAX_CHARS) return 0;
  if (args.Slots == nullptr) args.Count = 0;

  const bool wideOut = (flags & PF_WIDE_OUT) != 0;
  auto *out = static_cast<UINT8 *>(buffer);
  Sink sink{nullptr, nullptr, 0, wideOut, counting};
  if (!counting) sink.End = (sink.Pos = out) + ((size - 1) << wideOut);
  const bool ended = wideFmt ? Layout(sink, flags, FormatCursorT<true>{fmt}, head, args)
                             : Layout(sink, flags, FormatCursorT<false>{fmt}, head, args);
  if (counting) return sink.Total;
  sink.Terminate();
  whole = ended && !sink.Cut;
  return static_cast<UINT64>(sink.Pos - out) >> wideOut;
}

}  // namespace

UINT64 PrintFormatCore(void *buffer, UINTN size, UINTN flags, const void *format, PrintArgs args) {
  bool whole;
  return PrintPass(buffer, size, flags, format, args, whole);
}

UINT64 PrintFormatFit(void *buffer, UINTN size, UINTN flags, const void *format, PrintArgs args) {
  bool whole;
  const UINT64 written = PrintPass(buffer, size, flags & ~PF_COUNT, format, args, whole);
  return whole ? written : kPrintDidNotFit;
}

UINTN WideStrLenLimited(const CHAR16 *string) {
  if (string == nullptr) return 0;
  return text_runs::StringLength(reinterpret_cast<const UINT8 *>(string), true,
                                 PRINT_MAX_CHARS + 1);
}

UINTN AsciiStrLenLimited(const CHAR8 *string, UINTN maximum) {
  if (string == nullptr) return 0;
  return text_runs::StringLength(reinterpret_cast<const UINT8 *>(string), false, maximum);
}
