// platinit-sim mtrr: plans a memory map with the driver's MTRR engine on a simulated
// processor, or runs the driver's Ready-to-Boot computation on captured registers, and shows
// the registers it produced.
#include <CLI/CLI.hpp>
#include <cstdio>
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
#include "sim/scenario/strict_json.h"
#include "tools/platinit-sim/command.h"
#include "tools/platinit-sim/io.h"
#include "tools/platinit-sim/mtrr_explain.h"

namespace {

using sim::report::Hex;
using tool::mtrr::PlanInput;

// Wrong user input: reported with its message and exit status 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Hexadecimal (0x…) or decimal with an optional K, M, G or T suffix (powers of 1024).
uint64_t ParseNumber(const std::string &text, const std::string &what) {
  uint64_t value = 0;
  // A failure is passed on as BadInput with the kind of error spelled out. The caller supplies the
  // words in front, so a bad length inside a request names both the length and the whole request.
  const sim::NumberError error = sim::ParseSize(text, value);
  if (error != sim::NumberError::None)
    throw BadInput(what + " '" + text + "': " + sim::NumberErrorText(error));
  return value;
}

// A command-line number that must lie in [low, high]; the message names the option, the
// range and its unit whatever is wrong with the text.
uint64_t ParseBounded(const std::string &text, const std::string &option, uint64_t low,
                      uint64_t high, const std::string &unit) {
  uint64_t value = 0;
  // The parse is tested first, so the range comparison sees a value only when the text was a
  // number. Both ends are accepted: for --width with 32 to 52, "32" and "52" pass and "53" gets
  // the same message as "abc".
  if (sim::ParseSize(text, value) != sim::NumberError::None || value < low || value > high)
    throw BadInput(option + ": must be " + std::to_string(low) + " to " + std::to_string(high) +
                   " " + unit + ", not '" + text + "'");
  return value;
}

// Serves both the last part of a REQUEST and --default, so the two accept the same names; `what`
// tells the user which of them was wrong.
MemoryType ParseTypeName(const std::string &text, const std::string &what) {
  const auto type = sim::mtrr::ParseType(text);
  if (!type) throw BadInput(what + " '" + text + "': not a memory type (UC WC WT WP WB)");
  return *type;
}

// BASE:LENGTH:TYPE
TypedRange ParseRequest(const std::string &text) {
  const size_t a = text.find(':');
  // Without a first colon b becomes npos as well, so the single test on b below covers both
  // missing separators.
  const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  // Exactly two colons are allowed. In "0x0:4G:WB" a is 3 and b is 6, which gives "0x0", the two
  // characters "4G" starting at 4, and "WB"; a third colon is refused here instead of ending up in
  // the type name.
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
  // The driver's answer. An error here is still a result to print, unlike BadInput, which ends the
  // command before anything is reported.
  EFI_STATUS Status = EFI_SUCCESS;
  unsigned Width = 36;
  unsigned Vcnt = 10;
  // The baseline for the "fixed registers changed" list and for the "before" picture.
  MtrrSettings Before = {};
  // For a plan this is the value the engine worked on in place; for a Ready-to-Boot run that
  // failed it is a copy of Before.
  MtrrSettings After = {};
  uint64_t ScratchNeeded = 0;  // with EFI_BUFFER_TOO_SMALL
  // What the simulated machine recorded during the run. One entry is enough to make the exit
  // status a failure, even when Status is a success.
  std::vector<std::string> Faults;
  tool::mtrr::Explanation Why;  // with an error status
};

sim::MtrrProcessorSpec ProcessorSpec(unsigned width, unsigned vcnt) {
  sim::MtrrProcessorSpec spec;
  spec.PhysicalAddressBits = width;
  spec.VariableCount = vcnt;
  return spec;
}

// Runs the engine once on a machine built for this call. Nothing carries over between calls, which
// lets the explanation step in Execute call it again with changed input and compare the answers.
Outcome Plan(const PlanInput &in) {
  sim::Machine machine(1);
  // The result is kept in a named local so that it lives through the engine call and the reading
  // of the faults, until Plan returns.
  const auto checker = sim::ConfigureMtrrProcessor(machine.Bsp(), ProcessorSpec(in.Width, in.Vcnt));
  // Declared after the machine, so it is destroyed before the processor it refers to.
  sim::ProcessorBinding binding(machine.Bsp());
  Outcome out;
  out.Width = in.Width;
  out.Vcnt = in.Vcnt;
  // The starting state has a default type and nothing else: fixed registers and variable pairs
  // stay zero, so every pair is free.
  out.Before.DefaultType = in.DefaultType;
  // The engine updates the settings it is given, so it gets this copy and Before stays as the
  // state to compare with.
  out.After = out.Before;
  std::vector<TypedRange> requests;
  // Each input request also carries the text the user typed; the engine takes the bare ranges.
  for (const auto &r : in.Requests) requests.push_back(r.Range);
  std::vector<uint8_t> scratch(in.Scratch);
  // Goes in as the bytes available and comes back as the bytes needed when the buffer was too
  // small. It must therefore be a separate variable, as `in` is const and has to keep the size
  // that was asked for.
  uint64_t size = in.Scratch;
  out.Status = ApplyMemoryTypeRequests(&out.After, scratch.data(), &size, requests.data(),
                                       uint32_t(requests.size()));
  // Copied for this status alone, the one case in which the reports print the field.
  if (out.Status == EFI_BUFFER_TOO_SMALL) out.ScratchNeeded = size;
  out.Faults = machine.Faults();
  return out;
}

// --ready-to-boot FILE (docs/mtrr.md describes the format).
using CapturedPlatform = sim::mtrr::ReadyToBootScenario;

// Accepts an unsigned number, a signed one that is not negative, or a string in the command line's
// notation, so "4G" means 4294967296. A value such as -1 or 1.5, a boolean or null falls through
// to the error.
uint64_t JsonNumber(const nlohmann::json &value, const std::string &what) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return uint64_t(value.get<int64_t>());
  if (value.is_string()) return ParseNumber(value.get<std::string>(), what);
  throw BadInput(what + ": expected a non-negative number below 2^64 or a string such as " +
                 "\"0x1000\"");
}

