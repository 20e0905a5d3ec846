/*
 * Models a block of 256 I/O ports that holds plain registers and a 24-bit timer driven by the
 * machine's clock, then reports how long the start-up waited on that timer. PmIoModel builds the
 * block from the parsed scenario and maps it. During the boot, In logs timer reads and Out logs
 * writes. Afterwards Capture reduces the timer log to one SettleWaitObservation and files it with
 * the register writes. The report's JSON is made from that observation, and the text and summary
 * from the JSON.
 */
#include "sim/machine/devices/pm_io_block.h"

#include <cstdio>
#include <memory>

#include "sim/machine/devices/post_code_port.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"
#include "sim/scenario/numbers.h"

namespace sim {

PmIoBlock::PmIoBlock(Machine &machine, uint16_t timerPort, uint32_t timerHz)
    : machine_(machine), timer_port_(timerPort), timer_hz_(timerHz) {}

uint32_t PmIoBlock::TimerNow() const {
  if (stuck_at_) return *stuck_at_;
  // The product is taken in 128 bits because nanoseconds times the frequency outgrows 64: at
  // 3579545 Hz that happens after about 86 minutes of machine time.
  const unsigned __int128 ticks = (unsigned __int128)machine_.NowNs() * timer_hz_ / 1000000000u;
  // The counter wraps from 0xFFFFFF to 0, so the offset is added before the mask.
  return uint32_t((uint64_t(ticks) + uint64_t(timer_offset_)) & 0xFFFFFF);
}

void PmIoBlock::SetTimerNow(uint32_t ticks) {
  const unsigned __int128 now = (unsigned __int128)machine_.NowNs() * timer_hz_ / 1000000000u;
  // The offset is the distance from the clock's count to the wanted reading, modulo 2^24. With the
  // clock at 0x10 and 0x04 wanted, it is -12, stored as 0xFFFFF4; TimerNow then adds 0x10 and
  // masks 0x1000004 to 0x04.
  timer_offset_ = int64_t(ticks & 0xFFFFFF) - int64_t(uint64_t(now) & 0xFFFFFF);
  if (timer_offset_ < 0) timer_offset_ += 0x1000000;
  // A stuck timer stays stuck, but at the new reading.
  if (stuck_at_) stuck_at_ = ticks & 0xFFFFFF;
}

void PmIoBlock::SetTimerStuck(bool stuck) {
  // Cleared first so that TimerNow returns the running count and not the value of an earlier stop.
  // Releasing the timer makes it jump to where it would have been, since the clock and offset kept
  // counting.
  stuck_at_.reset();
  if (stuck) stuck_at_ = TimerNow();
}

// Assembles the value from single bytes, lowest port in the lowest byte, so a read may differ in
// width from the writes before it. Ports never written read as zero.
uint32_t PmIoBlock::Get(uint16_t port, int width) const {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    auto it = bytes_.find(uint16_t(port + i));
    value = (value << 8) | (it == bytes_.end() ? 0 : it->second);
  }
  return value;
}

void PmIoBlock::Put(uint16_t port, int width, uint32_t value) {
  for (int i = 0; i < width; ++i) bytes_[uint16_t(port + i)] = uint8_t(value >> (8 * i));
}

std::string PmIoBlock::AccessError(uint16_t port, int width, bool write) const {
  // True when the two port ranges overlap at all. For a timer at 0x1808, two bytes at 0x180A touch
  // it, while four bytes at 0x1804 end just before it. An empty string from this method means the
  // access is allowed.
  const bool timer = port < timer_port_ + 4 && port + width > timer_port_;
  if (!timer) return MisalignedAccess(port, width);
  if (write) return "the PM timer is read-only";
  return port == timer_port_ && width == 4 ? std::string() : "the PM timer takes 32-bit reads only";
}

