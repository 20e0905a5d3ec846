// The gigabit Ethernet function and the PHY behind it.
//
// Configuration space (the function owns it in the PCI Express model): identifier, command
// register, class code, BAR0 (a 128 KiB memory block), a power-management capability whose
// control/status register at 0xCC holds the power state (D0 and D3hot; No_Soft_Reset set, so
// the function keeps its configuration across D3hot -> D0).
//
// Memory registers at BAR0, 32 bits each: +0x00 control (bits 16 and 17 drive the PHY's power
// cycle: it starts once both are set; the PHY coming back from it resets the MDI interface,
// ending a command in flight), +0x18 extended control (bit 2, read-only, rises when the PHY is
// back after its power cycle; setting bit 11 resets the MDI interface, ending a command in
// flight), +0x20 MDI control (15:0 data, 20:16 register, 25:21 PHY address, 27:26
// operation 1 write / 2 read, 28 ready), +0xF00 bit 5 software ownership of the PHY interface
// (set to ask, reads 1 once granted, cleared to release). A clause-22 PHY answers at its
// addresses; a read of an address nobody answers gives 0xFFFF, as an idle MDIO line does.
//
// What such hardware requires is enforced: memory accesses only while memory decoding is on
// (command bit 1) and the function is in D0, 32-bit accesses to the four registers only (the
// machine refuses the rest); an MDI command written while the previous one is still busy
// (neither completed nor ended by a reset or a power cycle), without software ownership, or
// with an operation other than read or write is a driver fault and is not started. Commands
// complete after a latency of virtual time. Releasing ownership while a command that would
// still complete is in flight cuts it off on the MDIO line: a driver fault (a hung command, one
// the interface never completes, cuts nothing off). At ExitBootServices the function must be
// as the boot found it: ownership neither held nor asked for, bits 16/17 of +0x00, the power
// state and the command register as at the start; each difference is a driver fault.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/machine/devices/pcie_config_space.h"
#include "sim/machine/machine.h"

namespace sim {

// What the PHY's identifier register 3 answers.
enum class PhyAnswers {
  Identifier,           // the identifier from the first read
  ZeroUntilPowerCycle,  // 0 until a power cycle has completed
  ZeroForever,          // 0 whatever happens
};

// Scenario: "machine": {"gbe": {...}}; absent (or false) means no function.
struct GbeSpec {
  bool present = false;
  bool switchedOff = false;  // the scenario said false
  uint8_t bus = 0, device = 31, function = 6;
  uint32_t identifier = 0x10601EE5;  // device 0x1060, vendor 0x1EE5
  uint32_t classCode = 0x020000;     // base class, subclass, programming interface
  uint16_t command = 0x0006;         // at power-on of the boot
  uint8_t powerState = 3;            // D3hot
  uint32_t bar0 = 0x91200000;
  uint32_t control = 0;          // +0x00 at the start of the boot
  uint32_t extendedControl = 0;  // +0x18 at the start of the boot
  uint16_t phyIdentifier = 0x15A3;
  PhyAnswers answers = PhyAnswers::Identifier;
  uint32_t zeroReadsAfterPowerCycle = 0;           // reads still answering 0 once it is back
  std::optional<uint64_t> powerCycleNs = 2500000;  // until bit 2 rises; none: never
  std::optional<uint64_t> ownershipNs = 0;         // until ownership is granted; none: never
  uint64_t mdiLatencyNs = 30000;
  bool mdiNeverReady = false;                  // no command ever completes
  std::set<uint32_t> mdiStuckCommands;         // these commands (from 1, in order) never complete
  std::vector<uint8_t> phyAddresses = {1, 2};  // where the PHY answers
};

enum class GbeEventKind {
  PowerState,          // 0xCC power state changed (Old -> New)
  CommandRegister,     // configuration command register changed (Old -> New)
  Bar0Written,         // BAR0 written (Old -> New)
  OwnershipRequested,  // +0xF00 bit 5 set; Done: when granted; Reads: reads until seen
  OwnershipReleased,   // +0xF00 bit 5 cleared; Why: a command in flight or hung at the release
  MdiCommand,          // written to +0x20 (New); Done: ready; Reads: reads of +0x20 after it
  MdiRefused,          // a command the hardware does not take (New, Why)
  MdiReset,            // +0x18 bit 11 set; ended the command in flight, if any (Why)
  ControlBits,         // +0x00 bits 16/17 changed (Old -> New, the whole register)
  PowerCycle,          // both bits set: the PHY power-cycles; Done: bit 2 rose; Reads: of +0x18;
                       // Why: the command in flight it ended when the PHY came back, if any
};
const char *GbeEventKindName(GbeEventKind kind);

struct GbeEvent : LogStamp {
  GbeEventKind Kind = GbeEventKind::MdiCommand;
  uint32_t Old = 0, New = 0;
  std::optional<uint64_t> DoneNs;                 // completion, grant or bit 2, in virtual time
  std::optional<uint64_t> EndedNs;                // an MDI command ended before completing, by:
  GbeEventKind EndedBy = GbeEventKind::MdiReset;  // bit 11 (MdiReset) or the PHY (PowerCycle)
  uint64_t Reads = 0;
  std::optional<uint16_t> Answer;  // a completed read command's data
  std::string Why;
};

// The function's registers at one moment.
struct GbeRegisters {
  uint16_t Command = 0;
  uint16_t PowerControl = 0;  // 0xCC
  uint32_t Bar0 = 0;
  uint32_t Control = 0, ExtendedControl = 0, MdiControl = 0, Ownership = 0;
  uint16_t PhyPage = 0, PhyRegister16 = 0;  // PHY registers 31 and 16
};

struct GbeLog {
  bool Present = false;
  std::string Location;  // "00:1F.6"
  uint32_t MemoryBase = 0;
  GbeRegisters Initial, Final;
  std::vector<GbeEvent> Events;
};

class GbeFunction : public PciFunctionDevice, public MmioDevice {
 public:
  static constexpr uint64_t kBlockSize = 0x20000;
  // CTRL bits 16 and 17: both set power-cycles the PHY.
  static constexpr uint32_t kPhyCycleBits = (1u << 16) | (1u << 17);