// A field that must lie in [low, high], checked before it is narrowed.
unsigned JsonBounded(const nlohmann::json &value, const std::string &what, unsigned low,
                     unsigned high) {
  // The comparison is made on all 64 bits. An address_width of 4294967332 (2^32 + 36) is refused
  // here, whereas narrowing it first would have turned it into an acceptable 36.
  const uint64_t v = JsonNumber(value, what);
  if (v < low || v > high)
    throw BadInput(what + ": must be " + std::to_string(low) + " to " + std::to_string(high) +
                   ", not " + std::to_string(v));
  return unsigned(v);
}

// Files nest two levels (the object, its arrays of pairs); deeper is not a captured platform.
constexpr int kMaxJsonDepth = 8;

// Turns the parser's own exception into BadInput, so that LoadCapturedPlatform can put the file's
// name in front of syntax errors in the same way as for wrong fields.
nlohmann::json ParseStrictJson(const std::string &text) {
  try {
    return sim::ParseStrictJson(text, kMaxJsonDepth);
  } catch (const sim::JsonTextError &e) {
    throw BadInput(e.what());
  }
}

// Checks the shape of the document while filling in the platform. def_type is the one required
// field; another field left out keeps its default. Errors name the field but not the file, which
// the caller adds.
CapturedPlatform ParseCapturedPlatform(const nlohmann::json &doc) {
  if (!doc.is_object()) throw BadInput("expected a JSON object");
  static const char *kKeys[] = {
      "address_width",     "vcnt",           "def_type", "fixed", "variable", "upper_memory_limit",
      "graphics_aperture", "aperture_config"};
  // Unknown names are refused before a value is read, so a misspelt optional field is reported
  // instead of silently leaving its default in place.
  for (const auto &[key, value] : doc.items()) {
    bool known = false;
    for (const char *k : kKeys) known = known || key == k;
    if (!known) throw BadInput("unknown field '" + key + "'");
  }
  CapturedPlatform p;
  // The same default as --width has for a plan.
  p.AddressWidth = 36;
  // doc is const, and operator[] on a const JSON object requires the key to exist, so each lookup
  // has to stay behind a contains test.
  if (doc.contains("address_width"))
    p.AddressWidth = JsonBounded(doc["address_width"], "address_width", 32, 52);
  // Has to come before the variable pairs, whose number is checked against it.
  if (doc.contains("vcnt")) p.Vcnt = JsonBounded(doc["vcnt"], "vcnt", 0, kMtrrMaxVariablePairs);
  if (!doc.contains("def_type")) throw BadInput("def_type is missing");
  p.DefType = JsonNumber(doc["def_type"], "def_type");
  if (doc.contains("fixed")) {
    const auto &fixed = doc["fixed"];
    // A partial list is refused because an entry's position alone tells which register it belongs
    // to.
    if (!fixed.is_array() || fixed.size() != 11)
      throw BadInput("fixed must list the eleven fixed registers in order");
    for (size_t k = 0; k < 11; ++k)
      p.Fixed[k] = JsonNumber(fixed[k], "fixed[" + std::to_string(k) + "]");
  }
  if (doc.contains("variable")) {
    const auto &variable = doc["variable"];
    if (!variable.is_array()) throw BadInput("variable must be an array of pairs");
    // Fewer pairs than vcnt are fine. Three pairs with a vcnt of 2 give "3 variable pairs for vcnt
    // 2".
    if (variable.size() > p.Vcnt)
      throw BadInput(std::to_string(variable.size()) + " variable pairs for vcnt " +
                     std::to_string(p.Vcnt));
    for (size_t i = 0; i < variable.size(); ++i) {
      const std::string where = "variable[" + std::to_string(i) + "]";
      // The object test comes first, and both names are confirmed before the const lookups below.
      if (!variable[i].is_object() || !variable[i].contains("base") ||
          !variable[i].contains("mask"))
        throw BadInput(where + " needs \"base\" and \"mask\"");
      p.Variable.push_back({JsonNumber(variable[i]["base"], where + ".base"),
                            JsonNumber(variable[i]["mask"], where + ".mask")});
    }
  }
  if (doc.contains("upper_memory_limit"))
    p.UpperMemoryLimit = JsonNumber(doc["upper_memory_limit"], "upper_memory_limit");
  // Here null means the same as leaving the field out. The other fields have no such case: a null
  // upper_memory_limit is refused by JsonNumber.
  if (doc.contains("graphics_aperture") && !doc["graphics_aperture"].is_null())
    p.GraphicsAperture = JsonNumber(doc["graphics_aperture"], "graphics_aperture");
  // No field of the file controls this, so it is the same for every captured platform.
  p.MpServices = false;
  if (doc.contains("aperture_config")) {
    const auto &flag = doc["aperture_config"];
    // The flag may be written as true or false, stored as 1 or 0, or as the raw byte; the 0 to 255
    // check makes the cast to uint8_t lossless.
    if (flag.is_boolean())
      p.ApertureConfig = flag.get<bool>() ? 1 : 0;
    else
      p.ApertureConfig = uint8_t(JsonBounded(flag, "aperture_config", 0, 255));
  }
  return p;
}

