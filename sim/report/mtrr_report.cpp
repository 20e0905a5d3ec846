/*
 * Turns captured MTRR register images into JSON, readable text and an SVG drawing of the memory
 * map. Raw MSR lists become images, images become one JSON object per processor, and the change
 * table is then added from the images and those objects. The text functions that take JSON read
 * nothing but that JSON, so a key renamed where it is written must be renamed where it is printed.
 * The effective memory map comes from a callback the caller supplies, and the drawing is made from
 * the images themselves. No state is kept between calls.
 */
#include "sim/report/mtrr_report.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <sstream>

#include "driver/mtrr/mtrr_codec.h"
#include "sim/mtrr/oracle.h"
#include "sim/mtrr/svg.h"
#include "sim/mtrr/views.h"
#include "sim/report/hex.h"

namespace sim::report {

using nlohmann::json;

namespace {

// Hexadecimal in the JSON: register contents at the width of a 64-bit MSR, MSR numbers at
// three digits (every MTRR is below 0x1000), addresses and sizes without leading zeros.
constexpr int kRegisterDigits = kMtrrRegisterDigits;
constexpr int kMsrDigits = 3;

// A captured image may come from any processor; keep the width where the masks make sense.
AddressMasks MasksFor(unsigned bits) {
  // The upper bound of 63 matters to DecodeSpan, which adds one to the width mask to get the size
  // of the whole address space: 2^63 still fits in 64 bits, 2^64 would wrap to zero.
  return AddressMasksForWidth(std::clamp(bits, 12u, 63u));
}

struct VariableSpan {
  uint64_t Base, Size;
  bool Contiguous;
};

// The listing's size is the lowest address bit the mask compares; for a mask that is not
// contiguous up to the top address bit it differs from what the pair really selects, and the
// listing says so.
VariableSpan DecodeSpan(const MtrrPair &pair, unsigned addressBits) {
  const AddressMasks masks = MasksFor(addressBits);
  // Dropping the bits outside the frame mask removes the valid bit and anything above the address
  // width. With 36 address bits a mask register of 0xF80000800 leaves 0xF80000000.
  const uint64_t mask = pair.Mask & masks.FrameMask;
  // A value ANDed with its two's complement keeps just its lowest set bit: 0xF80000000 gives
  // 0x80000000, 2 GiB. A zero mask compares no address bit and so matches everything, hence the
  // size of the whole address space.
  const uint64_t size = mask != 0 ? mask & (~mask + 1) : masks.WidthMask + 1;
  // A contiguous mask has every frame bit from the size upwards set. With 36 address bits,
  // 0xF80000000 passes; 0xE80000000 has the same lowest bit and so the same size, but bit 32 is
  // missing and the flag is false. A zero mask counts as contiguous.
  return {PhysBaseAddress(pair.Base, masks), size, mask == (masks.FrameMask & ~(size - 1))};
}

bool Valid(const MtrrPair &pair) {
  return PhysMaskValid(pair.Mask);
}

// Runs of equal type bytes of one fixed register.
struct FixedRun {
  // Limit is the last byte of the run, not the one after it.
  uint32_t Base, Limit;
  uint64_t Type;
};

// Walks the lanes from the lowest address up and extends the last run while the type stays the
// same, so the runs are in address order and cover the register without gaps. For the register at
// 0x80000 with 16 KiB units, 0x0000000006060606 gives 0x80000-0x8FFFF as type 6 and
// 0x90000-0x9FFFF as type 0.
std::vector<FixedRun> FixedRuns(const MtrrFixedRegister &row, uint64_t value) {
  std::vector<FixedRun> runs;
  for (uint32_t unit = 0; unit < kFixedMtrrLanes; ++unit) {
    const uint64_t type = FixedLaneType(value, unit);
    const uint32_t base = row.First + unit * row.Unit;
    if (!runs.empty() && runs.back().Type == type)
      runs.back().Limit = base + row.Unit - 1;
    else
      runs.push_back({base, base + row.Unit - 1, type});
  }
  return runs;
}

std::string Join(const std::vector<std::string> &parts, const char *separator) {
  std::string text;
  for (const auto &part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

void CompareValue(std::vector<std::string> &out, const std::string &name, uint64_t a, uint64_t b) {
  if (a != b) out.push_back(name);
}

// Names what differs between two images, in a fixed order; the processor number is not compared.
// An empty result means agreement.
std::vector<std::string> DifferingRegisters(const MtrrRegisterImage &a,
                                            const MtrrRegisterImage &b) {
  std::vector<std::string> out;
  if (a.CpuidMtrrFeature != b.CpuidMtrrFeature) out.push_back("CPUID MTRR feature");
  if (a.AddressBits != b.AddressBits) out.push_back("address width");
  // Presence is compared as well as content, because a register that was not there is stored as
  // zero and would otherwise equal one that reads zero. The same holds for the fixed registers,
  // where a difference in presence lists every one of them.
  if (a.HasCap != b.HasCap || a.Cap != b.Cap) out.push_back("IA32_MTRRCAP");
  CompareValue(out, "IA32_MTRR_DEF_TYPE", a.DefType, b.DefType);
  for (size_t k = 0; k < kMtrrFixedRegisters.size(); ++k)
    if (a.HasFixed != b.HasFixed || a.Fixed[k] != b.Fixed[k])
      out.push_back(kMtrrFixedRegisters[k].Name);
  // Going to the longer list makes a pair that only one image has count as different in both its
  // base and its mask register.
  const size_t pairs = std::max(a.Variable.size(), b.Variable.size());
  for (size_t n = 0; n < pairs; ++n) {
    const bool inA = n < a.Variable.size(), inB = n < b.Variable.size();
    if (!inA || !inB || a.Variable[n].Base != b.Variable[n].Base)
      out.push_back(MtrrMsrName(PhysBaseMsr(uint32_t(n))));
    if (!inA || !inB || a.Variable[n].Mask != b.Variable[n].Mask)
      out.push_back(MtrrMsrName(PhysMaskMsr(uint32_t(n))));
  }
  return out;
}

json FixedJson(const MtrrRegisterImage &image) {
  json fixed = json::array();
  if (!image.HasFixed) return fixed;
  for (size_t k = 0; k < kMtrrFixedRegisters.size(); ++k) {
    const MtrrFixedRegister &row = kMtrrFixedRegisters[k];
    json ranges = json::array();
    // The JSON gives an exclusive end, so a run up to 0x8FFFF is written with end 0x90000.
    // FixedText takes the one off again.
    for (const FixedRun &run : FixedRuns(row, image.Fixed[k]))
      ranges.push_back({{"base", Hex(run.Base)},
                        {"end", Hex(uint64_t(run.Limit) + 1)},
                        {"type", MtrrTypeShortName(run.Type)}});
    fixed.push_back({{"name", row.Name},
                     {"msr", Hex(row.Msr, kMsrDigits)},
                     {"value", Hex(image.Fixed[k], kRegisterDigits)},
                     {"ranges", std::move(ranges)}});
  }
  return fixed;
}

// Pairs that are not valid are listed too, so the array position equals the slot. Only valid pairs
// get "range" and "listing"; a reader must test "valid" before using either.
json VariableJson(const MtrrRegisterImage &image) {
  json variable = json::array();
  for (size_t n = 0; n < image.Variable.size(); ++n) {
    const MtrrPair &pair = image.Variable[n];
    json entry = {{"slot", n},
                  {"base", Hex(pair.Base, kRegisterDigits)},
                  {"mask", Hex(pair.Mask, kRegisterDigits)},
                  {"valid", Valid(pair)}};
    if (Valid(pair)) {
      const VariableSpan span = DecodeSpan(pair, image.AddressBits);
      entry["range"] = {{"base", Hex(span.Base)},
                        {"end", Hex(span.Base + span.Size)},
                        {"type", MtrrTypeShortName(PhysBaseType(pair.Base))},
                        {"contiguous", span.Contiguous}};
      entry["listing"] = MtrrListingLine(unsigned(n), pair, image.AddressBits);
    }
    variable.push_back(std::move(entry));
  }
  return variable;
}

// ---- Text from the JSON ---------------------------------------------------------------

std::string Str(const json &value) {
  return value.get<std::string>();
}

// The number a "0x…" string of the JSON holds.
uint64_t HexValue(const json &value) {
  // Base 16 lets stoull accept the 0x prefix. It throws when the string holds no number.
  return std::stoull(Str(value), nullptr, 16);
}

void CapText(std::ostream &out, const std::string &pad, const json &cpu) {
  const json &cap = cpu["mtrrcap"];
  // The JSON holds the value at full register width; converting it to a number and back drops the
  // leading zeros for the text.
  out << pad << "IA32_MTRRCAP " << Hex(HexValue(cap["value"])) << ": VCNT "
      << cap["vcnt"].get<unsigned>()
      << (cap["fix"].get<bool>() ? ", fixed registers" : ", no fixed registers")
      << (cap["wc"].get<bool>() ? ", write-combining" : ", no write-combining") << "; "
      << cpu["address_bits"].get<unsigned>() << " address bits\n";
}

void FixedText(std::ostream &out, const std::string &pad, const json &cpu) {
  if (cpu["fixed"].empty()) {
    out << pad << "no fixed registers (IA32_MTRRCAP.FIX clear)\n";
    return;
  }
  out << pad << "fixed registers:\n";
  // Bounds are printed as five digits without the 0x prefix, the last one inclusive: base 0x0
  // appears as 00000, and an end of 0x80000 as the byte before it, 0x7FFFF.
  for (const json &reg : cpu["fixed"]) {
    std::vector<std::string> ranges;
    for (const json &run : reg["ranges"])
      ranges.push_back(Hex(HexValue(run["base"]), 5).substr(2) + "-" +
                       Hex(HexValue(run["end"]) - 1, 5).substr(2) + " " + Str(run["type"]));
    char head[80];
    std::snprintf(head, sizeof head, "%-22s (%s) %s: ", Str(reg["name"]).c_str(),
                  Str(reg["msr"]).c_str(), Str(reg["value"]).c_str());
    out << pad << "  " << head << Join(ranges, ", ") << "\n";
  }
}

void VariableText(std::ostream &out, const std::string &pad, const json &cpu) {
  const json &pairs = cpu["variable"];
  const auto used = std::count_if(pairs.begin(), pairs.end(),
                                  [](const json &p) { return p["valid"].get<bool>(); });
  out << pad << "variable registers (" << pairs.size() << " pairs, " << used << " in use)"
      << (used ? ":" : "") << "\n";
  for (const json &pair : pairs)
    if (pair["valid"].get<bool>()) out << pad << "  " << Str(pair["listing"]) << "\n";
}

void MapText(std::ostream &out, const std::string &pad, const json &cpu) {
  // "memory_map" has three forms: absent when no map was asked for or the processor has no
  // IA32_MTRRCAP, an object with "error" when computing it failed, and an array of spans
  // otherwise. The object test must come before the loop, which expects spans.
  if (!cpu.contains("memory_map")) return;
  const json &map = cpu["memory_map"];
  if (map.is_object()) {
    out << pad << "effective memory map not available: " << Str(map["error"]) << "\n";
    return;
  }
  out << pad << "effective memory map:\n";
  for (const json &span : map)
    out << pad << "  [" << Str(span["base"]) << ", " << Str(span["end"]) << ") "
        << Str(span["type"]) << "\n";
}

// Two processors' objects alike in every key but "processor".
bool SameRegisters(const json &a, const json &b) {
  // Equal sizes plus every key of one found in the other prove the key sets equal. As "processor"
  // is skipped in the loop, its presence has to be compared here, or an object lacking it could
  // pass with some other key in its place.
  if (a.size() != b.size() || a.contains("processor") != b.contains("processor")) return false;
  for (const auto &[key, value] : a.items())
    if (key != "processor" && (!b.contains(key) || b[key] != value)) return false;
  return true;
}

void ProcessorText(std::ostream &out, const std::string &pad, const json &cpu) {
  if (!cpu["mtrr_feature"].get<bool>()) {
    out << pad << "no MTRRs (CPUID 01H EDX bit 12 clear)\n";
    return;
  }
  // This return must precede CapText, which reads fields of "mtrrcap" that a null value does not
  // have.
  if (cpu["mtrrcap"].is_null()) {
    out << pad << "no IA32_MTRRCAP register\n";
    return;
  }
  CapText(out, pad, cpu);
  out << pad << "IA32_MTRR_DEF_TYPE " << Str(cpu["def_type"]["text"]) << "\n";
  FixedText(out, pad, cpu);
  VariableText(out, pad, cpu);
  MapText(out, pad, cpu);
}

}  // namespace

// Encodings without a name keep their number, for example ?(0x02) for type 2, so a reserved value
// stays visible in the report.
std::string MtrrTypeShortName(uint64_t type) {
  switch (type) {
    case 0:
      return "UC";
    case 1:
      return "WC";
    case 4:
      return "WT";
    case 5:
      return "WP";
    case 6:
      return "WB";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "?(0x%02X)", unsigned(type & 0xFF));
      return text;
    }
  }
}

// Returns string literals, which the caller need not free. MtrrDefTypeText compares the result
// with "?" to detect an unnamed type, so that default must stay as it is.
const char *MtrrTypeListingName(uint64_t type) {
  switch (type) {
    case 0:
      return "uncachable";
    case 1:
      return "write-combining";
    case 4:
      return "write-through";
    case 5:
      return "write-protect";
    case 6:
      return "write-back";
    default:
      return "?";
  }
}

// Writes the line in the style of Linux's /proc/mtrr, with a constant count of 1. Base 0x80000006
// and mask 0xF80000800 at 36 address bits give "reg00: base=0x080000000 ( 2048MB), size= 2048MB,
// count=1: write-back" for slot 0. The valid bit is not tested here; the callers do that.
std::string MtrrListingLine(unsigned slot, const MtrrPair &pair, unsigned addressBits) {
  const VariableSpan span = DecodeSpan(pair, addressBits);
  // Sizes below 1 MiB would be shown as 0MB, so they are given in KB.
  const bool kilobytes = span.Size < (1ull << 20);
  char line[160];
  std::snprintf(line, sizeof line,
                "reg%02u: base=0x%06llx000 (%5lluMB), size=%5llu%cB, count=1: %s", slot,
                static_cast<unsigned long long>(span.Base >> 12),
                static_cast<unsigned long long>(span.Base >> 20),
                static_cast<unsigned long long>(kilobytes ? span.Size >> 10 : span.Size >> 20),
                kilobytes ? 'K' : 'M', MtrrTypeListingName(PhysBaseType(pair.Base)));
  std::string text = line;
  if (!span.Contiguous)
    text += " (non-contiguous mask " + Hex(pair.Mask & MasksFor(addressBits).FrameMask) + ")";
  return text;
}

// Slot numbers are the register numbers, so unused pairs leave gaps in the numbering. The text is
// empty when no pair is valid.
std::string MtrrVariableListing(const MtrrRegisterImage &image) {
  std::string text;
  for (size_t n = 0; n < image.Variable.size(); ++n)
    if (Valid(image.Variable[n]))
      text += MtrrListingLine(unsigned(n), image.Variable[n], image.AddressBits) + "\n";
  return text;
}

// Spells out the three fields: 0xC06 is default write-back with fixed ranges and MTRRs enabled. A
// type without a listing name is shown by its number instead.
std::string MtrrDefTypeText(uint64_t defType) {
  const uint64_t type = DefTypeDefault(defType);
  const std::string name = MtrrTypeListingName(type);
  std::string text = Hex(defType) + ": default " + (name == "?" ? MtrrTypeShortName(type) : name);
  text += DefTypeFixedEnabled(defType) ? ", fixed ranges enabled (FE)"
                                       : ", fixed ranges disabled (FE clear)";
  text += DefTypeEnabled(defType) ? ", MTRRs enabled (E)" : ", MTRRs disabled (E clear)";
  return text;
}

// The index is a position in kMtrrFixedRegisters and is not checked, so it must be below the
// table's size. A register with one type throughout gives a single run.
std::string MtrrFixedRunsText(size_t index, uint64_t value) {
  std::vector<std::string> runs;
  for (const FixedRun &run : FixedRuns(kMtrrFixedRegisters[index], value))
    runs.push_back(Hex(run.Base, 5).substr(2) + "-" + Hex(run.Limit, 5).substr(2) + " " +
                   MtrrTypeShortName(run.Type));
  return Join(runs, ", ");
}

// Expects ascending numbers, since only a step of exactly one extends a run. Three or more in a
// row are joined by a dash and two by a comma: 0, 1, 2, 3, 5, 6 becomes "processors 0-3, 5, 6".
std::string MtrrProcessorList(const std::vector<unsigned> &numbers) {
  std::string text = numbers.size() == 1 ? "processor " : "processors ";
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (i != 0) text += ", ";
    text += std::to_string(numbers[i]);
    if (j > i) text += (j == i + 1 ? ", " : "-") + std::to_string(numbers[j]);
    i = j + 1;
  }
  return text;
}

