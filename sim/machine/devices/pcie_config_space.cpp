/*
 * Serves memory-mapped reads and writes of PCI configuration space over two adjacent 256 MiB
 * windows. The parser turns the scenario's "pci" list into function entries, and the model's
 * Attach loads them into one PcieConfigSpace and maps it. A function is either 4 KiB of plain
 * bytes or a device object that handles its own accesses. Both kinds are found by the same key,
 * the function's offset from the window base, and the device object is tried first.
 */
#include "sim/machine/devices/pcie_config_space.h"

#include <cstdio>
#include <map>
#include <memory>

#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"

namespace sim {

namespace {

// The key equals the function's offset from the first window's base with the low 12 bits clear, so
// Load and Store get it by masking an address. For example, 00:1F.6 gives 0xF8000 + 0x6000 =
// 0xFE000, and 0x100FE000 in the second window. A device above 31 or a function above 7 would
// spill into the neighbouring field.
uint64_t FunctionKey(uint8_t bus, uint8_t device, uint8_t function, bool secondWindow) {
  uint64_t key = (uint64_t(bus) << 20) | (uint64_t(device) << 15) | (uint64_t(function) << 12);
  return secondWindow ? key + PcieConfigSpace::kWindowSize : key;
}

}  // namespace

void PcieConfigSpace::AddFunction(uint8_t bus, uint8_t device, uint8_t function,
                                  std::vector<uint8_t> config, bool secondWindow) {
  // Pads a short image with zeros and cuts a long one, so stored functions are always 4096 bytes,
  // which the bounds tests in Load and Store rely on.
  config.resize(4096, 0);
  functions_[FunctionKey(bus, device, function, secondWindow)] = std::move(config);
}

// Finds plain functions only; one that is merely attached to a device gives null. The pointer
// stays valid while the map entry exists, because map nodes do not move.
std::vector<uint8_t> *PcieConfigSpace::Function(uint8_t bus, uint8_t device, uint8_t function,
                                                bool secondWindow) {
  auto it = functions_.find(FunctionKey(bus, device, function, secondWindow));
  return it == functions_.end() ? nullptr : &it->second;
}

void PcieConfigSpace::AttachFunction(uint8_t bus, uint8_t device, uint8_t function,
                                     std::shared_ptr<PciFunctionDevice> owner, bool secondWindow) {
  // Bytes added earlier for this location stay in functions_, but Load and Store no longer reach
  // them.
  owned_[FunctionKey(bus, device, function, secondWindow)] = std::move(owner);
}

bool PcieConfigSpace::Present(uint8_t bus, uint8_t device, uint8_t function,
                              bool secondWindow) const {
  const uint64_t key = FunctionKey(bus, device, function, secondWindow);
  return functions_.count(key) != 0 || owned_.count(key) != 0;
}

std::string PcieConfigSpace::AccessError(uint64_t address, int width, bool) const {
  if (width == 8) return "PCI Express configuration space takes 8-, 16- and 32-bit accesses only";
  return MisalignedAccess(address, width);
}

// The log takes the offset from the window base, not the address, and records reads of absent
// functions too.
uint64_t PcieConfigSpace::Load(uint64_t address, int width) {
  const uint64_t off = address - base_;
  accesses_.push_back({off, width, false});
  if (auto owner = owned_.find(off & ~0xFFFull); owner != owned_.end())
    return owner->second->ConfigLoad(uint16_t(off & 0xFFF), width);
  auto it = functions_.find(off & ~0xFFFull);
  // The mask for a 2-byte read is 0xFFFF. Width 8 is a case of its own because shifting a 64-bit
  // value by 64 is undefined.
  const uint64_t allOnes = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
  if (it == functions_.end()) return allOnes;
  const uint64_t reg = off & 0xFFF;
  // Keeps an access that crosses the end of the 4 KiB from indexing past the vector.
  if (reg + width > 4096) return allOnes;
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | it->second[reg + i];
  return v;
}

// Writes to an owned function go to its device and do not call OnWrite. Writes to an absent
// function are logged and dropped.
void PcieConfigSpace::Store(uint64_t address, int width, uint64_t value) {
  const uint64_t off = address - base_;
  accesses_.push_back({off, width, true});
  if (auto owner = owned_.find(off & ~0xFFFull); owner != owned_.end()) {
    owner->second->ConfigStore(uint16_t(off & 0xFFF), width, value);
    return;
  }
  auto it = functions_.find(off & ~0xFFFull);
  if (it == functions_.end()) return;
  const uint64_t reg = off & 0xFFF;
  if (reg + width > 4096) return;
  for (int i = 0; i < width; ++i) it->second[reg + i] = uint8_t(value >> (8 * i));
  // Called after the bytes are stored, so the callback sees the new contents. An unset callback
  // must be skipped, since calling an empty std::function throws.
  if (OnWrite) OnWrite(off, width, value);
}

void PcieConfigSpaceModel::Attach(BootContext &ctx) {
  const PcieSpec &s = ctx.scenario.ModelSpec<PcieSpec>();
  space_ = std::make_shared<PcieConfigSpace>(s.windowBase);
  for (const auto &f : s.functions)
    space_->AddFunction(f.bus, f.device, f.function, f.config, f.secondWindow);
  // One mapping covers both windows, so offsets in the second start at kWindowSize, just as
  // FunctionKey computes them.
  ctx.machine.AttachMmio(s.windowBase, 2 * PcieConfigSpace::kWindowSize, space_);
}

void ParsePciLocation(const Field &f, uint8_t &bus, uint8_t &device, uint8_t &function) {
  unsigned b = 0, d = 0, fn = 0;
  char extra = 0;
  const std::string s = f.String();
  // The final %c catches trailing text: "00:1F.6x" converts four items instead of three. The
  // values are read as unsigned int and checked before they are narrowed to 8 bits, where 0x100
  // would become 0.
  if (std::sscanf(s.c_str(), "%x:%x.%x%c", &b, &d, &fn, &extra) != 3 || b > 0xFF || d > 31 ||
      fn > 7)
    f.Fail("expected BB:DD.F in hexadecimal (bus up to FF, device up to 1F, function up to 7)");
  bus = uint8_t(b);
  device = uint8_t(d);
  function = uint8_t(fn);
}

std::string PciLocationText(uint8_t bus, uint8_t device, uint8_t function) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X:%02X.%X", bus, device, function);
  return text;
}