uint32_t PmIoBlock::In(uint16_t port, int width) {
  if (port == timer_port_) {
    ++timer_reads_;
    const uint32_t ticks = TimerNow();  // bits 24-31 read as zero
    // The log stops growing at its limit while timer_reads_ goes on counting, so a long polling
    // loop cannot exhaust memory. ObserveSettle works from the log and sees only the reads kept
    // there.
    if (timer_log_.size() < kTimerLogLimit) {
      // Bit 9 of RFLAGS is the interrupt flag. A read made with no current processor is recorded
      // as having interrupts disabled.
      const Processor *cpu = CurrentProcessor();
      timer_log_.push_back(
          {ticks, cpu != nullptr && (cpu->rflags & (1ull << 9)) != 0, machine_.NowNs()});
    }
    return ticks;
  }
  return Get(port, width);
}

void PmIoBlock::Out(uint16_t port, int width, uint32_t value) {
  // Logged before the timer test, so a write the timer ignores still appears among the writes.
  writes_.push_back({port, width, value});
  if (port == timer_port_) return;  // read-only
  Put(port, width, value);
}

namespace {

using nlohmann::json;

// The start-up waits for more than this many PM timer ticks.
constexpr uint32_t kSettleWaitTicks = 363;
constexpr uint16_t kPmBlockSize = 0x100;

// Takes the wait to be the timer reads from entry up to the first POST code, both ends included.
// With no POST code, every logged read from entry on counts. If the entry never returned, the
// observation keeps its initial values.
SettleWaitObservation ObserveSettle(const PmIoBlock &pm, const BootResult &boot) {
  SettleWaitObservation o;
  if (!boot.EntryReturned) return o;
  o.InterruptsEnabledBefore = boot.Entry.InterruptsEnabledBefore;
  o.InterruptsEnabledAfter = boot.Entry.InterruptsEnabledAfter;
  const auto &codes = boot.Log<PostCodeLog>().Codes;
  const uint64_t end = codes.empty() ? ~0ull : codes.front().TimeNs;
  bool masked = true;
  for (const auto &r : pm.TimerLog()) {
    if (r.TimeNs < boot.Entry.StartNs || r.TimeNs > end) continue;
    if (o.TimerReads == 0) {
      o.FirstTick = r.Ticks;
      o.FirstReadNs = r.TimeNs;
    }
    o.LastTick = r.Ticks;
    o.LastReadNs = r.TimeNs;
    ++o.TimerReads;
    masked = masked && !r.InterruptsEnabled;
  }
  o.Waited = o.TimerReads > 0;
  // Subtracting modulo 2^24 stays right across one wrap: from 0xFFFFF0 to 0x000010 is 0x20, or 32
  // ticks. A wait of a full turn or more would lose whole turns.
  o.ElapsedTicks = (o.LastTick - o.FirstTick) & 0xFFFFFF;
  // With no reads, masked is still true from its start value, so Waited is needed to keep that
  // from counting as masked.
  o.InterruptsMaskedThroughout = o.Waited && masked;
  return o;
}

class PmIoModel : public Model {
 public:
  // The start value is set before the timer is stopped, so a stuck timer holds the scenario's
  // first reading.
  void Attach(BootContext &ctx) override {
    const PmIoSpec &spec = ctx.scenario.ModelSpec<PmIoSpec>();
    block_ = std::make_shared<PmIoBlock>(ctx.machine, spec.timerPort);
    block_->SetTimerNow(spec.timerStart);
    block_->SetTimerStuck(spec.timerStuck);
    for (const auto &[port, value] : spec.registers) block_->SetRegister(port, value);
    ctx.machine.AttachIo(spec.base, kPmBlockSize, block_);
  }
  void Capture(BootContext &ctx) override {
    // The entry times and the POST code log are taken from the same result this adds to.
    ctx.result.Logs.Put(ObserveSettle(*block_, ctx.result));
    PmRegisterLog registers{block_->Writes(), {}};
    // Several writes to one port give a single entry in Final, holding what the port contains at
    // the end of the boot and not what was last sent.
    for (const PmIoBlock::Write &w : registers.Writes)
      registers.Final[w.Port] = block_->Register(w.Port);
    ctx.result.Logs.Put(std::move(registers));
  }

