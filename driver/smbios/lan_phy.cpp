#include "driver/smbios/lan_phy.h"

#include "driver/board/board.h"
#include "driver/core/primitives.h"
#include "driver/cpu/cpu.h"

namespace {

// A named bit range of a register: `Width` bits from bit `Low`.
struct Bits {
  UINT8 Low, Width;
  constexpr UINT32 Mask() const { return UINT32(((1ull << Width) - 1) << Low); }
  constexpr UINT32 Place(UINT32 value) const { return (value << Low) & Mask(); }
  constexpr UINT32 Of(UINT32 value) const { return (value & Mask()) >> Low; }
};

// ---- Configuration space of the function ---------------------------------------------

// A configuration register: its offset and width in bytes.
struct ConfigRegister {
  UINT16 Offset;
  UINT8 Bytes;
};

struct GbeConfig {
  static constexpr ConfigRegister kIdentifier{0x00, 4};
  static constexpr ConfigRegister kCommand{0x04, 1};
  static constexpr ConfigRegister kSubclass{0x0A, 1};
  static constexpr ConfigRegister kBaseClass{0x0B, 1};
  static constexpr ConfigRegister kBar0{0x10, 4};
  static constexpr ConfigRegister kPowerControl{0xCC, 2};  // power-management control/status

  static constexpr UINT32 kAbsent = 0xFFFFFFFF;        // identifier of a missing function
  static constexpr UINT8 kMemoryDecodingOnly = 0x02;   // command: memory space, nothing else
  static constexpr Bits kPowerState{0, 2};             // 0: D0, full power
  static constexpr UINT32 kBar0BaseMask = 0xFFFE0000;  // a 128 KiB memory block
  static constexpr UINT8 kNetworkClass = 0x02;
  static constexpr UINT8 kEthernetSubclass = 0x00;
};

UINT32 ConfigRead(UINT64 function, ConfigRegister r) {
  UINT8 bytes[4] = {};
  EcamReadBuffer(function + r.Offset, r.Bytes, bytes);
  return UINT32(bytes[0]) | UINT32(bytes[1]) << 8 | UINT32(bytes[2]) << 16 | UINT32(bytes[3]) << 24;
}

void ConfigWrite(UINT64 function, ConfigRegister r, UINT32 value) {
  if (r.Bytes == 1)
    EcamWrite8(function + r.Offset, UINT8(value));
  else
    EcamWrite16(function + r.Offset, UINT16(value));
}

// ---- Memory registers at the function's base, 32 bits each -----------------------------

struct ControlRegister {
  static constexpr UINT32 kOffset = 0x00;
  static constexpr Bits kPhyCycleFirst{16, 1};   // set first, cleared last
  static constexpr Bits kPhyCycleSecond{17, 1};  // set second, cleared first
  static constexpr UINT32 kPhyCycle = kPhyCycleFirst.Mask() | kPhyCycleSecond.Mask();
};

struct ExtendedControlRegister {
  static constexpr UINT32 kOffset = 0x18;
  static constexpr Bits kPhyCycleDone{2, 1};  // the PHY is back after its power cycle
  static constexpr Bits kMdiRecovery{11, 1};  // set after a first MDI time-out; stays set
};

struct MdiControlRegister {
  static constexpr UINT32 kOffset = 0x20;
  static constexpr Bits kData{0, 16};
  static constexpr Bits kRegister{16, 5};
  static constexpr Bits kPhyAddress{21, 5};
  static constexpr Bits kOperation{26, 2};
  static constexpr Bits kReady{28, 1};
  static constexpr UINT32 kWrite = 1, kRead = 2;