// Every message about the file starts with the option and the file's name.
CapturedPlatform LoadCapturedPlatform(const std::string &path) {
  const std::string what = "--ready-to-boot " + path + ": ";
  std::string text, why;
  // Thrown outside the try block below, so the prefix is not added twice.
  if (!tool::ReadInputFile(path, tool::kInputFileLimit, text, why)) throw BadInput(what + why);
  try {
    return ParseCapturedPlatform(ParseStrictJson(text));
  } catch (const BadInput &e) {
    throw BadInput(what + e.what());
  }
}

// The board the file describes, built by the simulator with the driver started on it as in
// a boot; then the Ready-to-Boot computation, called directly for its status.
Outcome ReadyToBoot(const CapturedPlatform &p) {
  // Declared outside the try block because the board must outlive it: the capture, the computation
  // and the reading of the faults all come later.
  std::unique_ptr<sim::mtrr::ReadyToBootPlatform> platform;
  try {
    platform = std::make_unique<sim::mtrr::ReadyToBootPlatform>(p);
  } catch (const std::invalid_argument &e) {
    // A platform the simulator refuses to build is the file's fault, so it becomes bad input and
    // not the internal error that main reports for other exceptions.
    throw BadInput(std::string("captured registers: ") + e.what());
  }
  Outcome out;
  out.Width = p.AddressWidth;
  out.Vcnt = p.Vcnt;
  // Taken before the computation, so that Before holds the registers as the platform started with
  // them.
  CaptureMtrrSettings(&out.Before);
  out.Status = ComputeReadyToBootMtrrs(&out.After);
  // After an error the content of After is not used; the copy makes the reports and the picture
  // show unchanged registers.
  if (EFI_ERROR(out.Status)) out.After = out.Before;
  out.Faults = platform->Board().Faults();
  return out;
}

