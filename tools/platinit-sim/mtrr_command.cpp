// platinit-sim mtrr: plans a memory map with the driver's MTRR engine on a simulated
// processor, or runs the driver's Ready-to-Boot computation on captured registers, and shows
// the registers it produced.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/mtrr/attribute_programming.h"
#include "driver/mtrr/ready_to_boot.h"
#include "driver/mtrr/register_access.h"
#include "sim/machine/mtrr_model.h"
#include "sim/mtrr/oracle.h"
#include "sim/mtrr/ready_to_boot_platform.h"
#include "sim/mtrr/svg.h"
#include "sim/report/hex.h"
#include "sim/report/mtrr_report.h"
#include "sim/report/names.h"
#include "sim/scenario/numbers.h"
#include "tools/platinit-sim/command.h"

namespace {

using sim::report::Hex;

// Wrong user input: reported with its message and exit status 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Hexadecimal (0x…) or decimal with an optional K, M, G or T suffix (powers of 1024).
uint64_t ParseNumber(const std::string &text, const std::string &what) {
  uint64_t value = 0;
  const sim::NumberError error = sim::ParseSize(text, value);
  if (error != sim::NumberError::None)
    throw BadInput(what + " '" + text + "': " + sim::NumberErrorText(error));
  return value;
}

MemoryType ParseTypeName(const std::string &text, const std::string &what) {
  const auto type = sim::mtrr::ParseType(text);
  if (!type) throw BadInput(what + " '" + text + "': not a memory type (UC WC WT WP WB)");
  return *type;
}

// BASE:LENGTH:TYPE
TypedRange ParseRequest(const std::string &text) {
  const size_t a = text.find(':');
  const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos || text.find(':', b + 1) != std::string::npos)
    throw BadInput("request '" + text + "': expected BASE:LENGTH:TYPE");
  TypedRange r;
  r.Base = ParseNumber(text.substr(0, a), "base of request '" + text + "'");
  r.Length = ParseNumber(text.substr(a + 1, b - a - 1), "length of request '" + text + "'");
  r.Type = ParseTypeName(text.substr(b + 1), "type of request '" + text + "'");
  return r;
}

// What a run produced: the registers before and after, and how the driver answered.
struct Outcome {
  EFI_STATUS Status = EFI_SUCCESS;
  unsigned Width = 36;
  unsigned Vcnt = 10;
  MtrrSettings Before = {};
  MtrrSettings After = {};
  uint64_t ScratchNeeded = 0;  // with EFI_BUFFER_TOO_SMALL
  std::vector<std::string> Faults;
};

sim::MtrrProcessorSpec ProcessorSpec(unsigned width, unsigned vcnt) {
  sim::MtrrProcessorSpec spec;
  spec.PhysicalAddressBits = width;
  spec.VariableCount = vcnt;
  return spec;
}

Outcome Plan(unsigned width, unsigned vcnt, MemoryType defaultType, uint64_t scratchSize,
             const std::vector<TypedRange> &requests) {
  sim::Machine machine(1);
  const auto checker = sim::ConfigureMtrrProcessor(machine.Bsp(), ProcessorSpec(width, vcnt));
  sim::ProcessorBinding binding(machine.Bsp());
  Outcome out;
  out.Width = width;
  out.Vcnt = vcnt;
  out.Before.DefaultType = defaultType;
  out.After = out.Before;
  std::vector<uint8_t> scratch(scratchSize);
  uint64_t size = scratchSize;
  out.Status = ApplyMemoryTypeRequests(&out.After, scratch.data(), &size, requests.data(),
                                       uint32_t(requests.size()));
  if (out.Status == EFI_BUFFER_TOO_SMALL) out.ScratchNeeded = size;
  out.Faults = machine.Faults();
  return out;
}

// --ready-to-boot FILE (docs/mtrr.md describes the format).
using CapturedPlatform = sim::mtrr::ReadyToBootScenario;

uint64_t JsonNumber(const nlohmann::json &value, const std::string &what) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return uint64_t(value.get<int64_t>());
  if (value.is_string()) return ParseNumber(value.get<std::string>(), what);
  throw BadInput(what + ": expected a non-negative number or a string such as \"0x1000\"");
}

