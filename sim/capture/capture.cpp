/*
 * Builds a scenario in JSON from the files Linux shows of a board and fills the gaps from the
 * reference scenario. Capture runs one CapturedScenario, whose reading steps load processors,
 * memory map, SMBIOS, window, ports and PCI functions into members; the section builders then turn
 * those members into JSON. Fallbacks are noted in findings shared by all steps, so reading must
 * end before the sections are built, and the sections before the list of assumptions is copied
 * out. The finished text is loaded once as a trial before it is returned, and CaptureMessages
 * turns the findings into lines of text.
 */
#include "sim/capture/capture.h"

#include <algorithm>

#include "sim/capture/acpi_capture.h"
#include "sim/capture/cpuinfo.h"
#include "sim/capture/memmap.h"
#include "sim/capture/mtrr_capture.h"
#include "sim/capture/pci_capture.h"
#include "sim/capture/smbios_capture.h"
#include "sim/report/hex.h"
#include "sim/scenario/input_files.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/numbers.h"
#include "sim/scenario/scenario.h"

namespace sim::capture {

namespace {

using nlohmann::ordered_json;
using report::Hex;

constexpr const char *kCpuInfo = "/proc/cpuinfo";
constexpr const char *kMcfg = "/sys/firmware/acpi/tables/MCFG";
constexpr const char *kFacp = "/sys/firmware/acpi/tables/FACP";
constexpr const char *kPciDevices = "/sys/bus/pci/devices";
// The most processors a scenario's board has.
constexpr unsigned kMaxProcessors = 64;
// The simulator's configuration windows: two of 256 MiB from a multiple of 256 MiB, below the
// end of its memory space map (kSpaceEnd).
constexpr uint64_t kWindowAlign = 0x10000000;
// The platform-configuration value of the window's length, as docs/scenario.md names it.
constexpr const char *kWindowTokenSpace = "977C97C1-47E1-4B6B-9669-436699CBE45B";
constexpr uint64_t kWindowToken = 0x200001;
// The HOBs a capture builds itself from the SMBIOS table (pass-through, cache, processor):
// the reference board's are not carried over.
constexpr const char *kSmbiosHobs[] = {"798E722E-15B2-4E13-8AE9-6BA30FF7F167",
                                       "D805B74E-1460-4755-BB36-1E8C8AD678D7",
                                       "E6D73D92-FF56-4146-AFAC-1C18817D6871"};
constexpr const char *kHostBridge = "00:00.0", *kGraphics = "00:02.0", *kRegisterBlock = "00:1F.5",
                     *kGigabit = "00:1F.6";

// Any status other than NeedsRoot is worded as missing, so call this only for a read that was not
// Ok.
std::string Why(const FileRead &f, const std::string &what) {
  return f.status == FileRead::NeedsRoot ? what + " needs root to be read" : what + " is missing";
}

// Takes an unsigned JSON number or a string that ParseUnsigned accepts. Anything else gives 0, so
// a caller cannot tell an unusable value from a real zero.
uint64_t Number(const ordered_json &value) {
  uint64_t v = 0;
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_string() && ParseUnsigned(value.get<std::string>(), v) == NumberError::None)
    return v;
  return 0;
}

// A configuration space as the scenario states it: its size and the runs of non-zero bytes.
ordered_json ConfigJson(const std::vector<uint8_t> &config) {
  ordered_json patches = ordered_json::array();
  size_t at = 0;
  while (at < config.size()) {
    if (config[at] == 0) {
      ++at;
      continue;
    }
    size_t end = at, zeros = 0;
    // A run ends at four zeros in a row, and end moves only past non-zero bytes, so trailing zeros
    // are left out. For 86 80 00 00 01 00 00 00 00 05 the first patch is offset 0 with five bytes
    // (86 80 00 00 01); the scan resumes at 5, skips the zeros and starts a second patch at offset
    // 9.
    for (size_t i = at; i < config.size() && zeros < 4; ++i) {
      zeros = config[i] == 0 ? zeros + 1 : 0;
      if (config[i] != 0) end = i + 1;
    }
    std::string hex;
    for (size_t i = at; i < end; ++i) hex += Hex(config[i], report::kHexDigits8).substr(2);
    patches.push_back({{"offset", at}, {"hex", hex}});
    at = end;
  }
  return {{"size", config.size()}, {"patches", patches}};
}

// The configuration bytes of a reference board's machine.pci entry.
std::vector<uint8_t> ReferenceConfig(const ordered_json &referenceMachine, const char *location) {
  for (const auto &entry : referenceMachine["pci"])
    if (entry["location"] == location) {
      // The entry is an ordered_json, while Field is given a plain nlohmann::json, so it is
      // converted by way of its text.
      const nlohmann::json plain = nlohmann::json::parse(entry.dump());
      std::vector<uint8_t> bytes = Field(plain, "pci")["config"].Bytes(4096);
      // Callers index registers such as 0xA8 directly, so the result has 256 bytes whatever the
      // entry held. A location that is not listed gives 256 zeros.
      bytes.resize(256, 0);
      return bytes;
    }
  return std::vector<uint8_t>(256, 0);
}

// Holds what was read until the sections are written. The source, the options and the findings are
// references and must outlive the object. It should not be copied: refMachine_ in the copy would
// still point into the original's ref_.
class CapturedScenario {
 public:
  CapturedScenario(CaptureSource &source, const CaptureOptions &options, Findings &findings)
      : source_(source),
        options_(options),
        f_(findings),
        ref_(ordered_json::parse(ReferenceScenarioJson())),
        refMachine_(ref_["machine"]) {}