// Each image is compared with the first one only, so two processors that agree with each other but
// not with the first are both listed. With fewer than two images the loop does not run and nothing
// is listed.
MtrrAgreement CompareMtrrImages(const std::vector<MtrrRegisterImage> &images) {
  MtrrAgreement agreement;
  for (size_t i = 1; i < images.size(); ++i) {
    std::vector<std::string> registers = DifferingRegisters(images.front(), images[i]);
    if (registers.empty()) continue;
    agreement.AllAgree = false;
    agreement.Differ.push_back({images[i].Processor, std::move(registers)});
  }
  return agreement;
}

MtrrRegisterImage MtrrImageFromMsrs(unsigned processor,
                                    const std::vector<std::pair<uint32_t, uint64_t>> &msrs,
                                    unsigned addressBits) {
  const std::map<uint32_t, uint64_t> byIndex(msrs.begin(), msrs.end());
  // A pointer rather than a value, so that an MSR missing from the capture can be told from one
  // that reads zero.
  auto find = [&](uint32_t msr) -> const uint64_t * {
    auto it = byIndex.find(msr);
    return it == byIndex.end() ? nullptr : &it->second;
  };
  MtrrRegisterImage image;
  image.Processor = processor;
  image.AddressBits = addressBits;
  image.HasCap = find(IA32_MTRRCAP) != nullptr;
  image.CpuidMtrrFeature = image.HasCap;  // a processor without the feature has no MTRRCAP
  image.Cap = image.HasCap ? *find(IA32_MTRRCAP) : 0;
  image.DefType = find(IA32_MTRR_DEF_TYPE) ? *find(IA32_MTRR_DEF_TYPE) : 0;
  // The first fixed register stands for the whole set here. Any other that is missing from the
  // capture keeps the value a new image starts with.
  image.HasFixed = CapHasFixed(image.Cap) && find(kMtrrFixedRegisters[0].Msr) != nullptr;
  if (image.HasFixed)
    for (size_t k = 0; k < kMtrrFixedRegisters.size(); ++k)
      if (const uint64_t *value = find(kMtrrFixedRegisters[k].Msr)) image.Fixed[k] = *value;
  for (unsigned n = 0; n < image.VariableCount(); ++n) {
    const uint64_t *base = find(PhysBaseMsr(n));
    const uint64_t *mask = find(PhysMaskMsr(n));
    // Stopping at the first incomplete pair keeps the position in Variable equal to the register
    // number. Skipping it instead would move later pairs down and give them wrong slots and MSR
    // names.
    if (base == nullptr || mask == nullptr) break;
    image.Variable.push_back({*base, *mask});
  }
  return image;
}

