#include "tests/firmware/loader/console.h"

#include "uefi/protocols/simple_text_output.h"

namespace loader {

constinit EFI_SYSTEM_TABLE *gSystemTable = nullptr;

namespace {

struct StatusText {
  EFI_STATUS Status;
  const char *Name;
};

constexpr StatusText kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
};

}  // namespace

const char *StatusName(EFI_STATUS status) {
  for (const StatusText &entry : kStatusNames) {
    if (entry.Status == status) return entry.Name;
  }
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
  if (count < digits) count = digits;
  for (int i = count - 1; i >= 0; --i)
    Put(static_cast<CHAR16>("0123456789ABCDEF"[(value >> (4 * i)) & 0xF]));
  return *this;
}

Line &Line::Dec(UINT64 value) {
  char digits[21];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) Put(static_cast<CHAR16>(digits[--n]));
  return *this;
}

Line &Line::Status(EFI_STATUS status) {
  return Text(StatusName(status)).Text(" (").Hex(status).Text(")");
}

void Line::Print() {
  text_[length_] = u'\r';
  text_[length_ + 1] = u'\n';
  text_[length_ + 2] = 0;
  if (gSystemTable != nullptr && gSystemTable->ConOut != nullptr)
    gSystemTable->ConOut->OutputString(gSystemTable->ConOut, text_);
  length_ = 0;
  Text("platinit-loader: ");
}

}  // namespace loader
