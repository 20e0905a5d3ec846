#include "driver/core/primitives.h"

#include "driver/board/board.h"
#include "driver/cpu/cpu.h"

namespace {

// One unaligned eight-byte access, without the host library.
struct __attribute__((packed, may_alias)) UnalignedWord {
  UINT64 Value;
};
inline UINT64 LoadWord(const UINT8 *p) {
  return reinterpret_cast<const UnalignedWord *>(p)->Value;
}
inline void StoreWord(UINT8 *p, UINT64 v) {
  reinterpret_cast<UnalignedWord *>(p)->Value = v;
}

}  // namespace

void *ZeroBytes(void *block, UINTN length) {
  UINT8 *p = static_cast<UINT8 *>(block);
  for (UINTN i = 0; i < length / 8; ++i, p += 8) StoreWord(p, 0);
  for (UINTN i = 0; i < length % 8; ++i) p[i] = 0;
  return block;
}

void *FillBytes(void *block, UINTN length, UINT8 value) {
  UINT8 *p = static_cast<UINT8 *>(block);
  for (UINTN i = 0; i < length; ++i) p[i] = value;
  return block;
}

void *MoveBytes(void *destination, const void *source, UINTN length) {
  if (length == 0) return destination;
  UINT8 *d = static_cast<UINT8 *>(destination);
  const UINT8 *s = static_cast<const UINT8 *>(source);
  const UINTN ds = reinterpret_cast<UINTN>(d);
  const UINTN ss = reinterpret_cast<UINTN>(s);
  if (ss >= ds || ss + (length - 1) < ds) {
    // Forward: each word is read whole before it is stored, so a destination below the
    // source never overwrites bytes still to be read.
    UINTN i = 0;
    for (; i < length / 8; ++i) StoreWord(d + 8 * i, LoadWord(s + 8 * i));
    for (UINTN j = 8 * i; j < length; ++j) d[j] = s[j];
  } else {
    for (UINTN j = length; j > 0; --j) d[j - 1] = s[j - 1];
  }
  return destination;
}

namespace {

UINT64 EcamMemoryAddress(UINT64 address) {
  UINT64 low = address & 0xFFFFFFFFull;
  if (address & (1ull << 32)) low += board::kPcieSecondWindowOffset;
  return board::kPcieWindowBase + low;
}

}  // namespace

UINTN EcamReadBuffer(UINT64 address, UINTN count, void *buffer) {
  const UINTN requested = count;
  UINT8 *out = static_cast<UINT8 *>(buffer);
  if (count == 0) return 0;
  if (address & 1) {
    *out++ = cpu::Load8(EcamMemoryAddress(address));
    address += 1;
    count -= 1;
  }
  if (count >= 2 && (address & 2)) {
    UINT16 v = cpu::Load16(EcamMemoryAddress(address));
    out[0] = UINT8(v);
    out[1] = UINT8(v >> 8);
    out += 2;
    address += 2;
    count -= 2;
  }
  while (count >= 4) {
    UINT32 v = cpu::Load32(EcamMemoryAddress(address));
    for (int i = 0; i < 4; ++i) out[i] = UINT8(v >> (8 * i));
    out += 4;
    address += 4;
    count -= 4;
  }
  if (count >= 2) {
    UINT16 v = cpu::Load16(EcamMemoryAddress(address));
    out[0] = UINT8(v);
    out[1] = UINT8(v >> 8);
    out += 2;
    address += 2;
    count -= 2;
  }
  if (count == 1) *out = cpu::Load8(EcamMemoryAddress(address));
  return requested;
}

void EcamWrite8(UINT64 address, UINT8 value) {
  cpu::Store8(EcamMemoryAddress(address), value);
}

void EcamWrite16(UINT64 address, UINT16 value) {
  cpu::Store16(EcamMemoryAddress(address), value);
}

namespace {

constexpr UINT32 kTimerMask = 0xFFFFFF;
constexpr UINT32 kSegmentTicks = 0x400000;

// A counting timer moves one tick every 279 ns. No port read completes in under 10 ns
// (they take 0.5 to 1.5 us on real chipsets), so a working timer advances at least once in
// 28 reads. A segment that has read the port 28 times for each of its ticks, and for two
// more (the partial ticks at either end), without passing its target is watching a timer
// that does not count (a port nobody decodes reads as a constant); it ends there, so the
// caller goes on instead of hanging.
constexpr UINT64 kReadsPerTick = 28;
constexpr UINT64 SegmentReadLimit(UINT32 ticks) {
  return (UINT64(ticks) + 2) * kReadsPerTick;
}

UINT32 TimerRead() {
  return cpu::In32(board::kPmTimerPort) & kTimerMask;
}

// Bit 23 of target - reading is the sign of a 24-bit difference: set once the timer has
// passed the target, across the counter's wrap as well.
void WaitSegment(UINT32 ticks) {
  const UINT32 target = TimerRead() + ticks;
  const UINT64 limit = SegmentReadLimit(ticks);
  for (UINT64 reads = 1; ((target - TimerRead()) & 0x800000u) == 0; ++reads) {
    if (reads == limit) return;
    CpuSpinHint();
  }
}

}  // namespace