// Counts the pairs whose mask has the valid bit set. The second bound keeps the index inside the
// register array whatever Vcnt says.
unsigned UsedPairs(const Outcome &o) {
  unsigned used = 0;
  for (unsigned i = 0; i < o.Vcnt && i < kMtrrMaxVariablePairs; ++i)
    used += (o.After.Variable[i].Mask & kMtrrPhysMaskValid) != 0;
  return used;
}

// Copies the first vcnt pairs, including those not valid, so that an index in the image equals the
// slot number. vcnt must not exceed kMtrrMaxVariablePairs; both the command line and the file are
// checked for that.
sim::mtrr::RegisterImage Image(const MtrrSettings &s, unsigned width, unsigned vcnt) {
  sim::mtrr::RegisterImage image;
  image.AddressWidth = width;
  image.DefType = s.DefaultType;
  for (unsigned k = 0; k < 11; ++k) image.Fixed[k] = s.Fixed[k];
  for (unsigned i = 0; i < vcnt; ++i)
    image.Variable.push_back({s.Variable[i].Base, s.Variable[i].Mask});
  return image;
}

// Captured masks with holes can cut the map into millions of ranges; past this many the map
// is neither listed nor drawn.
constexpr size_t kMapRangeLimit = sim::mtrr::kMaxDrawnRanges;

// Returns no value when the map would pass kMapRangeLimit. Text then prints a line saying so, and
// the rest of the report is unaffected.
std::optional<std::vector<sim::mtrr::Range>> MapOf(const MtrrSettings &s, unsigned width,
                                                   unsigned vcnt) {
  try {
    return sim::mtrr::EffectiveMap(Image(s, width, vcnt), kMapRangeLimit);
  } catch (const std::length_error &) {
    return std::nullopt;
  }
}

// Fields in the documented order.
nlohmann::ordered_json ToJson(const Outcome &o) {
  // Created as an array explicitly: a default-constructed value would be printed as null, not as
  // [], when no pair is in use.
  nlohmann::ordered_json variable = nlohmann::ordered_json::array();
  for (unsigned i = 0; i < o.Vcnt; ++i) {
    const MtrrVariablePair &p = o.After.Variable[i];
    // Pairs not in use are left out, so the position in the list is not the slot number and each
    // entry has to state its slot.
    if (p.Mask & kMtrrPhysMaskValid)
      variable.push_back({{"slot", i}, {"base", Hex(p.Base)}, {"mask", Hex(p.Mask)}});
  }
  nlohmann::ordered_json fixed = nlohmann::ordered_json::array();
  // All the fixed registers are listed, changed or not, whereas the text form shows differences
  // only.
  for (uint64_t v : o.After.Fixed) fixed.push_back(Hex(v));
  nlohmann::ordered_json out = {{"status", sim::report::StatusName(o.Status)},
                                {"variable", variable},
                                {"fixed", fixed},
                                {"def_type", Hex(o.After.DefaultType)},
                                {"used", UsedPairs(o)}};
  // This key and the ones below appear only when they have something to say, so a reader of the
  // JSON must treat them as optional.
  if (o.Status == EFI_BUFFER_TOO_SMALL) out["scratch_needed"] = o.ScratchNeeded;
  if (!o.Why.Reason.empty()) out["reason"] = o.Why.Reason;
  if (!o.Why.Retry.empty()) out["retry"] = o.Why.Retry;
  if (!o.Faults.empty()) out["faults"] = o.Faults;
  return out;
}

