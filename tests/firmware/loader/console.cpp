#include "tests/firmware/loader/console.h"

#include "uefi/protocols/simple_text_output.h"
#include "uefi/status_names.h"

namespace loader {

constinit EFI_SYSTEM_TABLE *gSystemTable = nullptr;

const char *StatusName(EFI_STATUS status) {
  if (const char *name = EfiStatusNameOf(status)) return name;
  return EFI_ERROR(status) ? "error" : "warning";
}

Line::Line() : text_{}, length_(0) {
  Text("platinit-loader: ");
}

void Line::Put(CHAR16 c) {
  if (length_ < kCapacity) text_[length_++] = c;
}

Line &Line::Text(const char *text) {
  while (*text != 0) Put(static_cast<CHAR16>(static_cast<UINT8>(*text++)));
  return *this;
}

Line &Line::Text(const CHAR16 *text) {
  while (*text != 0) Put(*text++);
  return *this;
}

Line &Line::Hex(UINT64 value, int digits) {
  Text("0x");
  int count = 1;
  while (count < 16 && (value >> (4 * count)) != 0) ++count;
  // Pads with leading zeros but never shortens: 0x2A with four digits becomes 0x002A.
  if (count < digits) count = digits;
  for (int i = count - 1; i >= 0; --i)
    Put(static_cast<CHAR16>("0123456789ABCDEF"[(value >> (4 * i)) & 0xF]));
  return *this;
}

Line &Line::Dec(UINT64 value) {
  char digits[21];
  int n = 0;
  do {
    // Digits come out lowest first, so they are printed in reverse afterwards.
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) Put(static_cast<CHAR16>(digits[--n]));
  return *this;
}

Line &Line::Bytes(const void *bytes, UINTN count) {
  const auto *p = static_cast<const UINT8 *>(bytes);
  for (UINTN i = 0; i < count; ++i) {
    Put(static_cast<CHAR16>("0123456789ABCDEF"[p[i] >> 4]));
    Put(static_cast<CHAR16>("0123456789ABCDEF"[p[i] & 0xF]));
  }
  return *this;
}

Line &Line::Guid(const EFI_GUID &guid) {
  const auto digits = [this](UINT64 value, int count) {
    for (int i = count - 1; i >= 0; --i)
      Put(static_cast<CHAR16>("0123456789ABCDEF"[(value >> (4 * i)) & 0xF]));
  };
  digits(guid.Data1, 8);
  Put(u'-');
  digits(guid.Data2, 4);
  Put(u'-');
  digits(guid.Data3, 4);
  Put(u'-');
  Bytes(guid.Data4, 2);
  Put(u'-');
  return Bytes(guid.Data4 + 2, 6);
}

Line &Line::Status(EFI_STATUS status) {
  return Text(StatusName(status)).Text(" (").Hex(status).Text(")");
}

void Line::Print() {
  // The three slots beyond kCapacity guarantee room for the line end and terminator, even on a
  // full line.
  text_[length_] = u'\r';
  text_[length_ + 1] = u'\n';
  text_[length_ + 2] = 0;
  if (gSystemTable != nullptr && gSystemTable->ConOut != nullptr)
    gSystemTable->ConOut->OutputString(gSystemTable->ConOut, text_);
  length_ = 0;
  Text("platinit-loader: ");
}

}  // namespace loader