CapturedPlatform LoadCapturedPlatform(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw BadInput("cannot read '" + path + "'");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error &e) {
    throw BadInput(path + ": not JSON: " + e.what());
  }
  if (!doc.is_object()) throw BadInput(path + ": expected a JSON object");
  static const char *kKeys[] = {
      "address_width",     "vcnt",           "def_type", "fixed", "variable", "upper_memory_limit",
      "graphics_aperture", "aperture_config"};
  for (const auto &[key, value] : doc.items()) {
    bool known = false;
    for (const char *k : kKeys) known = known || key == k;
    if (!known) throw BadInput(path + ": unknown field '" + key + "'");
  }
  CapturedPlatform p;
  p.AddressWidth = 36;
  if (doc.contains("address_width"))
    p.AddressWidth = unsigned(JsonNumber(doc["address_width"], "address_width"));
  if (doc.contains("vcnt")) p.Vcnt = unsigned(JsonNumber(doc["vcnt"], "vcnt"));
  if (p.AddressWidth < 32 || p.AddressWidth > 52)
    throw BadInput(path + ": address_width must be 32..52");
  if (p.Vcnt > kMtrrMaxVariablePairs) throw BadInput(path + ": vcnt must be 0..32");
  if (!doc.contains("def_type")) throw BadInput(path + ": def_type is missing");
  p.DefType = JsonNumber(doc["def_type"], "def_type");
  if (doc.contains("fixed")) {
    const auto &fixed = doc["fixed"];
    if (!fixed.is_array() || fixed.size() != 11)
      throw BadInput(path + ": fixed must list the eleven fixed registers in order");
    for (size_t k = 0; k < 11; ++k)
      p.Fixed[k] = JsonNumber(fixed[k], "fixed[" + std::to_string(k) + "]");
  }
  if (doc.contains("variable")) {
    const auto &variable = doc["variable"];
    if (!variable.is_array()) throw BadInput(path + ": variable must be an array of pairs");
    if (variable.size() > p.Vcnt)
      throw BadInput(path + ": " + std::to_string(variable.size()) + " variable pairs for vcnt " +
                     std::to_string(p.Vcnt));
    for (size_t i = 0; i < variable.size(); ++i) {
      const std::string where = "variable[" + std::to_string(i) + "]";
      if (!variable[i].is_object() || !variable[i].contains("base") ||
          !variable[i].contains("mask"))
        throw BadInput(path + ": " + where + " needs \"base\" and \"mask\"");
      p.Variable.push_back({JsonNumber(variable[i]["base"], where + ".base"),
                            JsonNumber(variable[i]["mask"], where + ".mask")});
    }
  }
  if (doc.contains("upper_memory_limit"))
    p.UpperMemoryLimit = JsonNumber(doc["upper_memory_limit"], "upper_memory_limit");
  if (doc.contains("graphics_aperture") && !doc["graphics_aperture"].is_null())
    p.GraphicsAperture = JsonNumber(doc["graphics_aperture"], "graphics_aperture");
  p.MpServices = false;
  if (doc.contains("aperture_config")) {
    const auto &flag = doc["aperture_config"];
    if (flag.is_boolean())
      p.ApertureConfig = flag.get<bool>() ? 1 : 0;
    else
      p.ApertureConfig = uint8_t(JsonNumber(flag, "aperture_config"));
  }
  return p;
}

// The board the file describes, built by the simulator with the driver started on it as in
// a boot; then the Ready-to-Boot computation, called directly for its status.
Outcome ReadyToBoot(const CapturedPlatform &p) {
  std::unique_ptr<sim::mtrr::ReadyToBootPlatform> platform;
  try {
    platform = std::make_unique<sim::mtrr::ReadyToBootPlatform>(p);
  } catch (const std::invalid_argument &e) {
    throw BadInput(std::string("captured registers: ") + e.what());
  }
  Outcome out;
  out.Width = p.AddressWidth;
  out.Vcnt = p.Vcnt;
  CaptureMtrrSettings(&out.Before);
  out.Status = ComputeReadyToBootMtrrs(&out.After);
  if (EFI_ERROR(out.Status)) out.After = out.Before;
  out.Faults = platform->Board().Faults();
  return out;
}

unsigned UsedPairs(const Outcome &o) {
  unsigned used = 0;
  for (unsigned i = 0; i < o.Vcnt && i < kMtrrMaxVariablePairs; ++i)
    used += (o.After.Variable[i].Mask & kMtrrPhysMaskValid) != 0;
  return used;
}