  // The order of the steps matters. CaptureMtrrs takes the processors just read, ReadWindow
  // compares the assumed window with memmap_, and Machine uses the comments that ReadWindow and
  // ReadPmPorts leave behind.
  std::string Build() {
    ReadProcessors();
    const MtrrCapture mtrr = CaptureMtrrs(source_, cpu_, processors_, refMachine_["mtrr"], f_);
    memmap_ = ReadMemmap(source_);
    smbios_ = CaptureSmbios(source_, options_.keepIdentifiers, f_);
    if (!smbios_)
      f_.Assume("firmware.smbios", "EFI_SMBIOS_PROTOCOL 3.3 with no firmware record",
                "/sys/firmware/dmi/tables/DMI", "no SMBIOS table to read");
    ReadWindow();
    ReadPmPorts();
    ReadPci();

    if (smbios_) product_ = smbios_->product;
    const ordered_json firmware = Firmware(), machine = Machine(mtrr.machine), hobs = Hobs(),
                       space = MemorySpaceMap(memmap_, gcdWindow_, kMcfg);
    f_.Assume("firmware, variables, protocols", "", "",
              "Linux shows no firmware service, protocol, variable or platform-configuration "
              "value of the boot (but SMBIOS and the window's length)");
    // Copied only after the last Assume call of the build. An assumption added below this point
    // would reach the findings but not the scenario.
    ordered_json assumed = ordered_json::array();
    for (const Assumption &a : f_.assumed)
      assumed.push_back({{"field", a.field}, {"value", a.value}, {"file", a.file}, {"why", a.why}});
    ordered_json s;
    s["name"] = product_.empty() ? "captured" : "captured: " + product_;
    s["description"] =
        "A board captured by platinit-sim capture from the files Linux shows of it. Each "
        "value says where it came from; what could not be read is the reference board's, "
        "listed under captured.assumed.";
    s["captured"] = {
        {"comment",
         "what the board's firmware left, for the comparison in the report, and the values "
         "that are the reference board's because the capture could not read them"},
        {"assumed", assumed},
        {"mtrr", mtrr.captured},
        {"smbios", smbios_ ? smbios_->captured : ordered_json(false)}};
    s["firmware"] = firmware;
    s["machine"] = machine;
    s["hobs"] = hobs;
    s["variables"] = ref_["variables"];
    s["memory_space"] = space;
    s["protocols"] = ref_["protocols"];
    // Text from the files is printable already; invalid UTF-8 could only come from a name.
    return s.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  }

