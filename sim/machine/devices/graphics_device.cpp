/*
 * Turns the scenario's graphics section into a PCI function with 4 KiB of register bytes, logs the
 * reads and writes that reach it, and reports them. At attach, GraphicsModel builds the bytes from
 * the parsed GraphicsSpec, or takes those machine.pci gives at the same location, and hands the
 * configuration space a GraphicsFunction. That function gathers the accesses, which Capture copies
 * into the boot result. The JSON step works from this log; the text and summary steps read just
 * the JSON, so a value they need has to be put there first.
 */
#include "sim/machine/devices/graphics_device.h"

#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"

namespace sim {

namespace {

constexpr size_t kConfigSize = 4096;
constexpr uint16_t kVendorOffset = 0x00, kBarOffset = 0x18, kApertureOffset = 0x60;
// Bits 16-20 of the aperture register count 128 MiB units beyond the first.
constexpr unsigned kSizeFieldShift = 16;
constexpr uint32_t kSizeFieldMask = 0x1F;

// Stores the low bytes of value in little-endian order, as PCI registers are laid out: 0xA000000C
// in 4 bytes becomes 0C 00 00 A0. Neither this nor Get checks the range, so offset + bytes must
// not pass the end of config.
void Put(std::vector<uint8_t> &config, size_t offset, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) config[offset + i] = uint8_t(value >> (8 * i));
}

uint64_t Get(const std::vector<uint8_t> &config, size_t offset, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | config[offset + i];
  return v;
}

}  // namespace

std::vector<uint8_t> GraphicsConfigSpace(const GraphicsSpec &spec) {
  std::vector<uint8_t> config(kConfigSize, 0);
  Put(config, kVendorOffset, spec.vendorId, 2);
  Put(config, 0x02, spec.deviceId, 2);
  Put(config, 0x04, 0x0007, 2);      // command: I/O, memory, bus master
  Put(config, 0x08, 0x03000000, 4);  // class: display controller, VGA compatible
  // A 64-bit BAR takes two register slots, 0x18 and 0x1C. Its low four bits are flags: the 0xC in
  // the default means 64-bit and prefetchable.
  Put(config, kBarOffset, spec.bar, 8);
  Put(config, kApertureOffset, spec.apertureRegister, 4);
  return config;
}

GraphicsFunction::GraphicsFunction(Firmware &firmware, std::vector<uint8_t> config)
    : firmware_(firmware), config_(std::move(config)) {
  // Raw bytes from machine.pci may have another length; padding with zeros or cutting to 4096 lets
  // Get and Put index the whole space.
  config_.resize(kConfigSize, 0);
}

// Reads without logging, so GraphicsModel can look at registers at attach time and leave no entry
// among the accesses.
uint64_t GraphicsFunction::Read(uint16_t reg, int width) const {
  return Get(config_, reg, width);
}

uint64_t GraphicsFunction::ConfigLoad(uint16_t reg, int width) {
  GraphicsAccess a;
  a.Offset = reg;
  a.Width = width;
  a.Value = Read(reg, width);
  // The stamp has to come before push_back, since the list keeps a copy of a.
  firmware_.Stamp(a);
  accesses_.push_back(a);
  return a.Value;
}

void GraphicsFunction::ConfigStore(uint16_t reg, int width, uint64_t value) {
  GraphicsAccess a;
  a.Offset = reg;
  a.Width = width;
  a.Write = true;
  a.Value = value;
  firmware_.Stamp(a);
  accesses_.push_back(a);
  Put(config_, reg, value, width);
}