json MtrrImageJson(const MtrrRegisterImage &image, const MtrrMapViews &views) {
  json cpu = {{"processor", image.Processor},
              {"mtrr_feature", image.CpuidMtrrFeature},
              {"address_bits", image.AddressBits}};
  cpu["mtrrcap"] = image.HasCap ? json{{"value", Hex(image.Cap, kRegisterDigits)},
                                       {"vcnt", image.VariableCount()},
                                       {"fix", CapHasFixed(image.Cap)},
                                       {"wc", (image.Cap & kMtrrCapWc) != 0}}
                                : json(nullptr);
  cpu["def_type"] = {{"value", Hex(image.DefType, kRegisterDigits)},
                     {"type", MtrrTypeShortName(DefTypeDefault(image.DefType))},
                     {"fe", DefTypeFixedEnabled(image.DefType)},
                     {"e", DefTypeEnabled(image.DefType)},
                     {"text", MtrrDefTypeText(image.DefType)}};
  cpu["fixed"] = FixedJson(image);
  cpu["variable"] = VariableJson(image);
  if (views.EffectiveMap && image.HasCap) {
    // A map that cannot be computed must not cost the rest of the report, so the exception's
    // message takes the map's place, as an object where MapText expects an array.
    try {
      cpu["memory_map"] = views.EffectiveMap(image);
    } catch (const std::exception &e) {
      cpu["memory_map"] = {{"error", e.what()}};
    }
  }
  return cpu;
}

