/*
 * Implements the machine's processors, its two device buses and its fault list. An access first
 * spends its cost on the virtual clock, then looks for a device; one that nobody decodes or that
 * is refused becomes a fault, and a read still returns all ones so the driver can go on. MSR
 * accesses follow the same pattern, with guards and observers run before a write is stored. Faults
 * are collected under a mutex because processors may run on separate threads.
 */
#include "sim/machine/machine.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
thread_local Processor *tCurrent = nullptr;

// The device attached last decodes an address first, so a test or scenario can put a device
// over another.
template <typename T>
struct ReversedView {
  // Held by reference, so the container must outlive the view.
  T &items;
  auto begin() { return items.rbegin(); }
  auto end() { return items.rend(); }
};
template <typename T>
ReversedView<T> Reversed(T &items) {
  return {items};
}
}  // namespace

Processor *CurrentProcessor() {
  return tCurrent;
}

// Remembers the earlier binding so that bindings can nest; they must end in reverse order, on the
// thread that made them.
ProcessorBinding::ProcessorBinding(Processor &processor) : previous_(tCurrent) {
  tCurrent = &processor;
}
ProcessorBinding::~ProcessorBinding() {
  tCurrent = previous_;
}

Processor::Processor(Machine &machine, unsigned index) : machine_(machine), index_(index) {}

void Processor::DefineMsr(uint32_t index, uint64_t value) {
  msrs_[index] = value;
}

// Looks at the value without spending time or raising a fault, unlike ReadMsr; an MSR that is not
// defined gives 0.
uint64_t Processor::Msr(uint32_t index) const {
  auto it = msrs_.find(index);
  return it == msrs_.end() ? 0 : it->second;
}

uint64_t Processor::ReadMsr(uint32_t index) {
  machine_.Spend(machine_.Costs().MsrNs);
  auto it = msrs_.find(index);
  if (it == msrs_.end()) {
    char text[96];
    std::snprintf(text, sizeof text, "processor %u: RDMSR of MSR 0x%X it does not have", index_,
                  index);
    machine_.Fault(text);
    return 0;
  }
  return it->second;
}

void Processor::WriteMsr(uint32_t index, uint64_t value) {
  machine_.Spend(machine_.Costs().MsrNs);
  auto it = msrs_.find(index);
  if (it == msrs_.end()) {
    char text[112];
    std::snprintf(text, sizeof text, "processor %u: WRMSR 0x%llX to MSR 0x%X it does not have",
                  index_, static_cast<unsigned long long>(value), index);
    machine_.Fault(text);
    return;
  }
  // The first guard to refuse ends the write, and later guards are not asked.
  for (auto &guard : msr_guards_)
    if (!guard(*this, index, it->second, value)) return;
  // Observers run before the store, so one that calls Msr() still sees the old value.
  for (auto &observer : msr_observers_) observer(*this, index, it->second, value);
  it->second = value;
}

void Processor::WriteCr0(uint64_t value) {
  const uint64_t old = cr0;
  // Here the store comes first, the reverse of WriteMsr: observers find the new value in cr0.
  cr0 = value;
  for (auto &observer : cr0_observers_) observer(*this, old, value);
}

CpuidLeafValue Processor::Cpuid(uint32_t leaf) const {
  auto it = cpuid_.find(leaf);
  if (it != cpuid_.end()) return it->second;
  // Leaves above the maximum report the highest basic leaf's data on hardware; zeros are
  // what a scenario that never set the leaf gets here.
  return {};
}

Machine::Machine(unsigned processors) {
  // At least one processor must exist, since Bsp() takes the front of the list.
  if (processors == 0) processors = 1;
  for (unsigned i = 0; i < processors; ++i)
    processors_.push_back(std::make_unique<Processor>(*this, i));
}

Machine::~Machine() = default;

void Machine::AttachIo(uint16_t base, uint16_t length, std::shared_ptr<IoDevice> device) {
  io_.push_back({base, length, std::move(device)});
}

void Machine::AttachMmio(uint64_t base, uint64_t length, std::shared_ptr<MmioDevice> device) {
  mmio_.push_back({base, length, std::move(device)});
}