sim::mtrr::RegisterImage Image(const MtrrSettings &s, unsigned width, unsigned vcnt) {
  sim::mtrr::RegisterImage image;
  image.AddressWidth = width;
  image.DefType = s.DefaultType;
  for (unsigned k = 0; k < 11; ++k) image.Fixed[k] = s.Fixed[k];
  for (unsigned i = 0; i < vcnt; ++i)
    image.Variable.push_back({s.Variable[i].Base, s.Variable[i].Mask});
  return image;
}

std::vector<sim::mtrr::Range> MapOf(const MtrrSettings &s, unsigned width, unsigned vcnt) {
  return sim::mtrr::EffectiveMap(Image(s, width, vcnt));
}

// Fields in the documented order.
nlohmann::ordered_json ToJson(const Outcome &o) {
  nlohmann::ordered_json variable = nlohmann::ordered_json::array();
  for (unsigned i = 0; i < o.Vcnt; ++i) {
    const MtrrVariablePair &p = o.After.Variable[i];
    if (p.Mask & kMtrrPhysMaskValid)
      variable.push_back({{"slot", i}, {"base", Hex(p.Base)}, {"mask", Hex(p.Mask)}});
  }
  nlohmann::ordered_json fixed = nlohmann::ordered_json::array();
  for (uint64_t v : o.After.Fixed) fixed.push_back(Hex(v));
  nlohmann::ordered_json out = {{"status", sim::report::StatusName(o.Status)},
                                {"variable", variable},
                                {"fixed", fixed},
                                {"def_type", Hex(o.After.DefaultType)},
                                {"used", UsedPairs(o)}};
  if (o.Status == EFI_BUFFER_TOO_SMALL) out["scratch_needed"] = o.ScratchNeeded;
  if (!o.Faults.empty()) out["faults"] = o.Faults;
  return out;
}

std::string Text(const Outcome &o) {
  std::ostringstream s;
  s << "status: " << sim::report::StatusName(o.Status) << "\n";
  if (o.Status == EFI_BUFFER_TOO_SMALL)
    s << "scratch needed: " << o.ScratchNeeded << " bytes (--scratch)\n";
  s << "variable registers (slot order, " << o.Vcnt << " pairs):\n";
  for (unsigned i = 0; i < o.Vcnt; ++i) {
    const MtrrVariablePair &p = o.After.Variable[i];
    if (!(p.Mask & kMtrrPhysMaskValid)) continue;
    char line[64];
    std::snprintf(line, sizeof line, "  slot %-2u base %-14s mask %-14s ", i, Hex(p.Base).c_str(),
                  Hex(p.Mask).c_str());
    s << line << sim::mtrr::DescribePair({p.Base, p.Mask}, o.Width) << "\n";
  }
  s << "fixed registers changed:";
  bool any = false;
  for (unsigned k = 0; k < 11; ++k) {
    if (o.After.Fixed[k] == o.Before.Fixed[k]) continue;
    s << "\n  " << sim::kMtrrFixedRegisters[k].Name << ": " << Hex(o.Before.Fixed[k], 16) << " -> "
      << Hex(o.After.Fixed[k], 16);
    any = true;
  }
  s << (any ? "\n" : " none\n");
  s << "IA32_MTRR_DEF_TYPE: " << sim::report::MtrrDefTypeText(o.After.DefaultType) << "\n";
  s << "variable registers used: " << UsedPairs(o) << "\n";
  s << "effective memory map:\n";
  for (const auto &r : MapOf(o.After, o.Width, o.Vcnt))
    s << "  [" << Hex(r.Base) << ", " << Hex(r.Base + r.Length) << ") "
      << sim::mtrr::TypeName(r.Type) << " " << sim::mtrr::SizeText(r.Length) << "\n";
  for (const auto &f : o.Faults) s << "fault: " << f << "\n";
  return s.str();
}