namespace {

void ParsePcieConfigSpace(const Field &root, Scenario &s) {
  if (!root.Has("machine")) return;
  const Field m = root["machine"];
  PcieSpec &spec = s.ModelSpec<PcieSpec>();
  if (m.Has("pcie_window_base")) {
    spec.windowBase = m["pcie_window_base"].Unsigned(0xFFFFFFFFFFFFull);
    if (spec.windowBase % PcieConfigSpace::kWindowSize != 0)
      m["pcie_window_base"].Fail("must be a multiple of 256 MiB");
  }
  if (!m.Has("pci")) return;
  Field list = m["pci"];
  // A location holds one function: a second entry there would replace the first.
  std::map<uint64_t, size_t> entryAt;
  for (size_t i = 0; i < list.Size(); ++i) {
    Field p = list.At(i);
    p.OnlyKeys({"location", "second_window", "config", "comment"});
    PciFunctionSpec pci;
    ParsePciLocation(p["location"], pci.bus, pci.device, pci.function);
    if (p.Has("second_window")) pci.secondWindow = p["second_window"].Bool();
    // emplace leaves an existing entry alone and returns it, which gives the message the index of
    // the earlier one. The same location in the other window has a different key and is allowed.
    const auto [earlier, added] =
        entryAt.emplace(FunctionKey(pci.bus, pci.device, pci.function, pci.secondWindow), i);
    if (!added)
      p["location"].Fail("the function at " + p["location"].String() +
                         (pci.secondWindow ? " of the second window" : "") + " is given by " +
                         list.Path() + "[" + std::to_string(earlier->second) +
                         "] already; a location holds one function");
    pci.config = p["config"].Bytes(4096);
    spec.functions.push_back(std::move(pci));
  }
}

}  // namespace

// The last list is empty because this unit adds no section to the report.
const ModelUnit &PcieConfigSpaceUnit() {
  static const ModelUnit unit{"pcie_config_space",
                              {{"machine", "pcie_window_base"}, {"machine", "pci"}},
                              ParsePcieConfigSpace,
                              MakeModel<PcieConfigSpaceModel>,
                              {}};
  return unit;
}

}  // namespace sim