 private:
  // Without a usable window, PM timer, SMBIOS table or PCI list the capture falls back on other
  // values, but without this file it stops.
  void ReadProcessors() {
    const FileRead file = source_.Read(kCpuInfo, 4 << 20);
    if (!file.Ok())
      throw CaptureError(kCpuInfo, file.status == FileRead::NeedsRoot
                                       ? "cannot be read"
                                       : "missing: a capture cannot do without it");
    cpu_ = ParseCpuInfo(kCpuInfo, file.bytes);
    // The minimum is taken before narrowing to unsigned. With 80 processors listed, processors_ is
    // 64 and a remark tells of the rest.
    processors_ = unsigned(std::min<size_t>(cpu_.processors.size(), kMaxProcessors));
    if (cpu_.processors.size() > kMaxProcessors)
      f_.Remark(kCpuInfo, std::to_string(cpu_.processors.size()) +
                              " processors; the scenario states the first " +
                              std::to_string(kMaxProcessors) + ", the most a board has there");
  }

  // Sets two windows that can differ. window_ is filled only from MCFG; gcdWindow_, which goes
  // into the memory space map, is also filled from the reference board's base unless that range
  // overlaps system memory.
  void ReadWindow() {
    const FileRead file = source_.Read(kMcfg, 1 << 16);
    std::string why;
    if (file.Ok()) {
      // A malformed table throws here and ends the capture. Only an unreadable table or a window
      // the simulator cannot place leads to the reference board's window.
      const std::vector<McfgEntry> entries = ParseMcfg(kMcfg, file.bytes, f_);
      const auto e = std::find_if(entries.begin(), entries.end(), [](const McfgEntry &m) {
        return m.segment == 0 && m.startBus == 0;
      });
      if (e == entries.end()) {
        why = "no entry for segment 0 from bus 0, where the driver's functions are";
      } else if (e->base % kWindowAlign != 0 || e->base > kSpaceEnd - 2 * kWindowAlign) {
        why = "its window at " + Hex(e->base) + " (buses 0 to " + std::to_string(e->endBus) +
              ") is not where the simulator places one: at a multiple of 256 MiB";
      } else {
        // Each bus takes 1 MiB: an endBus of 255 gives 256 << 20 = 0x10000000, one of 127 gives
        // 0x8000000. Widening to 64 bits comes before the addition, so 255 + 1 does not wrap.
        window_ = Window{e->base, (uint64_t(e->endBus) + 1) << 20};
        windowComment_ = "PCI Express window " + Hex(e->base) + ", buses 0 to " +
                         std::to_string(e->endBus) + ", from MCFG";
        gcdWindow_ = window_;
        return;
      }
    } else {
      why = Why(file, "the table");
    }
    f_.Assume("machine.pcie_window_base", refMachine_["pcie_window_base"].get<std::string>(), kMcfg,
              why);
    windowComment_ = "PCI Express window: the reference board's (captured.assumed)";
    const uint64_t base = Number(refMachine_["pcie_window_base"]);
    const Window assumed{base, kWindowAlign};
    for (const MemmapRange &r : memmap_)
      if (r.type == "System RAM" && r.start < base + assumed.length && base < r.end) {
        f_.Remark(kMcfg,
                  "the assumed window overlaps system memory; the memory space map has "
                  "no range for it");
        // Leaves gcdWindow_ empty, although the machine section still states the reference board's
        // window base.
        return;
      }
    gcdWindow_ = assumed;
  }

