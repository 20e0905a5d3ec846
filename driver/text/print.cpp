#include "driver/text/print.h"

const CHAR8 *const StatusWarningText[6] = {
    "Success",                   // 0
    "Warning Unknown Glyph",     // 1
    "Warning Delete Failure",    // 2
    "Warning Write Failure",     // 3
    "Warning Buffer Too Small",  // 4
    "Warning Stale Data",        // 5
};

const CHAR8 *const StatusErrorText[34] = {
    nullptr,                 // 0: not an error number
    "Load Error",            // 1
    "Invalid Parameter",     // 2
    "Unsupported",           // 3
    "Bad Buffer Size",       // 4
    "Buffer Too Small",      // 5
    "Not Ready",             // 6
    "Device Error",          // 7
    "Write Protected",       // 8
    "Out of Resources",      // 9
    "Volume Corrupt",        // 10
    "Volume Full",           // 11
    "No Media",              // 12
    "Media changed",         // 13
    "Not Found",             // 14
    "Access Denied",         // 15
    "No Response",           // 16
    "No mapping",            // 17
    "Time out",              // 18
    "Not started",           // 19
    "Already started",       // 20
    "Aborted",               // 21
    "ICMP Error",            // 22
    "TFTP Error",            // 23
    "Protocol Error",        // 24
    "Incompatible Version",  // 25
    "Security Violation",    // 26
    "CRC Error",             // 27
    "End of Media",          // 28
    "Reserved (29)",         // 29
    "Reserved (30)",         // 30
    "End of File",           // 31
    "Invalid Language",      // 32
    "Compromised Data",      // 33
};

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