 private:
  std::shared_ptr<PmIoBlock> block_;
};

uint16_t Port(const Field &f) {
  return uint16_t(f.Unsigned(0xFFFF));
}

void ParsePmIoBlock(const Field &root, Scenario &s) {
  if (!root.Has("machine")) return;
  const Field m = root["machine"];
  PmIoSpec &spec = s.ModelSpec<PmIoSpec>();
  if (m.Has("pm_io_base")) {
    spec.base = Port(m["pm_io_base"]);
    // The last base that fits is 0x10000 - 0x100 = 0xFF00; a higher one would push the block past
    // the 16-bit port range.
    if (spec.base > 0x10000 - kPmBlockSize)
      m["pm_io_base"].Fail("the 256-port block at " + report::Hex(spec.base) +
                           " runs past port 0xFFFF; it starts at 0xFF00 at the latest");
  }
  // A field left out keeps its default, so moving only one of the two can separate the timer from
  // its block. The check that follows blames the timer field if it was given, otherwise the base.
  if (m.Has("pm_timer_port")) spec.timerPort = Port(m["pm_timer_port"]);
  // The timer's four ports lie inside the block, whichever of the two fields moved.
  if ((m.Has("pm_io_base") || m.Has("pm_timer_port")) &&
      (spec.timerPort < spec.base || spec.timerPort + 4u > spec.base + kPmBlockSize))
    m[m.Has("pm_timer_port") ? "pm_timer_port" : "pm_io_base"].Fail(
        "the PM timer at " + report::Hex(spec.timerPort) +
        " (4 ports) is outside the power-management block [" + report::Hex(spec.base) + ", " +
        report::Hex(spec.base + kPmBlockSize) + ")");
  if (m.Has("pm_timer_start")) spec.timerStart = uint32_t(m["pm_timer_start"].Unsigned(0xFFFFFF));
  if (m.Has("pm_timer_stuck")) spec.timerStuck = m["pm_timer_stuck"].Bool();
  if (m.Has("pm_registers")) {
    Field regs = m["pm_registers"];
    if (!regs.Raw().is_object()) regs.Fail("expected an object of \"port\": value");
    for (auto it = regs.Raw().begin(); it != regs.Raw().end(); ++it) {
      uint64_t port = 0;
      // The range is tested on the 64-bit value, because the casts to uint16_t further down would
      // turn 0x10000 into port 0.
      if (ParseUnsigned(it.key(), port) != NumberError::None || port > 0xFFFF)
        throw ScenarioError(regs.Path() + "." + it.key(), "key must be an I/O port number");
      if (port < spec.base || port >= spec.base + kPmBlockSize)
        throw ScenarioError(regs.Path() + "." + it.key(),
                            "not a port of the power-management block [" + report::Hex(spec.base) +
                                ", " + report::Hex(spec.base + kPmBlockSize) + ")");
      // The timer's ports read the timer; its reading at the start is pm_timer_start.
      if (port < spec.timerPort + 4u && port + 4 > spec.timerPort)
        throw ScenarioError(regs.Path() + "." + it.key(),
                            "its 32 bits overlap the PM timer at " + report::Hex(spec.timerPort) +
                                " (4 ports), which no register value sets; its first reading "
                                "is machine.pm_timer_start");
      // Keys that differ as text could still name the same port, and the second value would
      // otherwise overwrite the first unnoticed.
      if (spec.registers.count(uint16_t(port)) != 0)
        throw ScenarioError(regs.Path() + "." + it.key(),
                            "port " + report::Hex(port) + " is given twice");
      spec.registers[uint16_t(port)] =
          uint32_t(Field(it.value(), regs.Path() + "." + it.key()).Unsigned(0xFFFFFFFF));
    }
  }
}

// PM timer ticks as microseconds, rounded to the nanosecond.
double TicksToUs(uint64_t ticks) {
  // Adding half the frequency before dividing rounds to the nearest nanosecond. At 3579545 Hz, 363
  // ticks are 101409.54 ns, which becomes 101410 ns and so 101.410 us. A 24-bit tick count times
  // 10^9 fits easily in 64 bits.
  return double((ticks * 1000000000ull + PmIoBlock::kTimerHz / 2) / PmIoBlock::kTimerHz) / 1000.0;
}

std::string Us(double us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f us", us);
  return text;
}

// The text and summary functions look these keys up by name, so a renamed key has to change there
// as well.
void PmIoBlockJson(const BootResult &boot, json &report) {
  const auto &s = boot.Log<SettleWaitObservation>();
  report["settle_wait"] = {{"waited", s.Waited},
                           {"timer_reads", s.TimerReads},
                           {"first_tick", report::Hex(s.FirstTick, report::kHexDigits24)},
                           {"last_tick", report::Hex(s.LastTick, report::kHexDigits24)},
                           {"elapsed_ticks", s.ElapsedTicks},
                           {"elapsed_us", TicksToUs(s.ElapsedTicks)},
                           {"interrupts_masked_throughout", s.InterruptsMaskedThroughout},
                           {"interrupts_enabled_before", s.InterruptsEnabledBefore},
                           {"interrupts_enabled_after", s.InterruptsEnabledAfter}};
}

void PmIoBlockText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "Settle wait");
  const json &s = j["settle_wait"];
  if (!s["waited"].get<bool>()) {
    out << "  no wait (the PM timer was not read before the first POST code)\n";
  } else {
    // The comparison is strict: exactly 363 ticks prints as NOT more than 363.
    const uint32_t elapsed = s["elapsed_ticks"].get<uint32_t>();
    out << "  PM timer read " << s["timer_reads"].get<uint64_t>() << " times, from "
        << S(s["first_tick"]) << " to " << S(s["last_tick"]) << ": " << elapsed << " ticks ("
        << (elapsed > kSettleWaitTicks ? "more than" : "NOT more than") << " " << kSettleWaitTicks
        << "), " << Us(s["elapsed_us"].get<double>()) << "\n";
    out << "  interrupts masked during the wait: "
        << (s["interrupts_masked_throughout"].get<bool>() ? "yes" : "NO") << "\n";
  }
  // Printed whether or not there was a wait, because the flag's state around the entry does not
  // depend on timer reads.
  out << "  interrupt flag before entry: "
      << (s["interrupts_enabled_before"].get<bool>() ? "set" : "clear")
      << ", after: " << (s["interrupts_enabled_after"].get<bool>() ? "set" : "clear")
      << (s["interrupts_enabled_before"] == s["interrupts_enabled_after"] ? " (restored)"
                                                                          : " (NOT restored)")
      << "\n";
}

// Gives the length of the wait without judging it against kSettleWaitTicks; only the full text
// does that.
std::string PmIoBlockSummary(const json &j) {
  const json &s = j["settle_wait"];
  if (!s["waited"].get<bool>())
    return "settle wait: none (the PM timer was not read before the first POST code)";
  return "settle wait: " + std::to_string(s["elapsed_ticks"].get<uint32_t>()) +
         " ticks = " + Us(s["elapsed_us"].get<double>()) +
         (s["interrupts_masked_throughout"].get<bool>() ? ", interrupts masked"
                                                        : ", interrupts NOT masked");
}

}  // namespace

// The five machine fields named here are the ones ParsePmIoBlock reads.
const ModelUnit &PmIoBlockUnit() {
  static const ModelUnit unit{"pm_io_block",
                              {{"machine", "pm_io_base"},
                               {"machine", "pm_timer_port"},
                               {"machine", "pm_timer_start"},
                               {"machine", "pm_timer_stuck"},
                               {"machine", "pm_registers"}},
                              ParsePmIoBlock,
                              MakeModel<PmIoModel>,
                              {{"settle wait", PmIoBlockJson, PmIoBlockText, PmIoBlockSummary}}};
  return unit;
}

}  // namespace sim