  static constexpr UINT32 Command(UINT32 operation, UINT32 phy, UINT32 reg, UINT32 data) {
    return kOperation.Place(operation) | kPhyAddress.Place(phy) | kRegister.Place(reg) |
           kData.Place(data);
  }
};

struct OwnershipRegister {
  static constexpr UINT32 kOffset = 0xF00;
  static constexpr Bits kSoftware{5, 1};  // reads 1 once software owns the PHY interface
};

// A memory base needs one of bits 31:12 set.
constexpr UINT32 kMemoryBaseBits = 0xFFFFF000;

// ---- The PHY (clause 22 registers) and the four commands -----------------------------

constexpr UINT32 kPagePhy = 1, kIdentifierPhy = 2;
constexpr UINT32 kPageRegister = 31, kModeRegister = 16, kIdentifierRegister = 3;
constexpr UINT32 kPageValue = 0x6020;
constexpr UINT32 kModeDuringRead = 0x2580, kModeAfterRead = 0x2180;

constexpr UINT32 kSelectPage =
    MdiControlRegister::Command(MdiControlRegister::kWrite, kPagePhy, kPageRegister, kPageValue);
constexpr UINT32 kSetModeForRead = MdiControlRegister::Command(MdiControlRegister::kWrite, kPagePhy,
                                                               kModeRegister, kModeDuringRead);
constexpr UINT32 kReadIdentifier =
    MdiControlRegister::Command(MdiControlRegister::kRead, kIdentifierPhy, kIdentifierRegister, 0);
constexpr UINT32 kRestoreMode = MdiControlRegister::Command(MdiControlRegister::kWrite, kPagePhy,
                                                            kModeRegister, kModeAfterRead);
static_assert(kSelectPage == 0x043F6020);
static_assert(kSetModeForRead == 0x04302580);
static_assert(kReadIdentifier == 0x08430000);
static_assert(kRestoreMode == 0x04302180);

// ---- Waits ---------------------------------------------------------------------------

struct Wait {
  UINT32 Polls;
  UINT64 IntervalUs;
};
constexpr Wait kMdiReadyWait = {4000, 50};
constexpr Wait kOwnershipWait = {4000, 50};
constexpr UINT64 kAfterPageUs = 4000;
constexpr Wait kPowerCycleWait = {101, 1000};
constexpr Wait kIdentifierRetries = {100, 1000};

UINT32 Read(UINT32 base, UINT32 offset) {
  return cpu::Load32(UINT64(base) + offset);
}
void Write(UINT32 base, UINT32 offset, UINT32 value) {
  cpu::Store32(UINT64(base) + offset, value);
}
void SetBits(UINT32 base, UINT32 offset, UINT32 mask) {
  Write(base, offset, Read(base, offset) | mask);
}
void ClearBits(UINT32 base, UINT32 offset, UINT32 mask) {
  Write(base, offset, Read(base, offset) & ~mask);
}

// Reads the register until one of `mask` is set, stalling after each read that shows none.
bool PollBits(UINT32 base, UINT32 offset, UINT32 mask, Wait wait) {
  for (UINT32 i = 0; i < wait.Polls; ++i) {
    if (Read(base, offset) & mask) return true;
    TimerStall(wait.IntervalUs);
  }
  return false;
}

EFI_STATUS MdiCommand(UINT32 base, UINT32 command) {
  Write(base, MdiControlRegister::kOffset, command);
  return WaitMdicReady(base);
}

// The page command, once more after setting the recovery bit when it times out.
EFI_STATUS SelectPhyPage(UINT32 base) {
  if (EFI_ERROR(MdiCommand(base, kSelectPage))) {
    SetBits(base, ExtendedControlRegister::kOffset, ExtendedControlRegister::kMdiRecovery.Mask());
    if (EFI_ERROR(MdiCommand(base, kSelectPage))) return EFI_DEVICE_ERROR;
  }
  TimerStall(kAfterPageUs);
  return EFI_SUCCESS;
}

// One identifier read; the data is taken only when the command completed.
EFI_STATUS ReadIdentifierOnce(UINT32 base, UINT16 *version) {
  const EFI_STATUS status = MdiCommand(base, kReadIdentifier);
  if (!EFI_ERROR(status))
    *version = UINT16(MdiControlRegister::kData.Of(Read(base, MdiControlRegister::kOffset)));
  return status;
}

// A PHY that answered 0, or a read that timed out: power-cycle the PHY, wait for it to come
// back (which also ends a read still in flight), read again with retries, and end the power
// cycle. Returns the status of the last read (`status` when none was made).
EFI_STATUS ReadAfterPowerCycle(UINT32 base, UINT16 *version, EFI_STATUS status) {
  SetBits(base, ControlRegister::kOffset, ControlRegister::kPhyCycleFirst.Mask());
  SetBits(base, ControlRegister::kOffset, ControlRegister::kPhyCycleSecond.Mask());
  if (PollBits(base, ExtendedControlRegister::kOffset,
               ExtendedControlRegister::kPhyCycleDone.Mask(), kPowerCycleWait)) {
    status = ReadIdentifierOnce(base, version);
    // A read that timed out here leaves the interface busy, and nothing ends it now: the
    // retries, which would write over it, are not started.
    for (UINT32 retry = 0; !EFI_ERROR(status) && *version == 0 && retry < kIdentifierRetries.Polls;
         ++retry) {
      status = ReadIdentifierOnce(base, version);
      if (EFI_ERROR(status)) break;
      TimerStall(kIdentifierRetries.IntervalUs);
    }
  }
  ClearBits(base, ControlRegister::kOffset, ControlRegister::kPhyCycleSecond.Mask());
  ClearBits(base, ControlRegister::kOffset, ControlRegister::kPhyCycleFirst.Mask());
  return status;
}

// The identifier (a read that timed out leaves it 0, so the power cycle follows), then
// register 16 restored when the last read completed.
EFI_STATUS ReadIdentifier(UINT32 base, UINT16 *version) {
  EFI_STATUS status = ReadIdentifierOnce(base, version);
  if (*version == 0) {
    // A power cycle already under way is not ours to end.
    if (Read(base, ControlRegister::kOffset) & ControlRegister::kPhyCycle) return EFI_DEVICE_ERROR;
    status = ReadAfterPowerCycle(base, version, status);
  }
  if (EFI_ERROR(status)) return status;
  return MdiCommand(base, kRestoreMode);
}

}  // namespace