sim::mtrr::MapPanel Panel(const std::string &title, const MtrrSettings &registers,
                          const MtrrSettings &mapFrom, const Outcome &o) {
  sim::mtrr::MapPanel panel{title, MapOf(mapFrom, o.Width, o.Vcnt), {}};
  panel.Note = "IA32_MTRR_DEF_TYPE " + sim::report::MtrrDefTypeText(registers.DefaultType);
  for (unsigned i = 0; i < o.Vcnt; ++i) {
    if (!(registers.Variable[i].Mask & kMtrrPhysMaskValid)) continue;
    panel.Registers.push_back({registers.Variable[i].Base, registers.Variable[i].Mask});
    panel.Slots.push_back(i);
  }
  return panel;
}

void WriteSvg(const Outcome &o, const std::string &path, bool beforeAsRead) {
  MtrrSettings before = o.Before;
  // The planner reads the registers as if the MTRRs were on; show the map it started from.
  if (beforeAsRead) before.DefaultType |= kMtrrDefTypeE | kMtrrDefTypeFe;
  const std::vector<sim::mtrr::MapPanel> panels = {
      Panel("before", o.Before, before, o),
      Panel("after (" + sim::report::StatusName(o.Status) + ")", o.After, o.After, o)};
  std::ofstream out(path);
  if (!out) throw BadInput("cannot write '" + path + "'");
  out << sim::mtrr::RenderMemoryMapSvg(panels, o.Width);
}

int RunMtrrCommand(int argc, char **argv) {
  CLI::App app{
      "Plans a memory map with the driver's MTRR engine: applies every REQUEST "
      "(BASE:LENGTH:TYPE; numbers in hexadecimal 0x... or decimal with an optional K, M, G or T "
      "suffix; TYPE one of UC WC WT WP WB) in one call to a settings value with no variable "
      "register in use, and prints the registers. With --ready-to-boot, runs the Ready-to-Boot "
      "computation on the registers and platform a JSON file describes (docs/mtrr.md).",
      "platinit-sim mtrr"};
  unsigned width = 36, vcnt = 10;
  std::string defaultType = "UC", svgPath, readyToBootPath;
  std::vector<std::string> requestTexts;
  bool asJson = false;
  uint64_t scratchSize = kMtrrScratchSize;
  app.add_option("--width", width, "physical address width in bits (32..52, default 36)")
      ->check(CLI::Range(32u, 52u));
  app.add_option("--vcnt", vcnt, "number of variable register pairs (0..32, default 10)")
      ->check(CLI::Range(0u, 32u));
  app.add_option("--default", defaultType, "default memory type (UC unless told)");
  app.add_option("--scratch", scratchSize,
                 "bytes of scratch for the layout search (default 16384, the driver's own)");
  app.add_flag("--json", asJson, "print the result as JSON");
  app.add_option("--svg", svgPath, "write a picture of the memory map before and after");
  app.add_option("--ready-to-boot", readyToBootPath,
                 "run the Ready-to-Boot computation on the platform in FILE");
  app.add_option("REQUEST", requestTexts, "BASE:LENGTH:TYPE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e);
    return code == 0 ? tool::kExitOk : tool::kExitBadInput;
  }
  try {
    Outcome outcome;
    if (!readyToBootPath.empty()) {
      if (!requestTexts.empty()) throw BadInput("--ready-to-boot takes no REQUEST");
      outcome = ReadyToBoot(LoadCapturedPlatform(readyToBootPath));
    } else {
      if (requestTexts.empty()) throw BadInput("no REQUEST given (BASE:LENGTH:TYPE)");
      const MemoryType def = ParseTypeName(defaultType, "--default");
      std::vector<TypedRange> requests;
      for (const auto &t : requestTexts) requests.push_back(ParseRequest(t));
      outcome = Plan(width, vcnt, def, scratchSize, requests);
    }
    if (!svgPath.empty()) WriteSvg(outcome, svgPath, readyToBootPath.empty());
    if (asJson)
      std::cout << ToJson(outcome).dump(2) << "\n";
    else
      std::cout << Text(outcome);
    return EFI_ERROR(outcome.Status) || !outcome.Faults.empty() ? tool::kExitFailure
                                                                : tool::kExitOk;
  } catch (const BadInput &e) {
    std::fprintf(stderr, "platinit-sim mtrr: %s\n", e.what());
    return tool::kExitBadInput;
  }
}

const tool::CommandRegistration kMtrrCommand{
    {"mtrr", "plan MTRRs for a memory map, or run the Ready-to-Boot computation", RunMtrrCommand}};

}  // namespace