json MtrrStateJson(const std::vector<MtrrRegisterImage> &images, const MtrrMapViews &views) {
  json processors = json::array();
  // Processors holding the same registers (most do) get the same object but for their
  // number: built once, copied for the others.
  for (size_t i = 0; i < images.size(); ++i) {
    // The image is taken by value so that its processor number can be overwritten before the
    // comparison; the captured images stay untouched. Reusing the earlier object also saves
    // computing the effective map again.
    const auto same = std::find_if(images.begin(), images.begin() + i, [&](MtrrRegisterImage e) {
      e.Processor = images[i].Processor;
      return e == images[i];
    });
    if (same == images.begin() + i) {
      processors.push_back(MtrrImageJson(images[i], views));
    } else {
      // One object is added per image, so a position in the images is also the position in this
      // array.
      processors.push_back(processors[size_t(same - images.begin())]);
      processors.back()["processor"] = images[i].Processor;
    }
  }
  const MtrrAgreement agreement = CompareMtrrImages(images);
  json differ = json::array();
  for (const auto &d : agreement.Differ)
    differ.push_back({{"processor", d.Processor}, {"registers", d.Registers}});
  return {{"processors", std::move(processors)},
          {"agree", agreement.AllAgree},
          {"differ", std::move(differ)}};
}

