/*
 * Models three pieces of board hardware: an I/O port block with a 24-bit timer, a mailbox that
 * takes commands and answers later, and PCI Express configuration space. Nothing runs in the
 * background: the timer value and the end of a mailbox command are worked out from the machine's
 * clock at the moment they are read. Port writes, timer reads, mailbox commands and configuration
 * accesses are logged as well.
 */
#include "sim/machine/devices.h"

namespace sim {

PmIoBlock::PmIoBlock(Machine &machine, uint16_t timerPort, uint32_t timerHz)
    : machine_(machine), timer_port_(timerPort), timer_hz_(timerHz) {}

uint32_t PmIoBlock::TimerNow() const {
  // The product needs 128 bits because nanoseconds times the frequency can outgrow 64, and
  // dividing first would lose the fraction. At 3579545 Hz, 1,000,000 ns give 3579 ticks before the
  // offset and the 24-bit wrap.
  const unsigned __int128 ticks =
      (unsigned __int128)machine_.NowNs() * timer_hz_ / 1000000000u;
  return uint32_t((uint64_t(ticks) + uint64_t(timer_offset_)) & 0xFFFFFF);
}

void PmIoBlock::SetTimerNow(uint32_t ticks) {
  const unsigned __int128 now = (unsigned __int128)machine_.NowNs() * timer_hz_ / 1000000000u;
  timer_offset_ = int64_t(ticks & 0xFFFFFF) - int64_t(uint64_t(now) & 0xFFFFFF);
  // The offset is kept non-negative, modulo 2^24. Setting 5 while the raw count is 0x10 gives -11,
  // stored as 0xFFFFF5; TimerNow then adds 0x10 and masks the sum to 5.
  if (timer_offset_ < 0) timer_offset_ += 0x1000000;
}

uint32_t PmIoBlock::Register(uint16_t port) const {
  auto it = regs_.find(port);
  return it == regs_.end() ? 0 : it->second;
}

uint32_t PmIoBlock::In(uint16_t port, int width) {
  if (port == timer_port_) {
    // Reads are counted even after the log has reached its limit.
    ++timer_reads_;
    const uint32_t ticks = TimerNow();  // bits 24-31 read as zero
    if (timer_log_.size() < kTimerLogLimit) {
      const Processor *cpu = CurrentProcessor();
      timer_log_.push_back({ticks, cpu != nullptr && (cpu->rflags & (1ull << 9)) != 0,
                            machine_.NowNs()});
    }
    return ticks;
  }
  const uint32_t v = Register(port);
  return width == 1 ? (v & 0xFF) : width == 2 ? (v & 0xFFFF) : v;
}

void PmIoBlock::Out(uint16_t port, int width, uint32_t value) {
  writes_.push_back({port, width, value});
  if (port == timer_port_) return;  // read-only
  regs_[port] = value;
}

PmcMailbox::PmcMailbox(Machine &machine, uint64_t base, Behaviour behaviour)
    : machine_(machine), base_(base), behaviour_(std::move(behaviour)) {}

// A command finishes only when it is polled here, so read_ keeps the previous answer until a poll
// after the latency. An offset with no entry in Answers gets a recognisable default: 0x1234 gives
// 0x50001234.
uint32_t PmcMailbox::Status() {
  if (pending_ && !behaviour_.NeverReady && machine_.NowNs() >= busy_until_) {
    pending_ = false;
    if (!error_) {
      const uint32_t offset = write_[0];
      auto it = behaviour_.Answers.find(offset);
      read_ = {it != behaviour_.Answers.end() ? it->second : (0x50000000u | offset), 0, 0, 0};
    }
  }
  return (pending_ ? 1u : 0u) | (error_ ? 2u : 0u);
}

uint64_t PmcMailbox::Load(uint64_t address, int) {
  const uint64_t off = address - base_;
  if (off == 0x04) return Status();
  if (off >= 0x80 && off < 0x90) return write_[(off - 0x80) / 4];
  if (off >= 0x90 && off < 0xA0) return read_[(off - 0x90) / 4];
  return 0;
}

void PmcMailbox::Store(uint64_t address, int, uint64_t value) {
  const uint64_t off = address - base_;
  if (off >= 0x80 && off < 0x90) {
    write_[(off - 0x80) / 4] = uint32_t(value);
    return;
  }
  if (off != 0x00) return;
  // Compared before the command is appended, so commands count from 0; a negative ErrorAtCommand
  // makes none fail.
  const bool failing = behaviour_.ErrorAtCommand >= 0 &&
                       int64_t(commands_.size()) == behaviour_.ErrorAtCommand;
  commands_.push_back({uint32_t(value), write_, failing});
  error_ = failing;
  pending_ = true;
  busy_until_ = machine_.NowNs() + behaviour_.LatencyNs;
  // The error bit comes with the busy bit still set, as a controller that gave up does.
  if (failing) busy_until_ = machine_.NowNs();
}

void PcieConfigSpace::AddFunction(uint8_t bus, uint8_t device, uint8_t function,
                                  std::vector<uint8_t> config, bool secondWindow) {
  config.resize(4096, 0);
  // Each function has a 4 KiB page: 00:1F.6 gives 0x1F << 15 | 6 << 12 = 0xFE000. The second
  // window starts 256 MiB up, just past bus 255.
  uint64_t key = (uint64_t(bus) << 20) | (uint64_t(device) << 15) | (uint64_t(function) << 12);
  if (secondWindow) key += 0x10000000;
  functions_[key] = std::move(config);
}

std::vector<uint8_t> *PcieConfigSpace::Function(uint8_t bus, uint8_t device, uint8_t function,
                                                bool secondWindow) {
  uint64_t key = (uint64_t(bus) << 20) | (uint64_t(device) << 15) | (uint64_t(function) << 12);
  if (secondWindow) key += 0x10000000;
  auto it = functions_.find(key);
  return it == functions_.end() ? nullptr : &it->second;
}

uint64_t PcieConfigSpace::Load(uint64_t address, int width) {
  const uint64_t off = address - base_;
  accesses_.push_back({off, width, false});
  auto it = functions_.find(off & ~0xFFFull);
  // Width 8 has its own case because shifting a 64-bit value by 64 is undefined. A read of an
  // absent function returns all ones, as on a real PCI bus.
  const uint64_t allOnes = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
  if (it == functions_.end()) return allOnes;
  const uint64_t reg = off & 0xFFF;
  if (reg + width > 4096) return allOnes;
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | it->second[reg + i];
  return v;
}

void PcieConfigSpace::Store(uint64_t address, int width, uint64_t value) {
  const uint64_t off = address - base_;
  accesses_.push_back({off, width, true});
  auto it = functions_.find(off & ~0xFFFull);
  if (it == functions_.end()) return;
  const uint64_t reg = off & 0xFFF;
  if (reg + width > 4096) return;
  for (int i = 0; i < width; ++i) it->second[reg + i] = uint8_t(value >> (8 * i));
  // The hook runs once the bytes are in place, and not for writes dropped above.
  if (OnWrite) OnWrite(off, width, value);
}

}  // namespace sim
