/*
 * Puts up to two read-only 32-bit registers into the machine's memory map and reports the reads of
 * them. The first sits at an address from the spec; the second is at 0x60 in a 4 KiB block and is
 * attached only if the scenario gives BAR0 of PCI function 00:1F.5 an address. Both are handed the
 * same read list, which LanGateModel keeps in its log and Capture passes on to the JSON and text
 * steps.
 */
#include "sim/machine/devices/lan_gate.h"

#include <memory>

#include "sim/machine/devices/pcie_config_space.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"

namespace sim {

namespace {

constexpr uint64_t kGateBlockSize = 0x1000;
constexpr uint64_t kBlockRegisterOffset = 0x60;
// The register block: bus 0 device 31 function 5, BAR0 at configuration offset 0x10.
constexpr uint8_t kBlockBus = 0, kBlockDevice = 31, kBlockFunction = 5;
constexpr size_t kBar0Offset = 0x10;
constexpr uint32_t kBarAddressMask = ~0xFFFu;

// The order of the tests picks the message: a 2-byte write is refused as a write, not for its
// width.
std::string ReadOnly32(uint64_t address, int width, bool write) {
  if (write) return "the LAN gate registers are read-only";
  if (width != 4) return "the LAN gate registers take 32-bit reads only";
  return MisalignedAccess(address, width);
}

}  // namespace

// The address has to match exactly, so within the 4 KiB block anything but +0x60 is turned down
// here.
std::string LanGateRegister::AccessError(uint64_t address, int width, bool write) const {
  if (address != address_) return "no LAN gate register at " + report::Hex(address, 0);
  return ReadOnly32(address, width, write);
}

uint64_t LanGateRegister::Load(uint64_t address, int) {
  log_.push_back({address, value_, machine_.NowNs()});
  return value_;
}

namespace {

using nlohmann::json;

// Takes BAR0 from the scenario's configuration bytes, not from live registers, so a BAR written
// during boot does not move the block. The first usable entry for 00:1F.5 decides; one in the
// second window or shorter than 0x14 bytes is passed over.
std::optional<uint64_t> BlockBase(const Scenario &s) {
  for (const PciFunctionSpec &f : s.ModelSpec<PcieSpec>().functions) {
    if (f.secondWindow || f.bus != kBlockBus || f.device != kBlockDevice ||
        f.function != kBlockFunction || f.config.size() < kBar0Offset + 4)
      continue;
    uint32_t bar = 0;
    // BAR bytes are little-endian: 00 00 01 FE gives 0xFE010000. The mask then drops the flag bits
    // and aligns to the 4 KiB block; a zero result counts as no address.
    for (int i = 3; i >= 0; --i) bar = (bar << 8) | f.config[kBar0Offset + i];
    if ((bar & kBarAddressMask) == 0) return std::nullopt;
    return bar & kBarAddressMask;
  }
  return std::nullopt;
}

class LanGateModel : public Model {
 public:
  void Attach(BootContext &ctx) override {
    const LanGateSpec &s = ctx.scenario.ModelSpec<LanGateSpec>();
    log_.Present = s.present;
    if (!s.present) return;
    log_.RegisterValue = s.registerValue;
    log_.BlockValue = s.blockValue;
    ctx.machine.AttachMmio(s.registerAddress, 4,
                           std::make_shared<LanGateRegister>(ctx.machine, s.registerAddress,
                                                             s.registerValue, log_.Reads));
    log_.BlockBase = BlockBase(ctx.scenario);
    if (log_.BlockBase)
      ctx.machine.AttachMmio(
          *log_.BlockBase, kGateBlockSize,
          std::make_shared<LanGateRegister>(ctx.machine, *log_.BlockBase + kBlockRegisterOffset,
                                            s.blockValue, log_.Reads));
  }
  // Stores the log for an absent gate too, so LanGateJson can read Present as false.
  void Capture(BootContext &ctx) override { ctx.result.Logs.Put(log_); }

 private:
  LanGateLog log_;
};

void ParseLanGate(const Field &root, Scenario &s) {
  if (!root.Has("machine") || !root["machine"].Contains("lan_gate")) return;
  Field f = root["machine"]["lan_gate"];
  LanGateSpec &spec = s.ModelSpec<LanGateSpec>();
  if (f.Off()) {
    spec.present = false;
    return;
  }
  f.OnlyKeys({"register", "block_register", "comment"});
  spec.present = true;
  // A key left out keeps the value the spec already holds.
  if (f.Has("register")) spec.registerValue = uint32_t(f["register"].Unsigned(0xFFFFFFFF));
  if (f.Has("block_register")) spec.blockValue = uint32_t(f["block_register"].Unsigned(0xFFFFFFFF));
}

void WarnLanGate(const Scenario &s, std::vector<ScenarioWarning> &warnings) {
  const LanGateSpec &spec = s.ModelSpec<LanGateSpec>();
  // Bit 0 clear is the open state: without a BAR0, a value of 0x0 warns and 0x1 does not.
  if (spec.present && (spec.registerValue & 1) == 0 && !BlockBase(s))
    warnings.push_back({"machine.lan_gate",
                        "the gate register is open but 00:1F.5 has no BAR0: the driver's read "
                        "of its register block reaches no device"});
}

void LanGateJson(const BootResult &boot, json &report) {
  using report::Hex;
  const LanGateLog &log = boot.Log<LanGateLog>();
  json j = {{"present", log.Present}};
  if (log.Present) {
    j["register"] = Hex(log.RegisterValue, report::kHexDigits32);
    // Null marks a block that was not attached. The text step tests for it and then leaves out
    // block_register, though the JSON still carries the configured value.
    j["block_base"] =
        log.BlockBase ? json(Hex(*log.BlockBase, report::kHexAddress)) : json(nullptr);
    j["block_register"] = Hex(log.BlockValue, report::kHexDigits32);
  }
  json reads = json::array();
  for (const LanGateRead &r : log.Reads)
    reads.push_back({{"address", Hex(r.Address, report::kHexAddress)},
                     {"value", Hex(r.Value, report::kHexDigits32)},
                     {"time_ns", r.TimeNs}});
  j["reads"] = reads;
  report["lan_gate"] = j;
}

void LanGateText(std::ostream &out, const json &j) {
  using report::S;
  const json &g = j["lan_gate"];
  report::Title(out, "LAN gate");
  // An absent gate has no register or block_base in the JSON, so return before they are looked up.
  if (!g["present"].get<bool>()) {
    out << "  no LAN gate on this board\n";
    return;
  }
  out << "  gate register " << S(g["register"]) << "; register block "
      << (g["block_base"].is_null()
              ? std::string("not decoded (00:1F.5 has no BAR0)")
              : "at " + S(g["block_base"]) + ", +0x60 = " + S(g["block_register"]))
      << "\n";
  if (g["reads"].empty()) out << "  not read\n";
  for (const json &r : g["reads"])
    out << "  read " << S(r["address"]) << " = " << S(r["value"]) << " at "
        << report::Ms(r["time_ns"].get<uint64_t>()) << "\n";
}

}  // namespace

const ModelUnit &LanGateUnit() {
  static const ModelUnit unit{"lan_gate",
                              {{"machine", "lan_gate"}},
                              ParseLanGate,
                              MakeModel<LanGateModel>,
                              {{"LAN gate", LanGateJson, LanGateText}},
                              WarnLanGate};
  return unit;
}

}  // namespace sim