// Builds the whole report in memory and writes nothing itself; Execute prints it in one piece.
std::string Text(const Outcome &o) {
  std::ostringstream s;
  s << "status: " << sim::report::StatusName(o.Status) << "\n";
  if (o.Status == EFI_BUFFER_TOO_SMALL)
    s << "scratch needed: " << o.ScratchNeeded << " bytes (--scratch)\n";
  if (!o.Why.Reason.empty()) s << "reason: " << o.Why.Reason << "\n";
  if (!o.Why.Retry.empty()) s << "retry with: " << o.Why.Retry << "\n";
  s << "variable registers (slot order, " << o.Vcnt << " pairs):\n";
  for (unsigned i = 0; i < o.Vcnt; ++i) {
    const MtrrVariablePair &p = o.After.Variable[i];
    if (!(p.Mask & kMtrrPhysMaskValid)) continue;
    // Even with base and mask at 18 characters each ("0x" and sixteen digits) the line takes 58
    // characters, so it fits. The description of the pair has no such bound and is appended
    // through the stream.
    char line[64];
    std::snprintf(line, sizeof line, "  slot %-2u base %-14s mask %-14s ", i, Hex(p.Base).c_str(),
                  Hex(p.Mask).c_str());
    s << line << sim::mtrr::DescribePair({p.Base, p.Mask}, o.Width) << "\n";
  }
  s << "fixed registers changed:";
  // Remembers whether the loop printed a register, which decides between ending the last line and
  // writing "none" after the heading.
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
  const auto map = MapOf(o.After, o.Width, o.Vcnt);
  if (!map) s << "effective memory map: more than " << kMapRangeLimit << " ranges, not listed\n";
  if (map) s << "effective memory map:\n";
  // Without a map the loop runs over an empty vector. The intervals are half-open: the second
  // address is the first one past the range.
  for (const auto &r : map ? *map : std::vector<sim::mtrr::Range>{})
    s << "  [" << Hex(r.Base) << ", " << Hex(r.Base + r.Length) << ") "
      << sim::mtrr::TypeName(r.Type) << " " << sim::mtrr::SizeText(r.Length) << "\n";
  for (const auto &f : o.Faults) s << "fault: " << f << "\n";
  return s.str();
}

// Takes two register sets because they can differ: the note and the register list come from
// `registers`, the drawn map from `mapFrom`. For "before" in a plan, the map has the enable bits
// set while the note still shows the real default type register.
sim::mtrr::MapPanel Panel(const std::string &title, const MtrrSettings &registers,
                          const MtrrSettings &mapFrom, const Outcome &o) {
  sim::mtrr::MapPanel panel{
      title, sim::mtrr::DrawableMap(Image(mapFrom, o.Width, o.Vcnt), title), {}};
  panel.Note = "IA32_MTRR_DEF_TYPE " + sim::report::MtrrDefTypeText(registers.DefaultType);
  for (unsigned i = 0; i < o.Vcnt; ++i) {
    if (!(registers.Variable[i].Mask & kMtrrPhysMaskValid)) continue;
    // Registers and Slots grow together, so entry n of one belongs to entry n of the other even
    // when unused slots were skipped.
    panel.Registers.push_back({registers.Variable[i].Base, registers.Variable[i].Mask});
    panel.Slots.push_back(i);
  }
  return panel;
}

// Draws the state before and after into one file. beforeAsRead is set for a plan and clear for
// captured registers, whose own enable bits decide the map. A map too fragmented to draw or a
// failed write is reported as bad input naming the file.
void WriteLayoutSvg(const Outcome &o, const std::string &path, bool beforeAsRead) {
  // A copy, so that setting the enable bits does not alter the outcome that is printed afterwards.
  MtrrSettings before = o.Before;
  // The planner reads the registers as if the MTRRs were on; show the map it started from.
  if (beforeAsRead) before.DefaultType |= kMtrrDefTypeE | kMtrrDefTypeFe;
  std::vector<sim::mtrr::MapPanel> panels;
  try {
    panels = {Panel("before", o.Before, before, o),
              Panel("after (" + sim::report::StatusName(o.Status) + ")", o.After, o.After, o)};
  } catch (const sim::mtrr::MapTooFragmented &e) {
    throw BadInput("--svg " + path + ": " + e.what());
  }
  std::string why;
  if (!tool::WriteOutputFile(path, sim::mtrr::RenderMemoryMapSvg(panels, o.Width), why))
    throw BadInput("--svg " + path + ": " + why);
}