  // Sets base_ and timer_ as a pair, either both derived from FACP or both from the reference
  // board. A PM1a port without a usable timer is therefore not used.
  void ReadPmPorts() {
    const FileRead file = source_.Read(kFacp, 1 << 16);
    std::string why;
    if (file.Ok()) {
      const FadtPorts p = ParseFadt(kFacp, file.bytes, f_);
      // The range is checked on the 64-bit value, as the cast below would silently cut a larger
      // port.
      if (p.pmTimer && *p.pmTimer <= 0xFFFF) {
        timer_ = uint16_t(*p.pmTimer);
        // The event block serves as the base only when the timer lies less than 256 ports above
        // it. Testing the order first keeps the subtraction from wrapping, and the limit of 0xFF00
        // keeps all 256 ports within 16 bits. An event block at 0x1800 with a timer at 0x1808
        // gives base 0x1800.
        if (p.pm1aEvent && *p.pm1aEvent <= *p.pmTimer && *p.pmTimer - *p.pm1aEvent < 0x100 &&
            *p.pm1aEvent <= 0xFF00) {
          base_ = uint16_t(*p.pm1aEvent);
          pmComment_ = "power-management block at the PM1a event block " + Hex(base_) +
                       " and the PM timer at " + Hex(timer_) + ", from FACP";
        } else {
          // Rounds the timer down to a multiple of 256. With the event block at 0x400 and the
          // timer at 0x1808 the distance is 0x1408, so the base becomes 0x1800. A table that gives
          // no event block also ends here.
          base_ = uint16_t(timer_ & 0xFF00);
          pmComment_ = "PM timer at " + Hex(timer_) + " from FACP; the 256-port block around it";
          f_.Remark(kFacp, "the PM1a event block does not hold the timer; the block is stated at " +
                               Hex(base_));
        }
        return;
      }
      // Hardware-reduced comes first because ParseFadt clears the timer in that case too. A timer
      // that still has a value here must have failed the 16-bit test above.
      why = p.hardwareReduced       ? "hardware-reduced ACPI (Flags bit 20): no PM timer"
            : !p.timerNotIo.empty() ? p.timerNotIo
            : p.pmTimer.has_value() ? "the PM timer port lies beyond 0xFFFF"
                                    : "no PM timer block";
    } else {
      why = Why(file, "the table");
    }
    base_ = uint16_t(Number(refMachine_["pm_io_base"]));
    timer_ = uint16_t(Number(refMachine_["pm_timer_port"]));
    f_.Assume("machine.pm_io_base, machine.pm_timer_port", Hex(base_) + ", " + Hex(timer_), kFacp,
              why);
    pmComment_ = "power-management block and PM timer: the reference board's (captured.assumed)";
  }

  void ReadPci() {
    pci_ = ReadPciFunctions(source_, {kHostBridge, kGraphics, kRegisterBlock, kGigabit});
    // An empty pci_ means that nothing was listed, and Machine then copies the reference board's
    // functions. A list that merely lacks one function is taken at its word: the board does not
    // have it.
    if (!pci_)
      f_.Assume("machine.pci, machine.graphics, machine.gbe", "functions", kPciDevices,
                "no PCI function is listed");
  }

  // Returns nullptr both when there is no list and when the function is absent; a caller that must
  // tell them apart tests pci_ itself. The pointer leads into pci_ and holds only while that is
  // unchanged.
  const PciFunction *Function(const char *location) const {
    if (!pci_) return nullptr;
    for (const PciFunction &fn : pci_->present)
      if (fn.location == location) return &fn;
    return nullptr;
  }

  // A function's configuration space as stated: what was read, and where only the first 64
  // bytes could be read, the reference board's value of the register the driver reads past
  // them.
  ordered_json PciEntry(const PciFunction &fn, size_t registerAt, int registerBytes,
                        const std::vector<uint8_t> &reference, const char *what) {
    std::vector<uint8_t> config = fn.config;
    std::string comment = fn.location + ": " + std::to_string(fn.config.size()) + " bytes of " +
                          fn.file + ", vendor " + Hex(PciRead(config, 0, 2), 4) + " device " +
                          Hex(PciRead(config, 2, 2), 4);
    // Exactly 64 bytes is taken as the sign of a read without root. A registerBytes of 0 means
    // that no later register is needed, and the 64 bytes are stated as they are.
    if (config.size() == 64 && registerBytes != 0) {
      // The other bytes from 64 on stay zero, and ConfigJson then leaves them out. Only the one
      // register is filled from the reference, for example bytes 0xA8 to 0xAF for eight bytes at
      // 0xA8.
      config.resize(256, 0);
      std::copy(reference.begin() + long(registerAt),
                reference.begin() + long(registerAt) + registerBytes,
                config.begin() + long(registerAt));
      f_.Assume("machine.pci[" + fn.location + "] bytes " + Hex(registerAt) + "-" +
                    Hex(registerAt + registerBytes - 1),
                Hex(PciRead(config, registerAt, registerBytes)), fn.file,
                std::string("only the first 64 bytes are readable without root, and the driver "
                            "reads ") +
                    what);
      comment += "; " + std::string(what) + ": the reference board's (captured.assumed)";
    }
    return {{"comment", comment}, {"location", fn.location}, {"config", ConfigJson(config)}};
  }

