// Console lines of the test loader. Every line starts with "platinit-loader: " so the script
// that drives the boot can pick the loader's report out of the firmware's serial console.
#pragma once

#include "uefi/system_table.h"

namespace loader {

// Set once at entry; the loader runs on the boot processor only (its AP procedures never
// print).
extern constinit EFI_SYSTEM_TABLE *gSystemTable;

class Line {
 public:
  Line();
  Line &Text(const char *text);
  Line &Text(const CHAR16 *text);
  // "0x" and at least `digits` upper-case hexadecimal digits.
  Line &Hex(UINT64 value, int digits = 1);
  Line &Dec(UINT64 value);
  // Each byte as two upper-case hexadecimal digits, no separator.
  Line &Bytes(const void *bytes, UINTN count);
  // XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, upper case.
  Line &Guid(const EFI_GUID &guid);
  // The status by name and value, e.g. "EFI_NOT_FOUND (0x800000000000000E)".
  Line &Status(EFI_STATUS status);
  // Ends the line and writes it to the console output.
  void Print();

 private:
  void Put(CHAR16 c);
  static constexpr UINTN kCapacity = 480;
  CHAR16 text_[kCapacity + 3];
  UINTN length_;
};

const char *StatusName(EFI_STATUS status);

}  // namespace loader
