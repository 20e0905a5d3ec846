// The simulated machine: processors with MSRs and control registers, a port I/O bus, a
// memory-mapped I/O bus and a virtual clock that every access advances, so busy-wait and
// time-out loops of the driver end in simulated time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// How often each distinct fault occurred (Times[i] for the i-th message), and the faults
// whose message came after the kept ones were full.
struct FaultTally {
  std::vector<uint64_t> Times;
  uint64_t Unlisted = 0;
  uint64_t Total() const {
    uint64_t total = Unlisted;
    for (uint64_t t : Times) total += t;
    return total;
  }
};

// Simulated time in nanoseconds. Advanced by every instruction of the instruction layer.
// Atomic: application processors run on threads of their own.
class VirtualClock {
 public:
  uint64_t Now() const { return now_ns_.load(std::memory_order_relaxed); }
  void Advance(uint64_t ns) { now_ns_.fetch_add(ns, std::memory_order_relaxed); }
  void Set(uint64_t ns) { now_ns_.store(ns, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> now_ns_{0};
};

// What each kind of access costs in simulated time.
struct AccessCost {
  uint64_t PortNs = 500;
  uint64_t MmioNs = 100;
  uint64_t MsrNs = 100;
  uint64_t PauseNs = 40;
  uint64_t OtherNs = 5;
};

// A device refuses an access it does not support (a width, an alignment, a register it does
// not have) by returning the reason from AccessError; the machine then reports a driver fault
// and does not pass the access on (a refused read returns all ones). An empty reason accepts.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  // width is 1, 2 or 4 bytes; port is the absolute port.
  virtual std::string AccessError(uint16_t, int, bool /*write*/) const { return {}; }
  virtual uint32_t In(uint16_t port, int width) = 0;
  virtual void Out(uint16_t port, int width, uint32_t value) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // width is 1, 2, 4 or 8 bytes; address is absolute.
  virtual std::string AccessError(uint64_t, int, bool /*write*/) const { return {}; }
  virtual uint64_t Load(uint64_t address, int width) = 0;
  virtual void Store(uint64_t address, int width, uint64_t value) = 0;
};

// The reason for refusing an access that is not naturally aligned, or empty.
std::string MisalignedAccess(uint64_t address, int width);

struct CpuidLeafValue {
  uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};

class Machine;

// One simulated processor. All state is private to its thread while it runs; the machine
// binds the processor to the thread that executes on it.
class Processor {
 public:
  Processor(Machine &machine, unsigned index);

  unsigned Index() const { return index_; }
  Machine &Owner() { return machine_; }

  // MSRs this processor has. Reading or writing any other MSR is a fault of the driver.
  void DefineMsr(uint32_t index, uint64_t value);
  bool HasMsr(uint32_t index) const { return msrs_.count(index) != 0; }
  uint64_t Msr(uint32_t index) const;
  void SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }
  const std::map<uint32_t, uint64_t> &Msrs() const { return msrs_; }

  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);

  // Called after every WRMSR the driver makes (old value, new value), before the new value
  // is stored; used by the MTRR update checker.
  using MsrWriteObserver =
      std::function<void(Processor &, uint32_t index, uint64_t oldValue, uint64_t newValue)>;
  void AddMsrWriteObserver(MsrWriteObserver observer) {
    msr_observers_.push_back(std::move(observer));
  }

  // Consulted before the observers on every WRMSR the driver makes. A guard that returns
  // false refuses the write, as the processor raising #GP would: the MSR keeps its value and
  // no observer runs. The guard reports the fault itself.
  using MsrWriteGuard =
      std::function<bool(Processor &, uint32_t index, uint64_t oldValue, uint64_t newValue)>;
  void AddMsrWriteGuard(MsrWriteGuard guard) { msr_guards_.push_back(std::move(guard)); }

  // MOV to CR0 as the instruction layer executes it: stores the value, then tells the
  // observers (old value, new value). The MTRR update checker uses it to see when CD is set.
  void WriteCr0(uint64_t value);
  using Cr0WriteObserver = std::function<void(Processor &, uint64_t oldValue, uint64_t newValue)>;
  void AddCr0WriteObserver(Cr0WriteObserver observer) {
    cr0_observers_.push_back(std::move(observer));
  }

  // The other control changes of the instruction layer (MOV to CR3 and CR4, STI and CLI),
  // for observers that judge the order of a whole sequence. Called after the change, with
  // the old and the new value (of CR3, CR4 or RFLAGS).
  enum class ControlWrite { Cr3, Cr4, InterruptFlag };
  using ControlWriteObserver =
      std::function<void(Processor &, ControlWrite what, uint64_t oldValue, uint64_t newValue)>;
  void AddControlWriteObserver(ControlWriteObserver observer) {
    control_observers_.push_back(std::move(observer));
  }
  void NoteControlWrite(ControlWrite what, uint64_t oldValue, uint64_t newValue) {
    for (auto &observer : control_observers_) observer(*this, what, oldValue, newValue);
  }

  void SetCpuid(uint32_t leaf, CpuidLeafValue value) { cpuid_[leaf] = value; }
  CpuidLeafValue Cpuid(uint32_t leaf) const;

  uint64_t cr0 = 0x80000011;  // PG, ET, PE: caches on
  uint64_t cr3 = 0x1000;
  uint64_t cr4 = 0x000006A0;  // PGE among others
  uint64_t rflags = 0x202;    // IF set
  uint64_t wbinvd_count = 0;
  uint64_t cr3_writes = 0;

 private:
  Machine &machine_;
  unsigned index_;
  std::map<uint32_t, uint64_t> msrs_;
  std::map<uint32_t, CpuidLeafValue> cpuid_;
  std::vector<MsrWriteObserver> msr_observers_;
  std::vector<MsrWriteGuard> msr_guards_;
  std::vector<Cr0WriteObserver> cr0_observers_;
  std::vector<ControlWriteObserver> control_observers_;
};