std::string MtrrStateText(const json &state, const std::string &indent) {
  // Processors whose registers are identical are shown once: the groups point at the first
  // processor of each, compared in place but for its number.
  std::vector<std::pair<const json *, std::vector<unsigned>>> groups;
  // Objects are compared with the first member of each group, the memory map included. The groups
  // keep pointers into the state, which therefore must not change while they are in use.
  for (const json &cpu : state["processors"]) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto &g) { return SameRegisters(*g.first, cpu); });
    if (it == groups.end()) {
      groups.push_back({&cpu, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(cpu["processor"].get<unsigned>());
  }
  std::ostringstream out;
  for (const auto &[registers, numbers] : groups) {
    out << indent << MtrrProcessorList(numbers) << ":\n";
    ProcessorText(out, indent + "  ", *registers);
  }
  const size_t count = state["processors"].size();
  if (state["agree"].get<bool>()) {
    if (count > 1) out << indent << "all " << count << " processors agree\n";
  } else {
    // Disagreement implies at least two processors, so element 0 exists; it is the one
    // CompareMtrrImages measured the others against.
    const unsigned first = state["processors"][0]["processor"].get<unsigned>();
    for (const json &d : state["differ"]) {
      std::vector<std::string> registers;
      for (const json &r : d["registers"]) registers.push_back(Str(r));
      out << indent << "processor " << d["processor"].get<unsigned>() << " differs from processor "
          << first << " in " << Join(registers, ", ") << "\n";
    }
  }
  return out.str();
}

json MtrrReportJson(const std::vector<MtrrRegisterImage> &before,
                    const std::vector<MtrrRegisterImage> &after, const MtrrMapViews &views,
                    const std::optional<MtrrReadyToBootFacts> &facts) {
  json report = {{"before_ready_to_boot", MtrrStateJson(before, views)},
                 {"after_ready_to_boot", MtrrStateJson(after, views)}};
  // Both states have to be in the report by now, because the change table takes its map reasons
  // from their "memory_map".
  report["changes"] = MtrrChangesJson(before, after, report["before_ready_to_boot"],
                                      report["after_ready_to_boot"], facts);
  return report;
}

std::string MtrrReportText(const json &report) {
  std::string text = "MTRR changes at Ready to Boot\n" + MtrrChangesText(report["changes"]);
  text += "MTRRs before Ready to Boot\n";
  text += MtrrStateText(report["before_ready_to_boot"]);
  text += "MTRRs after Ready to Boot\n";
  text += MtrrStateText(report["after_ready_to_boot"]);
  return text;
}

MtrrMapViews OracleMapViews() {
  MtrrMapViews views;
  // Exceptions from the map computation are not handled here; MtrrImageJson catches them.
  views.EffectiveMap = [](const MtrrRegisterImage &image) {
    return sim::mtrr::EffectiveMapJson(image);
  };
  return views;
}

std::string MtrrMemoryMapSvg(const MtrrRegisterImage &before, const MtrrRegisterImage &after) {
  auto panel = [](const char *title, const MtrrRegisterImage &image) {
    const sim::mtrr::RegisterImage oracle = sim::mtrr::FromCapture(image);
    sim::mtrr::MapPanel p{title, sim::mtrr::DrawableMap(oracle, title), {}};
    p.Note = image.HasCap ? "IA32_MTRR_DEF_TYPE " + MtrrDefTypeText(image.DefType)
                          : "no MTRRs: UC everywhere";
    for (size_t n = 0; n < oracle.Variable.size(); ++n)
      if (PhysMaskValid(oracle.Variable[n].Mask)) {
        // Registers and Slots grow together: the entry at one position in Slots is the pair number
        // of the register at the same position.
        p.Registers.push_back(oracle.Variable[n]);
        p.Slots.push_back(unsigned(n));
      }
    return p;
  };
  // What the report knows of the computation: the registers' story on this processor.
  const json status = MtrrReadyToBootStatus({before}, {after});
  std::vector<std::string> heading = {"processor " + std::to_string(before.Processor) +
                                      ", Ready to Boot: " + status["text"].get<std::string>()};
  // For any other result the change table holds only "status", and the keys read below would not
  // be there.
  if (status["result"] == "reprogrammed") {
    // The states are made without map views and no facts are passed, so the reason in the heading
    // rests on the registers alone.
    const json changes = MtrrChangesJson({before}, {after}, MtrrStateJson({before}),
                                         MtrrStateJson({after}), std::nullopt);
    heading.push_back(changes["default_type"]["reason"].get<std::string>() +
                      "; variable pairs in use: " +
                      std::to_string(changes["pairs_in_use"]["before"].get<unsigned>()) + " -> " +
                      std::to_string(changes["pairs_in_use"]["after"].get<unsigned>()) + " of " +
                      std::to_string(changes["pairs_in_use"]["vcnt"].get<unsigned>()));
  }
  return sim::mtrr::RenderMemoryMapSvg(
      {panel("before Ready to Boot", before), panel("after Ready to Boot", after)},
      after.AddressBits, heading);
}

}  // namespace sim::report