void TimerWaitTicks(UINT32 ticks) {
  WaitSegment(ticks % kSegmentTicks);
  for (UINT32 i = 0; i < ticks / kSegmentTicks; ++i) WaitSegment(kSegmentTicks);
}

UINT64 TimerStall(UINT64 microseconds) {
  const UINT64 ticks = microseconds * board::kPmTimerHz / 1000000u;
  TimerWaitTicks(UINT32(ticks));
  return microseconds;
}

namespace {

struct PmcMailbox {
  static constexpr UINT64 kCommand = 0x00;
  static constexpr UINT64 kStatus = 0x04;
  static constexpr UINT64 kWriteBuffer = 0x80;
  static constexpr UINT64 kReadBuffer = 0x90;
  static constexpr UINT32 kStatusBusy = 1u << 0;
  static constexpr UINT32 kStatusError = 1u << 1;
  static constexpr UINT32 kMaxStalls = 100001;
  static constexpr UINT64 kStallMicroseconds = 10;
};

UINT64 PmcRegister(UINT64 offset) {
  return board::kPmcMailboxBase + offset;
}

}  // namespace

EFI_STATUS PmcMailboxCall(const PmcMessage &request, PmcMessage *reply) {
  for (UINT64 i = 0; i < 4; ++i)
    cpu::Store32(PmcRegister(PmcMailbox::kWriteBuffer + 4 * i), request.Word[i]);
  cpu::Store32(PmcRegister(PmcMailbox::kCommand), kPmcCommand);

  UINT32 status = cpu::Load32(PmcRegister(PmcMailbox::kStatus));
  UINT32 stalls = 0;
  while (status & PmcMailbox::kStatusBusy) {
    if (stalls == PmcMailbox::kMaxStalls) break;
    TimerStall(PmcMailbox::kStallMicroseconds);
    ++stalls;
    status = cpu::Load32(PmcRegister(PmcMailbox::kStatus));
  }
  if (status & PmcMailbox::kStatusError) return EFI_DEVICE_ERROR;
  if (status & PmcMailbox::kStatusBusy) return EFI_TIMEOUT;
  if (reply != nullptr) {
    for (UINT64 i = 0; i < 4; ++i)
      reply->Word[i] = cpu::Load32(PmcRegister(PmcMailbox::kReadBuffer + 4 * i));
  }
  return EFI_SUCCESS;
}

UINT64 CpuCr3Reload() {
  const UINT64 cr3 = cpu::ReadCr3();
  cpu::WriteCr3(cr3);
  return cr3;
}

void CpuSpinHint() {
  cpu::Pause();
}

UINT64 CpuCacheOn() {
  cpu::Wbinvd();
  const UINT64 cr0 = cpu::ReadCr0() & ~(kCr0Nw | kCr0Cd);
  cpu::WriteCr0(cr0);
  return cr0;
}

UINT64 CpuCacheOff() {
  const UINT64 cr0 = (cpu::ReadCr0() | kCr0Cd) & ~kCr0Nw;
  cpu::WriteCr0(cr0);
  cpu::Wbinvd();
  return cr0;
}

UINT32 CpuIdLeaf(UINT32 leaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx) {
  const cpu::CpuidResult r = cpu::Cpuid(leaf);
  if (eax) *eax = r.Eax;
  if (ebx) *ebx = r.Ebx;
  if (ecx) *ecx = r.Ecx;
  if (edx) *edx = r.Edx;
  return leaf;
}

UINT64 CpuCr4Get() {
  return cpu::ReadCr4();
}

UINT64 CpuCr4Set(UINT64 value) {
  cpu::WriteCr4(value);
  return value;
}

void CpuIrqOn() {
  cpu::Sti();
}
void CpuIrqOff() {
  cpu::Cli();
}
UINT64 CpuFlagsGet() {
  return cpu::ReadFlags();
}