template <typename Out>
__attribute__((always_inline)) inline void LayoutNumber(Out &out, Spec s, UINT16 conversion,
                                                        UINT64 slot) {
  UINT64 value = 0;
  CHAR8 sign = 0;
  switch (conversion) {
    case 'd': {
      const INT64 v = (s.Flags & PF_LONG) ? static_cast<INT64>(slot)
                                          : static_cast<INT64>(static_cast<INT32>(slot));
      if (v < 0) sign = '-';
      value = v < 0 ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v);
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
  if (conversion != 'd') value = (s.Flags & PF_LONG) ? slot : (slot & 0xFFFFFFFFull);
  if (sign == 0) {
    if (s.Flags & PF_PLUS) {
      sign = '+';
    } else if (s.Flags & PF_SPACE) {
      sign = ' ';
    }
  }
  const bool hex = (s.Flags & PF_HEX) != 0;
  const bool group = (s.Flags & PF_GROUP) != 0 && !hex;
  if (group) {
    s.Flags &= ~PF_ZERO;
    s.Precision = 1;
  }

  // Digits least significant first, from the end of the scratch space backwards, with the
  // commas in place; the text then reads most significant first.
  CHAR8 scratch[kScratchChars];
  CHAR8 *first = scratch + kScratchChars;
  if (value != 0 || s.Precision != 0) {
    if (hex) {
      first = HexDigits(first, value);
    } else if (group) {
      first = GroupedDecimalDigits(first, value);
    } else {
      first = DecimalDigits(first, value);
    }
  }
  const UINT64 textLength = static_cast<UINT64>(scratch + kScratchChars - first);

  UINT64 length = textLength;  // digits and commas
  UINT64 p = s.Precision;
  if (sign != 0) {
    ++length;
    ++p;
  }
  if ((s.Flags & (PF_ZERO | PF_WIDTH | PF_LEFT | PF_PREC)) == (PF_ZERO | PF_WIDTH)) p = s.Width;
  const UINT64 c = Max(p, length);
  PadBefore(out, s, c);
  if (sign != 0) out.Put(static_cast<UINT8>(sign));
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

inline bool IsDigit(UINT16 c) {
  return c >= '0' && c <= '9';
}

// The element loop over the whole format, into `out`.
template <bool WideFmt, typename Out>
void Layout(Out &out, UINTN callerFlags, const UINT8 *format, PrintArgs args) {
  constexpr UINTN fs = WideFmt ? 2 : 1;
  UINTN nextSlot = 0;
  auto takeSlot = [&]() -> UINT64 { return nextSlot < args.Count ? args.Slots[nextSlot++] : 0; };

  const UINT8 *f = format;
  for (;;) {
    UINT16 c = LoadChar<WideFmt>(f);
    if (c == 0) break;
    if (out.Full()) break;

    // A run of literal characters: each is a one-character element with no width.
    if (c != '%' && c != '\n' && c != '\r') {
      const UINT8 *run = f;
      do {
        f += fs;
        c = LoadChar<WideFmt>(f);
      } while (c != 0 && c != '%' && c != '\n' && c != '\r');
      out.template Text<WideFmt>(run, static_cast<UINT64>(f - run) / fs);
      continue;
    }

    Spec s{callerFlags, 0, 1};
    if (c == '%') {
      bool parsing = true;
      while (parsing) {
        f += fs;
        c = LoadChar<WideFmt>(f);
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
          case '*': {
            const UINT64 v = takeSlot();
            if (s.Flags & PF_PREC) {
              s.Precision = v;
            } else {
              s.Width = v;
              s.Flags |= PF_WIDTH;
            }
            break;
          }
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9': {
            if (c == '0' && !(s.Flags & PF_PREC)) s.Flags |= PF_ZERO;
            UINT64 v = c - '0';
            while (IsDigit(LoadChar<WideFmt>(f + fs))) {
              f += fs;
              v = v * 10 + (LoadChar<WideFmt>(f) - '0');
            }
            if (s.Flags & PF_PREC) {
              s.Precision = v;
            } else {
              s.Width = v;
              s.Flags |= PF_WIDTH;
            }
            break;
          }
          default:
            parsing = false;
            break;
        }
      }
    }

    // `c` is the conversion character (or a line end outside a "%" element).
    switch (c) {
      case 0:
        s.Precision = 0;
        LayoutChar(out, s, 0);
        break;
      case '\n':
      case '\r': {
        const UINT16 next = LoadChar<WideFmt>(f + fs);
        const bool crLf = c == '\n' || next == '\n';
        if ((c == '\n' && next == '\r') || (c == '\r' && next == '\n')) f += fs;
        LayoutLineEnd(out, s, crLf);
        break;
      }
      case 'a': {
        const auto *p = reinterpret_cast<const UINT8 *>(takeSlot());
        LayoutString<false>(out, s, p ? p : reinterpret_cast<const UINT8 *>(kNullString));
        break;
      }
      case 's':
      case 'S': {
        const auto *p = reinterpret_cast<const UINT8 *>(takeSlot());
        s.Flags |= PF_WIDE_ARG;
        if (p != nullptr) {
          LayoutString<true>(out, s, p);
        } else {
          s.Flags &= ~PF_WIDE_ARG;
          LayoutString<false>(out, s, reinterpret_cast<const UINT8 *>(kNullString));
        }
        break;
      }
      case 'c':
        s.Flags |= PF_WIDE_ARG;
        LayoutChar(out, s, static_cast<UINT16>(takeSlot()));
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
        s.Flags |= PF_REVERSED;
        LayoutNumber(out, s, c, takeSlot());
        break;
      case 'g':
      case 't': {
        const auto *p = reinterpret_cast<const UINT8 *>(takeSlot());
        CHAR8 scratch[kScratchChars];
        const CHAR8 *text = c == 'g' ? kNullGuid : kNullTime;
        if (p != nullptr) {
          if (c == 'g') {
            GuidText(scratch, p);
          } else {
            TimeText(scratch, p);
          }
          text = scratch;
        }
        LayoutString<false>(out, s, reinterpret_cast<const UINT8 *>(text));
        break;
      }
      case 'r': {
        CHAR8 scratch[kScratchChars];
        const CHAR8 *text = StatusText(scratch, takeSlot());
        LayoutString<false>(out, s, reinterpret_cast<const UINT8 *>(text));
        break;
      }
      default:
        s.Flags |= PF_WIDE_ARG;
        LayoutChar(out, s, c);
        break;
    }
    if (c == 0) break;  // the format ended inside a "%" element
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

UINT8 *PrintFill(UINT8 *position, const UINT8 *end, INT64 count, UINT16 ch, UINTN charSize) {
  // A character is stored only when all of it fits before `end`.
  const UINTN cs = charSize == 2 ? 2 : 1;
  for (; count > 0 && reinterpret_cast<UINTN>(position) < reinterpret_cast<UINTN>(end) &&
         reinterpret_cast<UINTN>(end) - reinterpret_cast<UINTN>(position) >= cs;
       --count) {
    position[0] = static_cast<UINT8>(ch);
    if (cs == 2) position[1] = static_cast<UINT8>(ch >> 8);
    position += cs;
  }
  return position;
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

EFI_STATUS AsciiStrCopyBounded(CHAR8 *destination, UINTN size, const CHAR8 *source) {
  if (destination == nullptr || source == nullptr || size == 0 || size > PRINT_MAX_CHARS)
    return EFI_INVALID_PARAMETER;
  const UINTN n = AsciiStrLenLimited(source, size);
  if (size <= n) return EFI_BUFFER_TOO_SMALL;
  const UINTN d = reinterpret_cast<UINTN>(destination);
  const UINTN s = reinterpret_cast<UINTN>(source);
  if (d < s + n + 1 && s < d + size) return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < n; ++i) destination[i] = source[i];
  destination[n] = 0;
  return EFI_SUCCESS;
}
