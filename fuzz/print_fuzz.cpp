// Fuzzes the print engine: 8- and 16-bit formats, 8- and 16-bit output, arbitrary argument
// slots, buffers of every size. Checks that counting gives the printed length, that a small
// buffer receives a prefix of the text, and (through the sanitizers) that nothing is read or
// written outside the format, the arguments and the buffer.
//
// Input: [mode] [size] [slot count] [slots, 8 bytes each] [format bytes...]
//   mode bit 0: 16-bit format; bit 1: 16-bit output.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/text/print.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// True when a format character could be a conversion that dereferences its slot.
bool TakesPointers(const std::vector<uint16_t> &format) {
  for (uint16_t c : format)
    if (c == 'a' || c == 's' || c == 'S' || c == 'g' || c == 't') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const bool wideFormat = data[0] & 1, wideOut = data[0] & 2;
  const size_t small = data[1];
  const size_t slotCount = data[2] % 9;
  size_t at = 3;
  if (size < at + 8 * slotCount) return 0;
  std::vector<uint64_t> slots(slotCount);
  if (slotCount != 0) std::memcpy(slots.data(), data + at, 8 * slotCount);
  at += 8 * slotCount;

  // The format, in an exact-size block with its terminator.
  std::vector<uint16_t> chars;
  if (wideFormat) {
    for (size_t i = at; i + 1 < size; i += 2) chars.push_back(uint16_t(data[i] | data[i + 1] << 8));
  } else {
    for (size_t i = at; i < size; ++i) chars.push_back(data[i]);
  }
  for (uint16_t &c : chars)
    if (c == 0) c = 'Z';  // the terminator comes only at the end
  const size_t charSize = wideFormat ? 2 : 1;
  std::unique_ptr<uint8_t[]> format(new uint8_t[(chars.size() + 1) * charSize]);
  for (size_t i = 0; i <= chars.size(); ++i) {
    const uint16_t c = i < chars.size() ? chars[i] : 0;
    if (wideFormat) {
      format[2 * i] = uint8_t(c);
      format[2 * i + 1] = uint8_t(c >> 8);
    } else {
      format[i] = uint8_t(c);
    }
  }

  // When the format could dereference a slot, every slot points into a pool of text: the
  // format's bytes followed by 32 zero bytes (room for a GUID or an EFI_TIME, and a
  // terminator at either width), or is null.
  const size_t poolSize = (size - at) + 32;
  std::unique_ptr<uint8_t[]> pool(new uint8_t[poolSize]());
  std::memcpy(pool.get(), data + at, size - at);
  if (TakesPointers(chars)) {
    for (uint64_t &s : slots)
      s = s % 7 == 0 ? 0 : reinterpret_cast<uint64_t>(pool.get() + ((s % (size - at + 1)) & ~1ull));
  }

  const PrintArgs args{slots.data(), slots.size()};
  const UINTN flags = (wideFormat ? PF_WIDE_FMT : 0) | (wideOut ? PF_WIDE_OUT : 0);
  const size_t cs = wideOut ? 2 : 1;
  const uint64_t count = PrintFormatCore(nullptr, 0, flags | PF_COUNT, format.get(), args);

  std::vector<uint8_t> full;
  if (count < (1u << 16)) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[(count + 1) * cs]);
    Check(PrintFormatCore(out.get(), count + 1, flags, format.get(), args) == count);
    for (size_t i = 0; i < cs; ++i) Check(out[count * cs + i] == 0);
    full.assign(out.get(), out.get() + count * cs);
  }

  // A buffer of `small` characters gets the first small - 1 characters.
  std::unique_ptr<uint8_t[]> cut(new uint8_t[small * cs + 1]);
  std::memset(cut.get(), 0xA5, small * cs + 1);
  const uint64_t printed =
      PrintFormatCore(small ? cut.get() : nullptr, small, flags, format.get(), args);
  if (small == 0) {
    Check(printed == 0);
  } else {
    const uint64_t expect = count < small - 1 ? count : small - 1;
    Check(printed == expect);
    if (printed != 0 && !full.empty())
      Check(std::memcmp(cut.get(), full.data(), printed * cs) == 0);
    for (size_t i = 0; i < cs; ++i) Check(cut[printed * cs + i] == 0);
  }
  Check(cut[small * cs] == 0xA5);
  return 0;
}