  ordered_json Gigabit(const PciFunction &fn) {
    // Starts from the reference entry, so fields not overwritten below, such as those of the PHY,
    // keep its values.
    ordered_json g = refMachine_["gbe"];
    const std::vector<uint8_t> &c = fn.config;
    g["location"] = kGigabit;
    g["identifier"] = Hex(PciRead(c, 0, 4), report::kHexDigits32);
    g["class_code"] = Hex(PciRead(c, 9, 3), 6);
    g["command"] = Hex(PciRead(c, 4, 2), report::kHexDigits16);
    const uint64_t bar = PciRead(c, 0x10, 4);
    // The low three bits 100 mark a 64-bit memory BAR, whose upper half is the next register at
    // 0x14. If that half is not zero, bar0 keeps the reference value. With a zero upper half the
    // lower register alone is the address.
    if ((bar & 0x7) == 0x4 && PciRead(c, 0x14, 4) != 0)
      f_.Assume("machine.gbe.bar0", ValueText(g["bar0"]), fn.file,
                "BAR0 lies above 4 GiB, where the simulated function cannot decode it");
    else
      g["bar0"] = Hex(bar, report::kHexDigits32);
    // The function's 128 KiB block, where BAR0 places it, beside the configuration windows.
    const uint64_t block = Number(g["bar0"]) & ~0x1FFFFull, windows = Number(PcieWindowBase());
    // Tests the 128 KiB block against both 256 MiB windows, not just the buses MCFG names. Windows
    // from 0xE0000000 reach up to 0x100000000, so a BAR0 of 0xF0000000 is refused. A block at 0
    // skips the test.
    if (block != 0 && block < windows + 2 * kWindowAlign && windows < block + 0x20000)
      throw CaptureError(fn.file, "BAR0 " + Hex(bar) +
                                      " places the function's registers inside the PCI Express "
                                      "configuration window at " +
                                      Hex(windows));
    if (c.size() == 64) {
      f_.Assume("machine.gbe.power_state", ValueText(g["power_state"]), fn.file,
                "the power-management capability lies past the first 64 bytes, which are all "
                "that is readable without root");
    } else if (const std::optional<unsigned> state = PciPowerState(c);
               state && (*state == 0 || *state == 3)) {
      // Only D0 and D3 are passed on. D1, D2 and a missing capability are stated as D0 below, with
      // a remark.
      g["power_state"] = *state;
    } else {
      g["power_state"] = 0;
      f_.Remark(fn.file, state ? "power state D" + std::to_string(*state) +
                                     ", which the simulated function does not have: stated D0"
                               : "no power-management capability: stated D0");
    }
    f_.Assume("machine.gbe PHY", "PHY and its timings", fn.file,
              "the PHY answers over MDIO only, which the capture does not drive");
    g["comment"] = "gigabit Ethernet " + fn.location + ": identifier, class, command, BAR0 and " +
                   "power state from " + fn.file + "; the PHY is the reference board's";
    // An ordered_json keeps the order of insertion, so the object is rebuilt to put the comment
    // first.
    ordered_json out = {{"comment", g["comment"]}};
    for (auto it = g.begin(); it != g.end(); ++it)
      if (it.key() != "comment") out[it.key()] = it.value();
    return out;
  }

  ordered_json LanGate() {
    const PciFunction *block = Function(kRegisterBlock);
    const uint64_t bar = block ? PciRead(block->config, 0x10, 4) : 0;
    // The reference gate is kept when no PCI list exists, or when BAR0 of the block is a memory
    // BAR (bit 0 clear) with an address above its low 12 bits. An absent block leaves bar at 0 and
    // so gets the closed gate.
    if (!pci_ || (block && (bar & 1) == 0 && (bar & ~0xFFFull) != 0)) {
      f_.Assume("machine.lan_gate", ValueText(refMachine_["lan_gate"]), "",
                "the gate's registers are memory-mapped, which the capture does not read");
      return refMachine_["lan_gate"];
    }
    f_.Assume("machine.lan_gate", "closed: register 0x00000001", "",
              "the gate's register is memory-mapped, which the capture does not read; without a "
              "00:1F.5 whose BAR0 decodes the gate's block, the reference board's open gate "
              "would send the driver to an address nothing decodes",
              false);
    return {{"comment", "closed: the board has no 00:1F.5 block (captured.assumed)"},
            {"register", "0x00000001"}};
  }