  GbeFunction(Machine &machine, Firmware &firmware, const GbeSpec &spec);

  uint64_t ConfigLoad(uint16_t reg, int width) override;
  void ConfigStore(uint16_t reg, int width, uint64_t value) override;

  std::string AccessError(uint64_t address, int width, bool write) const override;
  uint64_t Load(uint64_t address, int width) override;
  void Store(uint64_t address, int width, uint64_t value) override;

  uint32_t MemoryBase() const { return bar0_ & 0xFFFE0000u; }
  const std::string &Location() const { return location_; }  // "00:1F.6"
  GbeRegisters Registers();
  const std::vector<GbeEvent> &Events() const { return events_; }
  // The faults of a function not left as the boot found it (`initial`), as ExitBootServices
  // sees it.
  void CheckLeftAsFound(const GbeRegisters &initial);

 private:
  void Settle();
  uint32_t MdiValue() const;
  void StoreControl(uint32_t value);
  void StoreExtendedControl(uint32_t value);
  void StoreMdiControl(uint32_t value);
  void StoreOwnership(uint32_t value);
  void Refuse(uint32_t command, const std::string &why);
  void EndCommandInFlight(GbeEvent &cause, uint64_t atNs);
  void Complete();
  uint16_t PhyRead(uint8_t phy, uint8_t reg);
  GbeEvent &Record(GbeEventKind kind, uint32_t oldValue, uint32_t newValue);
  bool PhyAnswersAt(uint8_t phy) const;
  std::string Where(uint32_t offset) const;

  Machine &machine_;
  Firmware &firmware_;
  GbeSpec spec_;
  uint64_t attachedBase_;
  std::string location_;

  // Configuration space.
  uint16_t command_;
  uint16_t powerControl_;
  uint32_t bar0_;

  // Memory registers.
  uint32_t control_, extended_, ownership_ = 0;
  uint32_t mdi_ = 0;  // as written by the last command, with its answer once complete

  // The command in flight.
  bool pending_ = false;
  bool stuck_ = false;
  uint64_t completesAt_ = 0;
  uint32_t commandsStarted_ = 0;
  std::optional<size_t> commandEvent_;

  // Ownership: asked for at `requestedAt_`; owned once granted.
  bool requested_ = false;
  bool owned_ = false;
  bool ownershipSeen_ = false;  // a read has shown the grant
  uint64_t requestedAt_ = 0;
  std::optional<size_t> ownershipEvent_;

  // Power cycle: under way from `cycleStartedAt_` until bit 2 rises.
  bool cycling_ = false;
  bool phyBack_ = false;    // a power cycle has completed
  bool cycleSeen_ = false;  // a read has shown bit 2
  uint64_t cycleStartedAt_ = 0;
  uint32_t readsSinceBack_ = 0;
  std::optional<size_t> cycleEvent_;

  // The PHY's registers (one register file, whichever of its addresses is used).
  uint16_t phy_[32] = {};

  std::vector<GbeEvent> events_;
};

}  // namespace sim