// The command line as given; numbers stay text until they are checked.
struct Options {
  // The defaults are text too, so they go through the same parsing and range checks as what the
  // user types.
  std::string Width = "36", Vcnt = "10", Scratch = std::to_string(kMtrrScratchSize);
  std::string DefaultType = "UC", SvgPath, ReadyToBootPath;
  std::vector<std::string> Requests;
  bool AsJson = false;
};

// The scratch buffer is allocated as asked: a stated cap keeps that bounded.
constexpr uint64_t kMaxScratch = 16u << 20;

// Planning options the Ready-to-Boot computation has no use for, and where it takes them from.
constexpr struct {
  const char *Option, *Instead;
} kPlanningOnly[] = {
    {"--width", "the file gives the width (address_width)"},
    {"--vcnt", "the file gives the pairs (vcnt)"},
    {"--default", "the file gives IA32_MTRR_DEF_TYPE (def_type)"},
    {"--scratch", "the computation brings the driver's own 16 KiB"},
};

// Validates the options, runs one of the two modes, then writes the picture and the report. Wrong
// input leaves as BadInput; the returned status reflects the driver's answer alone.
int Execute(const CLI::App &app, const Options &opt) {
  // count tells an option given with an empty value from one not given, which the string itself
  // cannot.
  if (app.count("--svg") != 0 && opt.SvgPath.empty()) throw BadInput("--svg: needs a file name");
  const bool readyToBoot = app.count("--ready-to-boot") != 0;
  Outcome outcome;
  if (readyToBoot) {
    if (opt.ReadyToBootPath.empty()) throw BadInput("--ready-to-boot: needs a file name");
    // Checked before the run, since writing the picture would otherwise replace the captured file
    // the user named as input.
    if (!opt.SvgPath.empty() && tool::SameFile(opt.SvgPath, opt.ReadyToBootPath))
      throw BadInput("--svg " + opt.SvgPath +
                     ": the same file as --ready-to-boot; each output needs a file of its own");
    if (!opt.Requests.empty()) throw BadInput("--ready-to-boot takes no REQUEST");
    // Looks at whether the option was given, not at its value, so --vcnt 10 is refused here
    // although 10 is the default.
    for (const auto &o : kPlanningOnly)
      if (app.count(o.Option) != 0)
        throw BadInput(std::string(o.Option) + ": not used with --ready-to-boot; " + o.Instead);
    const CapturedPlatform platform = LoadCapturedPlatform(opt.ReadyToBootPath);
    // LoadCapturedPlatform has already prefixed its own errors, so it stays outside; this block
    // adds the file's name to the errors of ReadyToBoot.
    try {
      outcome = ReadyToBoot(platform);
    } catch (const BadInput &e) {
      throw BadInput("--ready-to-boot " + opt.ReadyToBootPath + ": " + e.what());
    }
    // Added after the run because it depends on the status. The callback reruns the computation on
    // a board the explanation supplies, each time on a new platform, and hands back just the
    // status and default type.
    outcome.Why =
        tool::mtrr::ExplainReadyToBoot(platform, outcome.Status, [](const CapturedPlatform &board) {
          const Outcome o = ReadyToBoot(board);
          return tool::mtrr::RunResult{o.Status, o.After.DefaultType};
        });
  } else {
    if (opt.Requests.empty()) throw BadInput("no REQUEST given (BASE:LENGTH:TYPE)");
    PlanInput in;
    in.Width = unsigned(ParseBounded(opt.Width, "--width", 32, 52, "bits"));
    in.Vcnt =
        unsigned(ParseBounded(opt.Vcnt, "--vcnt", 0, kMtrrMaxVariablePairs, "variable pairs"));
    in.Scratch = ParseBounded(opt.Scratch, "--scratch", 0, kMaxScratch, "bytes");
    in.DefaultType = ParseTypeName(opt.DefaultType, "--default");
    // The typed text is stored next to the parsed range. The first malformed request throws,
    // before the engine has run.
    for (const auto &t : opt.Requests) in.Requests.push_back({t, ParseRequest(t)});
    outcome = Plan(in);
    outcome.Why = tool::mtrr::ExplainPlan(in, outcome.Status, [](const PlanInput &changed) {
      const Outcome o = Plan(changed);
      return tool::mtrr::RunResult{o.Status, o.After.DefaultType};
    });
  }
  // Written before the report is printed, so a picture that cannot be made leaves standard output
  // without a result that looks complete.
  if (!opt.SvgPath.empty()) WriteLayoutSvg(outcome, opt.SvgPath, !readyToBoot);
  tool::Print(opt.AsJson ? ToJson(outcome).dump(2) + "\n" : Text(outcome));
  // The report is printed in either case. Recorded faults count as a failure even when the driver
  // returned success.
  return EFI_ERROR(outcome.Status) || !outcome.Faults.empty() ? tool::kExitFailure : tool::kExitOk;
}