EFI_STATUS WaitMdicReady(UINT32 memoryBase) {
  return PollBits(memoryBase, MdiControlRegister::kOffset, MdiControlRegister::kReady.Mask(),
                  kMdiReadyWait)
             ? EFI_SUCCESS
             : EFI_TIMEOUT;
}

BOOLEAN IsEthernetClass(UINT32 configAddress) {
  return ConfigRead(configAddress, GbeConfig::kBaseClass) == GbeConfig::kNetworkClass &&
         ConfigRead(configAddress, GbeConfig::kSubclass) == GbeConfig::kEthernetSubclass;
}

EFI_STATUS ReadPhyIdOverMdio(UINT32 memoryBase, UINT16 *version) {
  if ((memoryBase & kMemoryBaseBits) == 0) return EFI_INVALID_PARAMETER;
  const UINT32 owned = OwnershipRegister::kSoftware.Mask();
  SetBits(memoryBase, OwnershipRegister::kOffset, owned);
  if (!PollBits(memoryBase, OwnershipRegister::kOffset, owned, kOwnershipWait)) {
    // The request is withdrawn too, so that no grant arrives after the driver has gone.
    ClearBits(memoryBase, OwnershipRegister::kOffset, owned);
    return EFI_TIMEOUT;
  }

  EFI_STATUS status = SelectPhyPage(memoryBase);
  if (!EFI_ERROR(status)) status = MdiCommand(memoryBase, kSetModeForRead);
  if (!EFI_ERROR(status)) status = ReadIdentifier(memoryBase, version);
  ClearBits(memoryBase, OwnershipRegister::kOffset, owned);
  return status;
}

EFI_STATUS QueryLanPhyVersion(UINT16 *version) {
  *version = 0;
  // A board without the function has nothing at its address to read.
  if (!board::kHasLanPhy) return EFI_NOT_FOUND;
  const board::PciLocation at = board::kGigabitEthernet;
  const UINT64 function = PcieAddress(at.Bus, at.Device, at.Function, 0);

  if (ConfigRead(function, GbeConfig::kIdentifier) == GbeConfig::kAbsent) return EFI_NOT_FOUND;
  if (!IsEthernetClass(UINT32(function))) return EFI_DEVICE_ERROR;

  const UINT32 power = ConfigRead(function, GbeConfig::kPowerControl);
  ConfigWrite(function, GbeConfig::kPowerControl, power & ~GbeConfig::kPowerState.Mask());
  const UINT32 base = ConfigRead(function, GbeConfig::kBar0) & GbeConfig::kBar0BaseMask;
  if (base == 0) {
    ConfigWrite(function, GbeConfig::kPowerControl, power);
    return EFI_DEVICE_ERROR;
  }
  const UINT32 command = ConfigRead(function, GbeConfig::kCommand);
  ConfigWrite(function, GbeConfig::kCommand, GbeConfig::kMemoryDecodingOnly);

  UINT16 read = 0;
  const EFI_STATUS status = ReadPhyIdOverMdio(base, &read);
  ConfigWrite(function, GbeConfig::kCommand, command);
  ConfigWrite(function, GbeConfig::kPowerControl, power);
  *version = read;
  return status;
}