namespace {

constexpr const char *kNoDevice = "no device decodes it";

uint64_t AllOnes(int width) {
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined; width 2 gives
  // 0xFFFF.
  return width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
}

std::string AccessText(bool isPort, uint64_t address, int width, bool write) {
  char text[64];
  std::snprintf(text, sizeof text,
                isPort ? "%d-bit %s of port 0x%04llX" : "%d-bit %s of memory 0x%llX", 8 * width,
                write ? "write" : "read", static_cast<unsigned long long>(address));
  return text;
}

// The device that decodes the access and accepts it, or null after reporting the fault.
template <class Device, class Range>
Device *Decode(Machine &machine, std::vector<Range> &ranges, bool isPort, uint64_t address,
               int width, bool write) {
  for (auto &r : Reversed(ranges)) {
    // Subtracting the base avoids computing base + length, which could wrap to 0 for a range that
    // ends at the top of the address space.
    if (address < r.Base || address - r.Base >= r.Length) continue;
    const std::string refused = r.Device->AccessError(address, width, write);
    if (refused.empty()) return r.Device.get();
    // A refusal ends the search, so a device covered by this one is not tried.
    machine.Fault(AccessText(isPort, address, width, write) + ": " + refused);
    return nullptr;
  }
  machine.Fault(AccessText(isPort, address, width, write) + ": " + kNoDevice);
  return nullptr;
}

}  // namespace

// Address 0x1806 is refused at width 4, as it leaves a remainder of 2, but accepted at width 2.
// The width must not be zero.
std::string MisalignedAccess(uint64_t address, int width) {
  if (address % uint64_t(width) == 0) return {};
  return "not naturally aligned";
}

uint32_t Machine::PortIn(uint16_t port, int width) {
  // The cost is spent before the device is called, so a time the device reads from the clock
  // already includes this access.
  Spend(costs_.PortNs);
  IoDevice *device = Decode<IoDevice>(*this, io_, true, port, width, false);
  return device != nullptr ? device->In(port, width) : uint32_t(AllOnes(width));
}

// Searches in the same order as Decode, so both name the same device and reason.
std::string Machine::PortRefusal(uint16_t port, int width, bool write) const {
  for (const auto &r : Reversed(io_))
    if (port >= r.Base && port - r.Base < r.Length)
      return r.Device->AccessError(port, width, write);
  return kNoDevice;
}

void Machine::PortOut(uint16_t port, int width, uint32_t value) {
  Spend(costs_.PortNs);
  if (IoDevice *device = Decode<IoDevice>(*this, io_, true, port, width, true))
    device->Out(port, width, value);
}

uint64_t Machine::MmioLoad(uint64_t address, int width) {
  Spend(costs_.MmioNs);
  MmioDevice *device = Decode<MmioDevice>(*this, mmio_, false, address, width, false);
  return device != nullptr ? device->Load(address, width) : AllOnes(width);
}

void Machine::MmioStore(uint64_t address, int width, uint64_t value) {
  Spend(costs_.MmioNs);
  if (MmioDevice *device = Decode<MmioDevice>(*this, mmio_, false, address, width, true))
    device->Store(address, width, value);
}

// Keeps three structures in step: the index maps a message to its position in faults_, and Times
// has the count at that position.
void Machine::Fault(std::string message) {
  std::lock_guard lock(mutex_);
  if (auto it = fault_index_.find(message); it != fault_index_.end()) {
    ++fault_counts_.Times[it->second];
  } else if (faults_.size() < kFaultLimit) {
    // The index takes its copy before the message is moved below, and the size before the push is
    // the new entry's position.
    fault_index_.emplace(message, faults_.size());
    faults_.push_back(std::move(message));
    fault_counts_.Times.push_back(1);
  } else {
    ++fault_counts_.Unlisted;
  }
}

// Returns a copy, so the caller can read it without the lock while other threads report faults.
std::vector<std::string> Machine::Faults() {
  std::lock_guard lock(mutex_);
  return faults_;
}

FaultTally Machine::FaultCounts() {
  std::lock_guard lock(mutex_);
  return fault_counts_;
}

}  // namespace sim