  // Used for both the stated base and the overlap test in Gigabit, so that the two agree.
  std::string PcieWindowBase() const {
    return Hex(window_ ? window_->base : Number(refMachine_["pcie_window_base"]));
  }

  ordered_json Machine(const ordered_json &mtrr) {
    ordered_json m;
    m["comment"] =
        std::to_string(processors_) + " processor(s) from " + kCpuInfo + " (" +
        (cpu_.vendor.empty() ? std::string("no vendor") : "vendor " + cpu_.vendor) +
        (cpu_.modelName.empty() ? "" : ", \"" + cpu_.modelName + "\"") + "); " + pmComment_ + "; " +
        windowComment_ +
        "; the PMC mailbox, the PM timer's start and the port 0x80 are the reference board's";
    m["processors"] = processors_;
    m["interrupts_enabled_at_entry"] = refMachine_["interrupts_enabled_at_entry"];
    m["pm_io_base"] = Hex(base_);
    m["pm_timer_port"] = Hex(timer_);
    m["post_code_port"] = refMachine_["post_code_port"];
    m["pm_timer_start"] = refMachine_["pm_timer_start"];
    const uint64_t refBase = Number(refMachine_["pm_io_base"]);
    ordered_json registers = ordered_json::object();
    for (auto it = refMachine_["pm_registers"].begin(); it != refMachine_["pm_registers"].end();
         ++it) {
      uint64_t port = 0;
      // The port test also protects the unsigned subtraction below from wrapping; keys that are
      // not numbers are skipped.
      if (ParseUnsigned(it.key(), port) != NumberError::None || port < refBase) continue;
      // Moves each register to the same offset from the captured base. With a reference base of
      // 0x1800 and a captured base of 0x400, port 0x1804 becomes 0x404.
      registers[Hex(port - refBase + base_)] = it.value();
    }
    m["pm_registers"] = registers;
    f_.Assume("machine.pm_registers, machine.pm_timer_start, machine.pmc",
              "values, at the same offsets in the power-management block", "",
              "the capture reads no I/O port and no memory-mapped register");
    m["pmc"] = refMachine_["pmc"];
    m["pcie_window_base"] = PcieWindowBase();
    // All three entries come from the reference board together. In the other branch no graphics
    // entry is written; its aperture value serves only to fill register 0x60 where the capture
    // could not read it.
    if (!pci_) {
      m["pci"] = refMachine_["pci"];
      m["graphics"] = refMachine_["graphics"];
      m["gbe"] = refMachine_["gbe"];
    } else {
      ordered_json list = ordered_json::array();
      if (const PciFunction *fn = Function(kHostBridge))
        list.push_back(PciEntry(*fn, 0xA8, 8, ReferenceConfig(refMachine_, kHostBridge),
                                "the upper memory limit at 0xA8"));
      if (const PciFunction *fn = Function(kGraphics)) {
        std::vector<uint8_t> reference(256, 0);
        const uint64_t aperture = Number(refMachine_["graphics"]["aperture_register"]);
        // Lays the value out in little-endian order, as configuration space holds it: 0x12345678
        // becomes 78 56 34 12.
        for (int i = 0; i < 4; ++i) reference[0x60 + size_t(i)] = uint8_t(aperture >> (8 * i));
        list.push_back(PciEntry(*fn, 0x60, 4, reference, "the aperture size register at 0x60"));
      }
      // Zero register bytes turn the substitution in PciEntry off, so the empty reference vector
      // is not read.
      if (const PciFunction *fn = Function(kRegisterBlock))
        list.push_back(PciEntry(*fn, 0, 0, {}, ""));
      m["pci"] = list;
      const PciFunction *gbe = Function(kGigabit);
      m["gbe"] = gbe ? Gigabit(*gbe) : ordered_json(false);
    }
    m["mtrr"] = mtrr;
    m["lan_gate"] = LanGate();
    return m;
  }

