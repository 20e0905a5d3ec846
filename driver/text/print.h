// The formatted print engine: 8-bit or UCS-2 text from a format and a bounded, type-safe
// argument list, into a caller's buffer or counted only. No allocation, no state; callable at
// any TPL.
#pragma once

#include "uefi/base.h"

inline constexpr UINT64 PRINT_MAX_CHARS = 1000000;

// Flag word. The caller sets only PF_WIDE_OUT, PF_WIDE_FMT and PF_COUNT; the engine ignores
// any other bit passed in and uses the rest for the element being laid out.
inline constexpr UINTN PF_LEFT = 0x0001;
inline constexpr UINTN PF_PLUS = 0x0002;
inline constexpr UINTN PF_SPACE = 0x0004;
inline constexpr UINTN PF_GROUP = 0x0008;
inline constexpr UINTN PF_LONG = 0x0010;
inline constexpr UINTN PF_ZERO = 0x0020;
inline constexpr UINTN PF_WIDE_OUT = 0x0040;
inline constexpr UINTN PF_HEX = 0x0080;
inline constexpr UINTN PF_WIDE_FMT = 0x0100;
inline constexpr UINTN PF_WIDTH = 0x0200;
inline constexpr UINTN PF_WIDE_ARG = 0x0400;
inline constexpr UINTN PF_PREC = 0x0800;
inline constexpr UINTN PF_REVERSED = 0x1000;
inline constexpr UINTN PF_COUNT = 0x2000;
inline constexpr UINTN PF_UNSIGNED = 0x4000;

// The flag words callers pass.
inline constexpr UINTN kPrintWide = PF_WIDE_OUT | PF_WIDE_FMT;                  // 0x0140
inline constexpr UINTN kPrintWideCount = PF_WIDE_OUT | PF_WIDE_FMT | PF_COUNT;  // 0x2140

// The argument list: one 64-bit slot per argument. A conversion past Count reads 0.
struct PrintArgs {
  const UINT64 *Slots;
  UINTN Count;
};

// The status texts of %r: warnings 0..5, errors 1..33 (index 0 unused).
extern const CHAR8 *const StatusWarningText[6];
extern const CHAR8 *const StatusErrorText[34];

// The engine. `size` is in characters and includes the terminator. Returns the characters
// written (printing) or the characters of the text (counting, PF_COUNT), without the
// terminator; 0 for a rejected call.
UINT64 PrintFormatCore(void *buffer, UINTN size, UINTN flags, const void *format, PrintArgs args);

// What PrintFormatFit returns for a text that did not fit whole (or a rejected call).
inline constexpr UINT64 kPrintDidNotFit = ~0ull;
// Prints as PrintFormatCore does (PF_COUNT is ignored) and says whether the whole text fit:
// the characters written, or kPrintDidNotFit when any was cut off. A text that does not fit
// leaves the buffer holding as much of it as fit, terminated.
UINT64 PrintFormatFit(void *buffer, UINTN size, UINTN flags, const void *format, PrintArgs args);

// Writes `ch` (1 or 2 bytes, low byte first) `count` times, but only while position < end.
UINT8 *PrintFill(UINT8 *position, const UINT8 *end, INT64 count, UINT16 ch, UINTN charSize);

UINTN WideStrLenLimited(const CHAR16 *string);
UINTN AsciiStrLenLimited(const CHAR8 *string, UINTN maximum);

// Copies a terminated 8-bit string into `size` bytes at `destination`. EFI_INVALID_PARAMETER,
// EFI_BUFFER_TOO_SMALL or EFI_ACCESS_DENIED (overlap) leave the destination untouched.
EFI_STATUS AsciiStrCopyBounded(CHAR8 *destination, UINTN size, const CHAR8 *source);

// Each argument becomes one slot: integers are widened (signed ones sign-extended, plain
// char as unsigned), pointers become their address. Other types do not compile.
constexpr UINT64 PrintSlot(bool v) {
  return v ? 1 : 0;
}
constexpr UINT64 PrintSlot(char v) {
  return static_cast<unsigned char>(v);
}
constexpr UINT64 PrintSlot(signed char v) {
  return static_cast<UINT64>(static_cast<INT64>(v));
}
constexpr UINT64 PrintSlot(unsigned char v) {
  return v;
}
constexpr UINT64 PrintSlot(char8_t v) {
  return v;
}
constexpr UINT64 PrintSlot(char16_t v) {
  return v;
}
constexpr UINT64 PrintSlot(char32_t v) {
  return v;
}
constexpr UINT64 PrintSlot(short v) {
  return static_cast<UINT64>(static_cast<INT64>(v));
}
constexpr UINT64 PrintSlot(unsigned short v) {
  return v;
}
constexpr UINT64 PrintSlot(int v) {
  return static_cast<UINT64>(static_cast<INT64>(v));
}
constexpr UINT64 PrintSlot(unsigned int v) {
  return v;
}
constexpr UINT64 PrintSlot(long v) {
  return static_cast<UINT64>(static_cast<INT64>(v));
}
constexpr UINT64 PrintSlot(unsigned long v) {
  return v;
}
constexpr UINT64 PrintSlot(long long v) {
  return static_cast<UINT64>(v);
}
constexpr UINT64 PrintSlot(unsigned long long v) {
  return v;
}
constexpr UINT64 PrintSlot(decltype(nullptr)) {
  return 0;
}
template <typename T>
inline UINT64 PrintSlot(T *pointer) {
  return reinterpret_cast<UINTN>(pointer);
}
template <typename E>
requires __is_enum(E) constexpr UINT64 PrintSlot(E value) {
  return PrintSlot(static_cast<__underlying_type(E)>(value));
}

// `PrintFormatCore` with the same buffer, size (characters) and flag word.
template <typename... A>
inline UINT64 PrintFormatFlags(void *buffer, UINTN size, UINTN flags, const void *format,
                               const A &...args) {
  const UINT64 slots[sizeof...(A) + 1] = {PrintSlot(args)..., 0};
  return PrintFormatCore(buffer, size, flags, format, PrintArgs{slots, sizeof...(A)});
}

// UCS-2 format and output into `bufferBytes` bytes; returns the characters written.
template <typename... A>
inline UINTN PrintFormatWide(CHAR16 *buffer, UINTN bufferBytes, const CHAR16 *format,
                             const A &...args) {
  return PrintFormatFlags(buffer, bufferBytes / 2, kPrintWide, format, args...);
}