namespace {

using nlohmann::json;
using report::Hex;
using report::S;

class GraphicsModel : public Model {
 public:
  void Attach(BootContext &ctx) override {
    const GraphicsSpec &s = ctx.scenario.ModelSpec<GraphicsSpec>();
    PcieConfigSpace &space = ctx.Find<PcieConfigSpaceModel>()->Space();
    // With the section absent or false these are still the defaults, 00:02.0, so a machine.pci
    // function there is picked up and logged.
    uint8_t bus = s.bus, device = s.device, fn = s.function;
    std::vector<uint8_t> config;
    if (s.present) {
      if (space.Present(bus, device, fn))
        throw ScenarioError("machine.graphics.location",
                            PciLocationText(bus, device, fn) +
                                " is also listed in machine.pci; give it in one place");
      config = GraphicsConfigSpace(s);
      log_.Source = "machine.graphics";
    } else if (const std::vector<uint8_t> *bytes = space.Function(bus, device, fn)) {
      config = *bytes;  // the same bytes, now with their accesses logged
      log_.Source = "machine.pci";
    } else {
      log_.Location = PciLocationText(bus, device, fn);
      return;
    }
    function_ = std::make_shared<GraphicsFunction>(ctx.firmware, std::move(config));
    space.AttachFunction(bus, device, fn, function_);
    log_.Present = true;
    log_.Location = PciLocationText(bus, device, fn);
    // Taken once at attach: a later store to the BAR shows up among the accesses but does not
    // change the value reported as the BAR.
    log_.VendorId = uint16_t(function_->Read(kVendorOffset, 2));
    log_.Bar = function_->Read(kBarOffset, 8);
    log_.ApertureRegister = uint32_t(function_->Read(kApertureOffset, 4));
  }
  void Capture(BootContext &ctx) override {
    if (function_) log_.Accesses = function_->Accesses();
    ctx.result.Logs.Put(log_);
  }

