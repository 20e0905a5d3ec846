/*
 * Simulates a PCI network function and the PHY behind it in virtual time, with no activity between
 * accesses. Register loads and stores, configuration writes and snapshots first call Settle, which
 * applies whatever has fallen due since the last call; only then do they act on the state.
 * Configuration space decides whether the memory registers can be reached, and ownership decides
 * whether an MDI command is taken. Changes worth reporting go through Record into events_, and
 * saved indices into that vector let later reads and completions fill in the event they belong to.
 */
#include "sim/machine/devices/gbe_function.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "sim/report/hex.h"
#include "sim/report/report_text.h"

namespace sim {

namespace {

// Configuration space.
constexpr uint16_t kCommandWritable = 0x0546;  // memory, bus master, parity, SERR, INTx off
constexpr uint16_t kMemoryDecoding = 1u << 1;
constexpr uint16_t kStatusCapabilities = 1u << 4;
constexpr uint8_t kCapabilitiesPointer = 0xC8;
constexpr uint8_t kPmCapabilityId = 0x01;
constexpr uint16_t kPmCapabilities = 0x0003;  // version 3; D1 and D2 not supported
constexpr uint16_t kPowerStateMask = 0x0003;
constexpr uint16_t kNoSoftReset = 1u << 3;
constexpr uint32_t kBarBaseMask = 0xFFFE0000;  // 128 KiB

// Memory registers.
constexpr uint32_t kControl = 0x00, kExtendedControl = 0x18, kMdiControl = 0x20, kOwnership = 0xF00;
constexpr uint32_t kPhyBack = 1u << 2;
constexpr uint32_t kMdiReset = 1u << 11;
constexpr uint32_t kReady = 1u << 28;
constexpr uint32_t kSoftwareOwns = 1u << 5;
constexpr uint32_t kIdentifierRegister = 3;

// Takes bits 27:26. In 0x08430000 they hold 2, a read; PhyAddress then gives 2 from bits 25:21 and
// PhyRegister 3 from bits 20:16.
uint32_t Operation(uint32_t mdi) {
  return (mdi >> 26) & 3;
}
uint8_t PhyAddress(uint32_t mdi) {
  return uint8_t((mdi >> 21) & 31);
}
uint8_t PhyRegister(uint32_t mdi) {
  return uint8_t((mdi >> 16) & 31);
}

}  // namespace

const char *GbeEventKindName(GbeEventKind kind) {
  switch (kind) {
    case GbeEventKind::PowerState:
      return "power_state";
    case GbeEventKind::CommandRegister:
      return "command_register";
    case GbeEventKind::Bar0Written:
      return "bar0_written";
    case GbeEventKind::OwnershipRequested:
      return "ownership_requested";
    case GbeEventKind::OwnershipReleased:
      return "ownership_released";
    case GbeEventKind::MdiCommand:
      return "mdi_command";
    case GbeEventKind::MdiRefused:
      return "mdi_refused";
    case GbeEventKind::MdiReset:
      return "mdi_reset";
    case GbeEventKind::ControlBits:
      return "control_bits";
    case GbeEventKind::PowerCycle:
      return "power_cycle";
  }
  return "?";
}

// attachedBase_ keeps the BAR0 base of the start of the boot, while bar0_ follows later writes;
// AccessError compares the two. No_Soft_Reset is set beside the power state, so D3hot reads 0x000B
// at 0xCC.
GbeFunction::GbeFunction(Machine &machine, Firmware &firmware, const GbeSpec &spec)
    : machine_(machine),
      firmware_(firmware),
      spec_(spec),
      attachedBase_(spec.bar0 & kBarBaseMask),
      location_(PciLocationText(spec.bus, spec.device, spec.function)),
      command_(spec.command),
      powerControl_(uint16_t((spec.powerState & kPowerStateMask) | kNoSoftReset)),
      bar0_(spec.bar0),
      control_(spec.control),
      extended_(spec.extendedControl) {}

// ---- Configuration space ----------------------------------------------------------------

uint64_t GbeFunction::ConfigLoad(uint16_t reg, int width) {
  // Each byte is found on its own, so a read may span two registers. A 4-byte read at 0x04 with
  // command 0x0006 gives 0x00100006, the status word above the command. No Settle is needed here:
  // the registers shown change only in ConfigStore, not with time.
  auto byte = [&](uint16_t at) -> uint8_t {
    auto of = [&](uint64_t value, uint16_t first) { return uint8_t(value >> (8 * (at - first))); };
    if (at < 0x04) return of(spec_.identifier, 0x00);
    if (at < 0x06) return of(command_, 0x04);
    if (at < 0x08) return of(kStatusCapabilities, 0x06);
    if (at == 0x08) return 0;  // revision
    if (at < 0x0C) return of(spec_.classCode, 0x09);
    if (at >= 0x10 && at < 0x14) return of(bar0_, 0x10);
    if (at == 0x34) return kCapabilitiesPointer;
    if (at == 0xC8) return kPmCapabilityId;
    if (at >= 0xCA && at < 0xCC) return of(kPmCapabilities, 0xCA);
    if (at >= 0xCC && at < 0xCE) return of(powerControl_, 0xCC);
    // Everything unlisted reads 0. At 0xC9 that is the next-capability pointer, so the capability
    // list ends after the power-management entry.
    return 0;
  };
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | byte(uint16_t(reg + i));
  return value;
}

void GbeFunction::ConfigStore(uint16_t reg, int width, uint64_t value) {
  Settle();
  const uint16_t oldCommand = command_, oldPower = powerControl_;
  const uint32_t oldBar = bar0_;
  bool barWritten = false;
  for (int i = 0; i < width; ++i) {
    const uint16_t at = uint16_t(reg + i);
    const uint8_t b = uint8_t(value >> (8 * i));
    auto put = [&](auto &field, uint16_t first) {
      const int shift = 8 * (at - first);
      using T = std::remove_reference_t<decltype(field)>;
      field = T((field & ~(T(0xFF) << shift)) | (T(b) << shift));
    };
    if (at >= 0x04 && at < 0x06) {
      uint16_t written = command_;
      put(written, 0x04);
      // Read-only bits keep their old value; with 0x0006 in the register, a write of 0xFFFF leaves
      // 0x0546.
      command_ = uint16_t((command_ & ~kCommandWritable) | (written & kCommandWritable));
    } else if (at >= 0x10 && at < 0x14) {
      uint32_t written = bar0_;
      put(written, 0x10);
      // The low 17 bits do not take writes. The usual sizing probe of 0xFFFFFFFF therefore reads
      // back as 0xFFFE0000 when those bits were 0, which tells software the block is 128 KiB.
      bar0_ = (written & kBarBaseMask) | (bar0_ & ~kBarBaseMask);
      barWritten = true;
    } else if (at == 0xCC) {
      // D1 and D2 are not supported: a write asking for them leaves the state as it is.
      const uint16_t state = b & kPowerStateMask;
      if (state == 0 || state == 3)
        powerControl_ = uint16_t((powerControl_ & ~kPowerStateMask) | state);
    }
  }
  if (command_ != oldCommand) Record(GbeEventKind::CommandRegister, oldCommand, command_);
  if (powerControl_ != oldPower) Record(GbeEventKind::PowerState, oldPower, powerControl_);
  if (barWritten) Record(GbeEventKind::Bar0Written, oldBar, bar0_);
}

// ---- Memory registers -------------------------------------------------------------------

std::string GbeFunction::Where(uint32_t offset) const {
  return location_ + " +" + report::Hex(offset, 0);
}

// An empty string means the access may go ahead; otherwise the text says why not. The state of the
// function is tested before the width and offset of the access.
std::string GbeFunction::AccessError(uint64_t address, int width, bool) const {
  const uint64_t off = address - attachedBase_;
  if (!(command_ & kMemoryDecoding))
    return "memory decoding of " + location_ + " is off (command register bit 1 clear)";
  if ((powerControl_ & kPowerStateMask) != 0)
    return location_ + " is in D" + std::to_string(powerControl_ & kPowerStateMask) +
           ", not D0: its memory does not decode";
  // The block stays attached where it was at the start of the boot. After BAR0 has been moved, or
  // during a sizing probe, accesses to the old address are refused here.
  if (MemoryBase() != attachedBase_)
    return "BAR0 of " + location_ + " no longer points here (it reads " +
           report::Hex(bar0_, report::kHexDigits32) + ")";
  if (width != 4) return "the registers of " + location_ + " take 32-bit accesses only";
  if (off % 4 != 0) return MisalignedAccess(address, width);
  if (off != kControl && off != kExtendedControl && off != kMdiControl && off != kOwnership)
    return location_ + " has no register at +" + report::Hex(off, 0) +
           " (the model has +0x0, +0x18, +0x20 and +0xF00)";
  return {};
}

uint64_t GbeFunction::Load(uint64_t address, int) {
  Settle();
  const uint64_t off = address - attachedBase_;
  if (off == kControl) return control_;
  if (off == kExtendedControl) {
    // Polls are counted up to and including the first that shows bit 2, so Reads tells how often
    // the driver had to look. Later reads are not charged to the power cycle.
    if (cycleEvent_ && !cycleSeen_) {
      ++events_[*cycleEvent_].Reads;
      cycleSeen_ = (extended_ & kPhyBack) != 0;
    }
    return extended_;
  }
  if (off == kMdiControl) {
    if (commandEvent_) ++events_[*commandEvent_].Reads;
    return mdi_;
  }
  if (ownershipEvent_ && requested_ && !ownershipSeen_) {
    ++events_[*ownershipEvent_].Reads;
    ownershipSeen_ = owned_;
  }
  // AccessError lets only four offsets through, so what is left here is the ownership register.
  // Bit 5 shows the grant, not the request: it reads 0 after asking until Settle has set owned_.
  return ownership_ | (owned_ ? kSoftwareOwns : 0);
}

void GbeFunction::Store(uint64_t address, int, uint64_t value) {
  // Must come first: a command whose latency has passed is completed here, so that a new one is
  // not refused as busy.
  Settle();
  const uint64_t off = address - attachedBase_;
  if (off == kControl) StoreControl(uint32_t(value));
  if (off == kExtendedControl) StoreExtendedControl(uint32_t(value));
  if (off == kMdiControl) StoreMdiControl(uint32_t(value));
  if (off == kOwnership) StoreOwnership(uint32_t(value));
}

void GbeFunction::StoreControl(uint32_t value) {
  const uint32_t old = control_;
  control_ = value;
  if ((old ^ value) & kPhyCycleBits) Record(GbeEventKind::ControlBits, old, value);
  const bool both = (value & kPhyCycleBits) == kPhyCycleBits;
  const bool bothBefore = (old & kPhyCycleBits) == kPhyCycleBits;
  // Only the step to both bits set starts a cycle. From 0, writing 0x00010000 gives just a
  // ControlBits event; 0x00030000 after that starts the cycle, and writing 0x00030000 again does
  // nothing more.
  if (both && !bothBefore) {
    // The PHY goes down and comes back after its power-cycle time.
    cycling_ = true;
    phyBack_ = false;
    cycleSeen_ = false;
    cycleStartedAt_ = machine_.NowNs();
    extended_ &= ~kPhyBack;
    Record(GbeEventKind::PowerCycle, old, value);
    cycleEvent_ = events_.size() - 1;
  } else if (!both && cycling_) {
    cycling_ = false;  // given up before the PHY came back: it stays down
  }
}

void GbeFunction::StoreExtendedControl(uint32_t value) {
  const uint32_t old = extended_;
  extended_ = (value & ~kPhyBack) | (old & kPhyBack);
  // Acts on bit 11 going from 0 to 1; while it stays set, further writes do not reset again.
  if (!(value & kMdiReset) || (old & kMdiReset)) return;
  Record(GbeEventKind::MdiReset, old, extended_);
  EndCommandInFlight(events_.back(), machine_.NowNs());
}

// An MDI interface reset (bit 11, or the PHY back from its power cycle) ends the command in
// flight, if any; the register reads as after reset and the next command may be written.
void GbeFunction::EndCommandInFlight(GbeEvent &cause, uint64_t atNs) {
  if (!pending_) return;
  GbeEvent &ended = events_[*commandEvent_];
  // StoreMdiControl filled in the expected completion time in advance; it no longer holds.
  ended.DoneNs.reset();
  ended.EndedNs = atNs;
  ended.EndedBy = cause.Kind;
  cause.Why = "ended command " + report::Hex(ended.New, report::kHexDigits32);
  pending_ = false;
  mdi_ = 0;
}

void GbeFunction::Refuse(uint32_t command, const std::string &why) {
  machine_.Fault("MDI command " + report::Hex(command, report::kHexDigits32) + " written to " +
                 Where(kMdiControl) + " " + why);
  Record(GbeEventKind::MdiRefused, 0, command).Why = why;
}

void GbeFunction::StoreMdiControl(uint32_t value) {
  if (!owned_)
    return Refuse(value,
                  "without software ownership of the PHY interface (+0xF00 bit 5 does not read 1)");
  if (pending_)
    return Refuse(value, "while command " + report::Hex(mdi_, report::kHexDigits32) +
                             " is still busy (ready bit 28 clear)");
  const uint32_t op = Operation(value);
  if (op != 1 && op != 2)
    return Refuse(value, "with operation " + std::to_string(op) +
                             " (bits 27:26 must be 1, write, or 2, read)");
  // Refused commands do not count, so the numbers in mdiStuckCommands refer to accepted commands,
  // the first being 1.
  ++commandsStarted_;
  pending_ = true;
  stuck_ = spec_.mdiNeverReady || spec_.mdiStuckCommands.count(commandsStarted_) != 0;
  completesAt_ = machine_.NowNs() + spec_.mdiLatencyNs;
  // Keeps bits 27:0 and drops ready with all above it, so a driver that writes 0x18430000 reads
  // 0x08430000 until the command is done.
  mdi_ = value & (kReady - 1);
  GbeEvent &e = Record(GbeEventKind::MdiCommand, 0, value);
  if (!stuck_) e.DoneNs = completesAt_;
  commandEvent_ = events_.size() - 1;
}

void GbeFunction::StoreOwnership(uint32_t value) {
  ownership_ = value & ~kSoftwareOwns;
  const bool asks = (value & kSoftwareOwns) != 0;
  // Setting the bit again while it is already asked for or granted does not restart the wait. Even
  // with a delay of 0 the grant comes with the next Settle, not within this write.
  if (asks && !requested_) {
    requested_ = true;
    owned_ = false;
    ownershipSeen_ = false;
    requestedAt_ = machine_.NowNs();
    Record(GbeEventKind::OwnershipRequested, 0, value);
    ownershipEvent_ = events_.size() - 1;
  } else if (!asks && requested_) {
    requested_ = false;
    owned_ = false;
    GbeEvent &release = Record(GbeEventKind::OwnershipReleased, 0, value);
    if (!pending_) return;
    const std::string command = report::Hex(mdi_, report::kHexDigits32);
    if (stuck_) {
      release.Why = "command " + command + " hung (the interface never completes it)";
      return;
    }
    // Whoever takes the PHY next drives the MDIO line while this command is still on it.
    release.Why = "command " + command + " still in flight";
    std::string fault = "ownership of the PHY interface released (" + Where(kOwnership) +
                        " bit 5 cleared) in phase '" + firmware_.Phase() + "'";
    if (const void *handler = firmware_.RunningHandler())
      fault += ", in " + firmware_.SymbolName(handler);
    machine_.Fault(fault + ", while MDI command " + command + " is still in flight (ready at " +
                   report::Ms(completesAt_) + "): the command is cut off");
  }
}

// ---- Time and the PHY -------------------------------------------------------------------

// What is due by now happens in the order of its time: the grant of ownership, the PHY back
// from its power cycle, the command's completion (a read answers as the PHY is then).
void GbeFunction::Settle() {
  const uint64_t now = machine_.NowNs();
  // Handles one event per round and works out the times again, as one event can cancel another.
  // With a power cycle due back at 2,500,000 ns and a command due at 2,510,000, a call at
  // 3,000,000 first brings the PHY back, which ends the command, and the next round finds nothing
  // left. Every step clears its own condition, so the loop ends.
  for (;;) {
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    const uint64_t grant =
        requested_ && !owned_ && spec_.ownershipNs ? requestedAt_ + *spec_.ownershipNs : kNever;
    const uint64_t back =
        cycling_ && spec_.powerCycleNs ? cycleStartedAt_ + *spec_.powerCycleNs : kNever;
    const uint64_t done = pending_ && !stuck_ ? completesAt_ : kNever;
    const uint64_t first = std::min({grant, back, done});
    if (first > now) return;
    // On equal times the grant goes first, then the PHY's return, then the completion; a command
    // due at the very moment the PHY comes back is ended, not completed.
    if (first == grant) {
      owned_ = true;
      events_[*ownershipEvent_].DoneNs = grant;
    } else if (first == back) {
      cycling_ = false;
      phyBack_ = true;
      readsSinceBack_ = 0;
      extended_ |= kPhyBack;
      events_[*cycleEvent_].DoneNs = back;
      EndCommandInFlight(events_[*cycleEvent_], back);
    } else {
      Complete();
    }
  }
}

bool GbeFunction::PhyAnswersAt(uint8_t phy) const {
  for (uint8_t a : spec_.phyAddresses)
    if (a == phy) return true;
  return false;
}

uint16_t GbeFunction::PhyRead(uint8_t phy, uint8_t reg) {
  if (!PhyAnswersAt(phy) || cycling_) return 0xFFFF;  // nobody drives the line
  // Other registers return what was last written to them, or 0. Register 3 is answered from the
  // scenario, so writes to it never show.
  if (reg != kIdentifierRegister) return phy_[reg];
  if (spec_.answers == PhyAnswers::ZeroForever) return 0;
  if (spec_.answers == PhyAnswers::ZeroUntilPowerCycle && !phyBack_) return 0;
  // With zeroReadsAfterPowerCycle at 2, the first two reads after each power cycle give 0 and the
  // third gives the identifier; Settle restarts the count when the PHY comes back.
  if (phyBack_ && readsSinceBack_ < spec_.zeroReadsAfterPowerCycle) {
    ++readsSinceBack_;
    return 0;
  }
  return spec_.phyIdentifier;
}

void GbeFunction::Complete() {
  pending_ = false;
  const uint8_t phy = PhyAddress(mdi_), reg = PhyRegister(mdi_);
  if (Operation(mdi_) == 1) {
    // A write to an absent or power-cycling PHY is lost, yet the command still ends with ready
    // set, as MDIO writes carry no acknowledgement.
    if (PhyAnswersAt(phy) && !cycling_) phy_[reg] = uint16_t(mdi_);
  } else {
    const uint16_t answer = PhyRead(phy, reg);
    // The answer replaces the data bits: 0x08430000 with answer 0x15A3 becomes 0x084315A3, and
    // 0x184315A3 once ready is added.
    mdi_ = (mdi_ & ~0xFFFFu) | answer;
    events_[*commandEvent_].Answer = answer;
  }
  mdi_ |= kReady;
}

GbeEvent &GbeFunction::Record(GbeEventKind kind, uint32_t oldValue, uint32_t newValue) {
  GbeEvent e;
  e.Kind = kind;
  e.Old = oldValue;
  e.New = newValue;
  firmware_.Stamp(e);
  events_.push_back(std::move(e));
  // The reference holds only until the next Record, which may move the vector's storage; what is
  // needed longer is kept as an index.
  return events_.back();
}

void GbeFunction::CheckLeftAsFound(const GbeRegisters &initial) {
  // Registers settles first, so a grant or completion already due is counted before the state is
  // judged. The checks below are separate, and several faults can come from one call.
  const GbeRegisters now = Registers();
  const std::string head = "ExitBootServices, in phase '" + firmware_.Phase() +
                           "': the gigabit function " + location_ + " is left with ";
  auto power = [](uint16_t control) {
    return (control & kPowerStateMask) == 3 ? std::string("D3hot")
                                            : "D" + std::to_string(control & kPowerStateMask);
  };
  if (owned_)
    machine_.Fault(head + "software ownership of the PHY interface held (" + Where(kOwnership) +
                   " bit 5): the OS's network driver cannot take the PHY");
  else if (requested_)
    machine_.Fault(head + "software ownership of the PHY interface still asked for (" +
                   Where(kOwnership) + " bit 5 set, never granted): a grant would come with " +
                   "nobody to release it");
  if ((now.Control ^ initial.Control) & kPhyCycleBits)
    machine_.Fault(head + "bits 16/17 of " + Where(kControl) + " at " +
                   report::Hex(now.Control & kPhyCycleBits, report::kHexDigits32) + ", " +
                   report::Hex(initial.Control & kPhyCycleBits, report::kHexDigits32) +
                   " at the start of the boot");
  if ((now.PowerControl ^ initial.PowerControl) & kPowerStateMask)
    machine_.Fault(head + "its power state changed (0xCC): " + power(now.PowerControl) + ", " +
                   power(initial.PowerControl) + " at the start of the boot");
  if (now.Command != initial.Command)
    machine_.Fault(
        head + "its command register changed: " + report::Hex(now.Command, report::kHexDigits16) +
        ", " + report::Hex(initial.Command, report::kHexDigits16) + " at the start of the boot");
}

GbeRegisters GbeFunction::Registers() {
  // Settling is why this method is not const. Unlike Load it adds nothing to the read counts, so
  // snapshots do not disturb the log.
  Settle();
  GbeRegisters r;
  r.Command = command_;
  r.PowerControl = powerControl_;
  r.Bar0 = bar0_;
  r.Control = control_;
  r.ExtendedControl = extended_;
  r.MdiControl = mdi_;
  r.Ownership = ownership_ | (owned_ ? kSoftwareOwns : 0);
  r.PhyPage = phy_[31];
  r.PhyRegister16 = phy_[16];
  return r;
}

}  // namespace sim