  ordered_json Firmware() {
    ordered_json fw;
    fw["comment"] =
        "the reference board's firmware (Linux shows none of its services), but SMBIOS and the "
        "window's length";
    // Copies key by key to keep the reference order while replacing smbios in its place.
    for (auto it = ref_["firmware"].begin(); it != ref_["firmware"].end(); ++it) {
      if (it.key() == "smbios") {
        fw["smbios"] =
            smbios_ ? smbios_->firmware
                    : ordered_json{{"comment", "no SMBIOS table was read (captured.assumed)"},
                                   {"major", 3},
                                   {"minor", 3},
                                   {"records", ordered_json::array()}};
        continue;
      }
      fw[it.key()] = it.value();
    }
    // Only a window taken from MCFG changes the length. With an assumed window the reference value
    // stays, matching the reference base.
    if (window_ && fw.contains("pcd") && fw["pcd"].contains("values"))
      for (auto &v : fw["pcd"]["values"])
        if (v["token_space"] == kWindowTokenSpace && Number(v["token"]) == kWindowToken) {
          v["value"] = Hex(window_->length);
          v["comment"] = "PcieWindowLength: the window's buses from MCFG, 1 MiB each";
        }
    return fw;
  }

  ordered_json Hobs() {
    ordered_json hobs = ResourceDescriptorHobs(memmap_);
    if (smbios_)
      for (const auto &h : smbios_->hobs) hobs.push_back(h);
    bool kept = false;
    for (const auto &h : ref_["hobs"]) {
      // Reference HOBs without a GUID are dropped, since the resource descriptors come from the
      // captured memory map.
      if (!h.contains("guid")) continue;
      const std::string guid = h["guid"];
      // These are left out even when no SMBIOS table was read, so the scenario then has none of
      // them.
      if (std::find(std::begin(kSmbiosHobs), std::end(kSmbiosHobs), guid) != std::end(kSmbiosHobs))
        continue;
      hobs.push_back(h);
      kept = true;
    }
    if (kept)
      f_.Assume("hobs", "flag HOBs", "",
                "the HOBs of the earlier boot phase are gone by the time Linux runs; the "
                "reference board's flags are kept, its SMBIOS HOBs are not");
    return hobs;
  }

  CaptureSource &source_;
  const CaptureOptions &options_;
  Findings &f_;
  const ordered_json ref_;
  // Must be declared after ref_: members are initialized in order of declaration, and this one
  // refers into that tree.
  const ordered_json &refMachine_;
  CpuInfo cpu_;
  unsigned processors_ = 1;
  std::vector<MemmapRange> memmap_;
  std::optional<SmbiosCapture> smbios_;
  std::optional<Window> window_, gcdWindow_;
  std::string windowComment_, pmComment_;
  uint16_t base_ = 0, timer_ = 0;
  std::optional<PciFunctions> pci_;
  std::string product_;
};

}  // namespace

CaptureResult Capture(CaptureSource &source, const CaptureOptions &options) {
  CaptureResult result;
  // The builder writes straight into result.findings, so result must stay in place while it runs.
  CapturedScenario builder(source, options, result.findings);
  result.scenario = builder.Build();
  // Asked only after Build, when the files have been read.
  result.neededRoot = source.NeededRoot();
  if (result.scenario.size() > kInputFileLimit)
    throw CaptureError("the captured scenario",
                       std::to_string(result.scenario.size()) +
                           " bytes, more than the simulator reads from a scenario (" +
                           std::to_string(kInputFileLimit) + ")");
  // A trial load whose result is thrown away. A scenario the simulator would refuse fails here, as
  // a CaptureError with the loader's reason, instead of at its first use.
  try {
    (void)LoadScenarioJson(result.scenario);
  } catch (const ScenarioError &e) {
    throw CaptureError("the captured scenario",
                       std::string("the simulator refuses it: ") + e.what());
  }
  return result;
}

// Lists assumptions first, then remarks, then one line naming the files that needed root. An
// assumption reads "field: value: why (file)", without the brackets when no file is named.
std::vector<std::string> CaptureMessages(const CaptureResult &result) {
  std::vector<std::string> lines;
  for (const Assumption &a : result.findings.assumed)
    lines.push_back(a.field + ": " + a.value + ": " + a.why +
                    (a.file.empty() ? "" : " (" + a.file + ")"));
  for (const std::string &r : result.findings.remarks) lines.push_back(r);
  if (!result.neededRoot.empty()) {
    std::string files;
    for (const std::string &f : result.neededRoot) files += (files.empty() ? "" : ", ") + f;
    lines.push_back("not read without root: " + files);
  }
  return lines;
}

}  // namespace sim::capture