// Declares the options, runs Execute and turns exceptions into messages and exit statuses.
// Exceptions other than the two caught here pass through to main, which reports an internal error.
int RunMtrrCommand(int argc, char **argv) {
  CLI::App app{
      "Plans a memory map with the driver's MTRR engine: applies every REQUEST "
      "(BASE:LENGTH:TYPE; numbers in hexadecimal 0x... or decimal with an optional K, M, G or T "
      "suffix; TYPE one of UC WC WT WP WB) in one call to a settings value with no variable "
      "register in use, and prints the registers. With --ready-to-boot, runs the Ready-to-Boot "
      "computation on the registers and platform a JSON file describes (docs/mtrr.md).",
      "platinit-sim mtrr"};
  // CLI11 keeps references to these fields and fills them during parse, so the object must stay in
  // place until parsing is done.
  Options opt;
  app.add_option("--width", opt.Width, "physical address width in bits (32..52, default 36)")
      ->type_name("BITS");
  app.add_option("--vcnt", opt.Vcnt, "number of variable register pairs (0..32, default 10)")
      ->type_name("PAIRS");
  app.add_option("--default", opt.DefaultType, "default memory type (UC unless told)")
      ->type_name("TYPE");
  app.add_option("--scratch", opt.Scratch,
                 "bytes of scratch for the layout search (0..16777216, default 16384, the "
                 "driver's own)")
      ->type_name("BYTES");
  app.add_flag("--json", opt.AsJson, "print the result as JSON");
  app.add_option("--svg", opt.SvgPath, "write a picture of the memory map before and after")
      ->type_name("FILE");
  app.add_option("--ready-to-boot", opt.ReadyToBootPath,
                 "run the Ready-to-Boot computation on the platform in FILE (JSON, a regular "
                 "file or a pipe, at most 1 MiB)")
      ->type_name("FILE");
  app.add_option("REQUEST", opt.Requests, "BASE:LENGTH:TYPE");
  int status = tool::kExitOk;
  try {
    app.parse(argc, argv);
    status = Execute(app, opt);
  } catch (const CLI::ParseError &e) {
    // Also reached for --help, which CLI11 signals with an exception derived from ParseError.
    status = tool::ParseFailure("mtrr", app, e);
  } catch (const BadInput &e) {
    tool::PrintError("mtrr", e.what());
    status = tool::kExitBadInput;
  }
  std::string why;
  // Flushed on every path that gets here, help and errors included. A failed write replaces
  // whatever status the run had, because the user may not have received the result.
  if (!tool::FinishStandardOutput(why)) {
    tool::PrintError("mtrr", "standard output: " + why);
    return tool::kExitBadInput;
  }
  return status;
}

// The name is the word typed after platinit-sim. main passes the arguments starting from that
// word, so it arrives as argv[0] in RunMtrrCommand; "help mtrr" arrives as "mtrr --help".
const tool::CommandRegistration kMtrrCommand{
    {"mtrr", "plan MTRRs for a memory map, or run the Ready-to-Boot computation", RunMtrrCommand}};

}  // namespace