 private:
  std::shared_ptr<GraphicsFunction> function_;
  GraphicsLog log_;
};

void ParseGraphicsDevice(const Field &root, Scenario &s) {
  if (!root.Has("machine") || !root["machine"].Contains("graphics")) return;
  const Field g = root["machine"]["graphics"];
  GraphicsSpec &spec = s.ModelSpec<GraphicsSpec>();
  // Starts from the defaults, so nothing set earlier survives, not even when the section is false.
  spec = {};
  if (g.Off()) return;
  spec.present = true;
  if (g.Raw().is_boolean()) return;
  g.OnlyKeys({"location", "vendor_id", "device_id", "bar", "aperture_register", "comment"});
  if (g.Has("location")) ParsePciLocation(g["location"], spec.bus, spec.device, spec.function);
  if (g.Has("vendor_id")) spec.vendorId = uint16_t(g["vendor_id"].Unsigned(0xFFFF));
  if (g.Has("device_id")) spec.deviceId = uint16_t(g["device_id"].Unsigned(0xFFFF));
  if (g.Has("bar")) spec.bar = g["bar"].Unsigned();
  if (g.Has("aperture_register"))
    spec.apertureRegister = uint32_t(g["aperture_register"].Unsigned(0xFFFFFFFF));
}

// Matches the exact start offset: an access at 0x62, inside the size register, gets an empty name,
// and the text report then leaves out the parentheses.
const char *RegisterName(uint16_t offset) {
  switch (offset) {
    case kVendorOffset:
      return "vendor identification";
    case kBarOffset:
      return "aperture BAR (low)";
    case kBarOffset + 4:
      return "aperture BAR (high)";
    case kApertureOffset:
      return "aperture size register";
    default:
      return "";
  }
}

void GraphicsDeviceJson(const BootResult &boot, json &report) {
  const GraphicsLog &log = boot.Log<GraphicsLog>();
  json j = {{"present", log.Present}, {"location", log.Location}};
  if (log.Present) {
    // For 0x00010000 the field is 1, so the size below is 2 << 27 = 0x10000000, 256 MiB. Field 31
    // gives 32 << 27 = 4 GiB, which no longer fits in 32 bits, hence the cast to uint64_t.
    const uint32_t field = (log.ApertureRegister >> kSizeFieldShift) & kSizeFieldMask;
    j["source"] = log.Source;
    j["vendor_id"] = Hex(log.VendorId, report::kHexDigits16);
    j["bar"] = Hex(log.Bar, report::kHexDigits64);
    // Clears the four flag bits: 0xA000000C gives the base 0xA0000000.
    j["aperture_base"] = Hex(log.Bar & ~uint64_t(0xF), report::kHexAddress);
    j["aperture_register"] = Hex(log.ApertureRegister, report::kHexDigits32);
    j["size_field"] = field;
    j["aperture_size"] = Hex(uint64_t(field + 1) << 27, report::kHexAddress);
    json accesses = json::array();
    for (const GraphicsAccess &a : log.Accesses)
      accesses.push_back({{"offset", Hex(a.Offset, report::kHexDigits16)},
                          {"register", RegisterName(a.Offset)},
                          {"width_bytes", a.Width},
                          {"write", a.Write},
                          {"value", Hex(a.Value, report::kHexDigits32)},
                          {"phase", a.Phase},
                          {"time_ns", a.TimeNs}});
    j["accesses"] = accesses;
  }
  report["graphics"] = j;
}

void GraphicsDeviceText(std::ostream &out, const json &j) {
  const json &g = j["graphics"];
  report::Title(out, "Graphics device");
  // With no device the JSON holds just present and location, so this return must stay ahead of the
  // other lookups.
  if (!g["present"].get<bool>()) {
    out << "  no function at " << S(g["location"]) << ": it reads all ones\n";
    return;
  }
  out << "  " << S(g["location"]) << " (from " << S(g["source"]) << "): vendor "
      << S(g["vendor_id"]) << ", BAR " << S(g["bar"]) << " (aperture base " << S(g["aperture_base"])
      << "), size register " << S(g["aperture_register"]) << " (field "
      << g["size_field"].get<unsigned>() << ": " << S(g["aperture_size"]) << " bytes)\n";
  if (g["accesses"].empty()) out << "  never read\n";
  for (const json &a : g["accesses"]) {
    out << "  " << report::Ms(a["time_ns"].get<uint64_t>()) << " " << S(a["phase"]) << ": "
        << (a["write"].get<bool>() ? "write " : "read ") << a["width_bytes"].get<int>() * 8
        << "-bit at " << S(a["offset"]);
    if (!S(a["register"]).empty()) out << " (" << S(a["register"]) << ")";
    out << (a["write"].get<bool>() ? " <- " : " = ") << S(a["value"]) << "\n";
  }
}

// The verdict's line on the aperture: the device and what became of the write-combining
// requests for its range.
std::string GraphicsDeviceSummary(const json &j) {
  const json &g = j["graphics"];
  if (!g["present"].get<bool>()) return "graphics aperture: no device at " + S(g["location"]);
  // Compares the text made by Hex, so a change to its prefix or digit case would break this test.
  if (S(g["vendor_id"]) == "0xFFFF")
    return "graphics aperture: " + S(g["location"]) + " reads vendor 0xFFFF (no device)";
  // These point into j, which stays unchanged during the call. Requests are picked by attribute
  // alone, in report order, and memory_attributes must already be in the report.
  std::vector<const json *> wc;
  bool uncachedTop = false;
  for (const json &r : j["memory_attributes"]["requests"]) {
    if (S(r["attribute_names"]) == "WC") wc.push_back(&r);
    if (S(r["attribute_names"]) == "UC" && S(r["base"]) == "0xFF000000") uncachedTop = true;
  }
  if (wc.empty())
    return "graphics aperture at " + S(g["aperture_base"]) + ": no write-combining request";
  // The last request decides the outcome and the range shown. If the first was refused and the
  // second got EFI_SUCCESS, the line says "made WC on the retry" with the first status in
  // parentheses. A single refused request gives "NOT made WC" and its own status; a single success
  // adds nothing.
  const json &last = *wc.back();
  const std::string range = "[" + S(last["base"]) + ", " + S(last["end"]) + ")";
  const bool made = S(last["status"]) == "EFI_SUCCESS";
  std::string line = "graphics aperture " + range + (made ? " made WC" : " NOT made WC");
  if (wc.size() > 1)
    line += std::string(made ? " on the retry" : ": refused again") + " (first request " +
            S((*wc.front())["status"]) + ")" +
            (uncachedTop ? ", after the top 16 MiB below 4 GiB were made UC" : "");
  else if (!made)
    line += ": " + S(last["status"]);
  return line;
}

}  // namespace

const ModelUnit &GraphicsDeviceUnit() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const ModelUnit unit{
      "graphics",
      {{"machine", "graphics"}},
      ParseGraphicsDevice,
      MakeModel<GraphicsModel>,
      {{"Graphics device", GraphicsDeviceJson, GraphicsDeviceText, GraphicsDeviceSummary}}};
  return unit;
}

}  // namespace sim