class Machine {
 public:
  explicit Machine(unsigned processors = 1);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  VirtualClock &Clock() { return clock_; }
  AccessCost &Costs() { return costs_; }
  void Spend(uint64_t ns) { clock_.Advance(ns); }
  uint64_t NowNs() const { return clock_.Now(); }

  unsigned ProcessorCount() const { return unsigned(processors_.size()); }
  Processor &Cpu(unsigned index) { return *processors_.at(index); }
  Processor &Bsp() { return *processors_.front(); }

  // Devices are owned by the machine. [base, base + length) is routed to the device; where
  // ranges overlap, the device attached last decodes the access.
  void AttachIo(uint16_t base, uint16_t length, std::shared_ptr<IoDevice> device);
  void AttachMmio(uint64_t base, uint64_t length, std::shared_ptr<MmioDevice> device);

  uint32_t PortIn(uint16_t port, int width);
  void PortOut(uint16_t port, int width, uint32_t value);
  // Why the port access would be refused, as PortIn and PortOut decode it ("no device decodes
  // it", or the device's reason), or empty when a device takes it. Nothing is read or
  // written, no time passes and nothing is reported: a model looking at the bus first.
  std::string PortRefusal(uint16_t port, int width, bool write) const;
  uint64_t MmioLoad(uint64_t address, int width);
  void MmioStore(uint64_t address, int width, uint64_t value);

  // Faults of the driver seen by the machine (unknown MSR, an access no device decodes or
  // the device refuses, MTRR write outside the update sequence, ...). A run with any fault
  // fails. A fault that repeats is kept once with its count; past kFaultLimit distinct
  // messages the new ones are only counted, so a driver faulting in a loop cannot exhaust
  // memory.
  static constexpr size_t kFaultLimit = 1000;
  void Fault(std::string message);
  // The distinct messages, first seen first.
  std::vector<std::string> Faults();
  // How often each of Faults() occurred, and how many faults had a message not kept.
  FaultTally FaultCounts();

 private:
  struct IoRange {
    uint16_t Base, Length;
    std::shared_ptr<IoDevice> Device;
  };
  struct MmioRange {
    uint64_t Base, Length;
    std::shared_ptr<MmioDevice> Device;
  };
  VirtualClock clock_;
  AccessCost costs_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Processor>> processors_;
  std::vector<IoRange> io_;
  std::vector<MmioRange> mmio_;
  std::vector<std::string> faults_;
  FaultTally fault_counts_;
  std::map<std::string, size_t, std::less<>> fault_index_;
};

// The processor the calling thread executes on; the instruction layer of the host build
// dispatches to it. Null when no processor is bound (a driver call outside a simulated
// boot is a test defect and aborts).
Processor *CurrentProcessor();

// Binds a processor to the calling thread for the lifetime of the guard.
class ProcessorBinding {
 public:
  explicit ProcessorBinding(Processor &processor);
  ~ProcessorBinding();
  ProcessorBinding(const ProcessorBinding &) = delete;
  ProcessorBinding &operator=(const ProcessorBinding &) = delete;

 private:
  Processor *previous_;
};

}  // namespace sim
