// The host build's instruction layer: every instruction the driver executes acts on the
// simulated processor bound to the calling thread.
#include <cstdio>
#include <cstdlib>

#include "driver/cpu/cpu.h"
#include "sim/machine/machine.h"

namespace {

// Aborting here lets the callers below dereference the result without a null check. A thread gets
// its processor from a ProcessorBinding, so a new thread needs one of its own.
sim::Processor &Here() {
  sim::Processor *p = sim::CurrentProcessor();
  if (p == nullptr) {
    std::fputs("platinit-sim: driver instruction executed with no simulated processor bound\n",
               stderr);
    std::abort();
  }
  return *p;
}

sim::Machine &Board() {
  return Here().Owner();
}

// Charges the small flat cost of instructions that do not pass through the buses or the MSR
// methods. Those charge their own time, so a Tick in their wrappers would count it twice.
void Tick() {
  Board().Spend(Board().Costs().OtherNs);
}

// STI and CLI: RFLAGS.IF, told to the processor's observers.
void SetInterruptFlag(bool on) {
  sim::Processor &p = Here();
  const uint64_t old = p.rflags;
  // Only bit 9 changes: from 0x202, CLI leaves 0x002 and STI gives 0x202 back. The observers are
  // told even when the flag already had the requested value, so they must compare old and new.
  p.rflags = on ? (old | 1ull << 9) : (old & ~(1ull << 9));
  p.NoteControlWrite(sim::Processor::ControlWrite::InterruptFlag, old, p.rflags);
}

}  // namespace

namespace cpu {

uint8_t In8(uint16_t port) {
  // A read that no device accepts comes back as all ones, which the driver sees as 0xFF at this
  // width.
  return uint8_t(Board().PortIn(port, 1));
}
uint16_t In16(uint16_t port) {
  return uint16_t(Board().PortIn(port, 2));
}
uint32_t In32(uint16_t port) {
  return Board().PortIn(port, 4);
}
void Out8(uint16_t port, uint8_t value) {
  Board().PortOut(port, 1, value);
}
void Out16(uint16_t port, uint16_t value) {
  Board().PortOut(port, 2, value);
}
void Out32(uint16_t port, uint32_t value) {
  Board().PortOut(port, 4, value);
}

uint8_t Load8(uint64_t address) {
  return uint8_t(Board().MmioLoad(address, 1));
}
uint16_t Load16(uint64_t address) {
  return uint16_t(Board().MmioLoad(address, 2));
}
uint32_t Load32(uint64_t address) {
  return uint32_t(Board().MmioLoad(address, 4));
}
uint64_t Load64(uint64_t address) {
  return Board().MmioLoad(address, 8);
}
void Store8(uint64_t address, uint8_t value) {
  Board().MmioStore(address, 1, value);
}
void Store16(uint64_t address, uint16_t value) {
  Board().MmioStore(address, 2, value);
}
void Store32(uint64_t address, uint32_t value) {
  Board().MmioStore(address, 4, value);
}
void Store64(uint64_t address, uint64_t value) {
  Board().MmioStore(address, 8, value);
}

uint64_t ReadMsr(uint32_t index) {
  // No Tick here, because Processor::ReadMsr spends MsrNs itself.
  return Here().ReadMsr(index);
}
void WriteMsr(uint32_t index, uint64_t value) {
  Here().WriteMsr(index, value);
}

CpuidResult Cpuid(uint32_t leaf) {
  Tick();
  const sim::CpuidLeafValue v = Here().Cpuid(leaf);
  return {v.Eax, v.Ebx, v.Ecx, v.Edx};
}

uint64_t ReadCr0() {
  Tick();
  return Here().cr0;
}
void WriteCr0(uint64_t value) {
  Tick();
  // The store is left to the processor, which also notifies its CR0 observers.
  Here().WriteCr0(value);
}
uint64_t ReadCr3() {
  Tick();
  return Here().cr3;
}
void WriteCr3(uint64_t value) {
  Tick();
  sim::Processor &p = Here();
  const uint64_t old = p.cr3;
  // Stored before the notification, so an observer that looks at the processor finds the new
  // value. Reloading the same value still counts as a write and is still reported, since such a
  // reload is how the TLB gets flushed.
  p.cr3 = value;
  ++p.cr3_writes;
  p.NoteControlWrite(sim::Processor::ControlWrite::Cr3, old, value);
}
uint64_t ReadCr4() {
  Tick();
  return Here().cr4;
}
void WriteCr4(uint64_t value) {
  Tick();
  sim::Processor &p = Here();
  const uint64_t old = p.cr4;
  p.cr4 = value;
  p.NoteControlWrite(sim::Processor::ControlWrite::Cr4, old, value);
}

void Wbinvd() {
  Tick();
  // The counter is the only trace of the instruction; no observer is called, so code that wants to
  // know of a WBINVD has to compare counts.
  ++Here().wbinvd_count;
}
void Cli() {
  Tick();
  SetInterruptFlag(false);
}
void Sti() {
  Tick();
  SetInterruptFlag(true);
}
void Pause() {
  // Has a cost of its own so that spin loops move the clock: at the default 40 ns, 25 pauses make
  // up one microsecond.
  Board().Spend(Board().Costs().PauseNs);
}
uint64_t ReadFlags() {
  Tick();
  return Here().rflags;
}

}  // namespace cpu
