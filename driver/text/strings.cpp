// Beside the engine: the status texts of %r, the fill routine and the bounded 8-bit copy.
#include "driver/text/print.h"

// The index is the warning number itself, so the order is fixed and a lookup must stay below 6.
const CHAR8 *const StatusWarningText[6] = {
    "Success",                   // 0
    "Warning Unknown Glyph",     // 1
    "Warning Delete Failure",    // 2
    "Warning Write Failure",     // 3
    "Warning Buffer Too Small",  // 4
    "Warning Stale Data",        // 5
};

// Indexed by the status with its top error bit removed: EFI_INVALID_PARAMETER is 2 under that bit
// and reads entry 2. Entry 0 is null, so it can't be printed as a string.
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

// Returns the position after the last character stored, which may be short of `count`; no
// terminator is written, and a zero or negative count stores nothing.
UINT8 *PrintFill(UINT8 *position, const UINT8 *end, INT64 count, UINT16 ch, UINTN charSize) {
  // A character is stored only when all of it fits before `end`.
  const UINTN cs = charSize == 2 ? 2 : 1;
  // The order test comes first because the unsigned difference would wrap if `position` were past
  // `end`. With 5 bytes left and two-byte characters, two are stored and the last byte stays
  // untouched.
  for (; count > 0 && reinterpret_cast<UINTN>(position) < reinterpret_cast<UINTN>(end) &&
         reinterpret_cast<UINTN>(end) - reinterpret_cast<UINTN>(position) >= cs;
       --count) {
    position[0] = static_cast<UINT8>(ch);
    // Stored bytewise, low byte first, so `position` may be odd.
    if (cs == 2) position[1] = static_cast<UINT8>(ch >> 8);
    position += cs;
  }
  return position;
}

EFI_STATUS AsciiStrCopyBounded(CHAR8 *destination, UINTN size, const CHAR8 *source) {
  if (destination == nullptr || source == nullptr || size == 0 || size > PRINT_MAX_CHARS)
    return EFI_INVALID_PARAMETER;
  const UINTN n = AsciiStrLenLimited(source, size);
  // `n` excludes the terminator: size 4 takes "abc" but refuses "abcd".
  if (size <= n) return EFI_BUFFER_TOO_SMALL;
  const UINTN d = reinterpret_cast<UINTN>(destination);
  const UINTN s = reinterpret_cast<UINTN>(source);
  // Tests the whole destination capacity, not just the bytes to be written, against the source
  // with its terminator. For "abc" at 100 and size 8, destinations 93 to 103 are refused. Every
  // refusal precedes the first write, leaving the destination unchanged.
  if (d < s + n + 1 && s < d + size) return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < n; ++i) destination[i] = source[i];
  destination[n] = 0;
  return EFI_SUCCESS;
}
