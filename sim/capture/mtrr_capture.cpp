/*
 * Builds the scenario's MTRR state from what a running system exposes, trying its sources in turn.
 * Without the mtrr CPU flag it states that there are no MTRRs; with MSR files it reads and checks
 * each stated processor's registers, states the first one's for all and keeps differing variable
 * pairs apart; failing that it turns the text of /proc/mtrr into base and mask pairs. CaptureMtrrs
 * fills two JSON objects side by side: the simulated machine, where gaps take the reference
 * board's values and are recorded as findings, and the captured state, where unknown registers are
 * null.
 */
#include "sim/capture/mtrr_capture.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "sim/machine/mtrr_model.h"
#include "sim/report/hex.h"
#include "sim/scenario/numbers.h"

namespace sim::capture {

namespace {

using nlohmann::ordered_json;
using report::Hex;

constexpr uint32_t kMtrrCap = 0xFE, kMtrrDefType = 0x2FF;
// The most pairs a scenario's processors have.
constexpr unsigned kMaxPairs = 32;
constexpr const char *kProcMtrr = "/proc/mtrr";

// One processor's registers as read.
struct Registers {
  uint64_t cap = 0, defType = 0;
  // Stays all zero when IA32_MTRRCAP reports no fixed ranges, because ReadRegisters then skips
  // these registers.
  std::array<uint64_t, 11> fixed{};
  std::vector<MtrrPair> pairs;
  bool operator==(const Registers &) const = default;
};

// Turns a capability value into the limits ReadMsr checks the other registers against, so
// IA32_MTRRCAP has to be read first.
MtrrProcessorSpec ProcessorOf(uint64_t cap, unsigned bits) {
  MtrrProcessorSpec spec;
  spec.VariableCount = unsigned(cap & kMtrrCapVcntMask);
  spec.FixedSupported = (cap & kMtrrCapFix) != 0;
  spec.WriteCombiningSupported = (cap & kMtrrCapWc) != 0;
  spec.PhysicalAddressBits = bits;
  return spec;
}

// Reads `msr` or says which one could not be read.
uint64_t ReadMsr(CaptureSource::MsrFile &file, uint32_t msr, const MtrrProcessorSpec *spec) {
  const std::optional<uint64_t> value = file.Read(msr);
  const std::string name = msr == kMtrrCap ? "IA32_MTRRCAP" : MtrrMsrName(msr);
  if (!value)
    throw CaptureError(file.Name(), name + " (MSR " + Hex(msr) + ") cannot be read" +
                                        " (a capture holds every MTRR of the processor)");
  // A null `spec` skips the check. IA32_MTRRCAP is read that way, since the limits are themselves
  // derived from it.
  if (spec != nullptr)
    if (const std::string problem = MtrrWriteProblem(*spec, msr, *value); !problem.empty())
      throw CaptureError(file.Name(), name + " " + Hex(*value, report::kHexDigits64) +
                                          ": no processor holds it: " + problem);
  return *value;
}

// Reads in order of dependency: the capability register gives the pair count and the limits, and
// the rest is read and checked under them. The first unreadable or impossible register ends the
// capture with an exception.
Registers ReadRegisters(CaptureSource::MsrFile &file, unsigned bits) {
  Registers r;
  r.cap = ReadMsr(file, kMtrrCap, nullptr);
  const unsigned vcnt = unsigned(r.cap & kMtrrCapVcntMask);
  // Checked before the pair loop, so a count above 32 is reported as such and not as a failed read
  // of some high register.
  if (vcnt > kMaxPairs)
    throw CaptureError(file.Name(), "IA32_MTRRCAP " + Hex(r.cap) + " gives " +
                                        std::to_string(vcnt) + " variable pairs; at most " +
                                        std::to_string(kMaxPairs) + " can be stated");
  const MtrrProcessorSpec spec = ProcessorOf(r.cap, bits);
  r.defType = ReadMsr(file, kMtrrDefType, &spec);
  if (spec.FixedSupported)
    for (size_t i = 0; i < kMtrrFixedRegisters.size(); ++i)
      r.fixed[i] = ReadMsr(file, kMtrrFixedRegisters[i].Msr, &spec);
  // The position in `pairs` is the register number n; the JSON list and the comparison between
  // processors both depend on that.
  for (unsigned n = 0; n < vcnt; ++n)
    r.pairs.push_back(
        {ReadMsr(file, MtrrPhysBaseMsr(n), &spec), ReadMsr(file, MtrrPhysMaskMsr(n), &spec)});
  return r;
}

// Takes its own copy because it trims it. Zero pairs are dropped from the end only, as an inner
// one holds the place of its register number: {A, 0, B, 0, 0} becomes three entries, with B still
// at index 2.
ordered_json PairsJson(std::vector<MtrrPair> pairs) {
  while (!pairs.empty() && pairs.back() == MtrrPair{}) pairs.pop_back();
  ordered_json list = ordered_json::array();
  for (const MtrrPair &p : pairs) list.push_back({{"base", Hex(p.Base)}, {"mask", Hex(p.Mask)}});
  return list;
}

// Each value is written at full 64-bit width, as a fixed register packs eight one-byte memory
// types and leading zeros are types too.
ordered_json FixedJson(const std::array<uint64_t, 11> &fixed) {
  ordered_json list = ordered_json::array();
  for (uint64_t v : fixed) list.push_back(Hex(v, report::kHexDigits64));
  return list;
}

// One variable range of /proc/mtrr.
struct ListedRange {
  // The NN of "regNN", later the index of the pair this range is written to.
  unsigned reg = 0;
  uint64_t base = 0, size = 0;
  uint8_t type = 0;
};

// Parses "regNN: base=0x... (...), size= NNNMB, count=N: write-back" (and the older order
// "size= NNNMB: write-back, count=N").
std::vector<ListedRange> ParseProcMtrr(const std::string &text, unsigned bits) {
  // The numbers are the type encodings of the MTRR registers themselves, so CaptureMtrrs can OR
  // them into a base unchanged.
  static const std::pair<const char *, uint8_t> kTypes[] = {
      {"uncachable", 0},    {"write-combining", 1}, {"write-through", 4},
      {"write-protect", 5}, {"write-back", 6},
  };
  std::vector<ListedRange> ranges;
  size_t at = 0;
  for (unsigned line = 1; at < text.size(); ++line) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string s = text.substr(at, end - at);
    // Moved on before the blank-line test, so that `continue` cannot meet the same line again.
    // Blank lines still count in `line`, which keeps the numbers in error messages true to the
    // file.
    at = end + 1;
    if (s.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto fail = [&](const std::string &why) {
      throw CaptureError(kProcMtrr, "line " + std::to_string(line) + ": " + why);
    };
    ListedRange r;
    unsigned long long base = 0, size = 0;
    unsigned reg = 0;
    char unit = 0;
    int used = 0;
    // sscanf does not count %n, so 2 means that both the register number and the base were read.
    // `used` then tells where the search for the size may start.
    if (std::sscanf(s.c_str(), "reg%2u: base=0x%llx%n", &reg, &base, &used) != 2)
      fail("expected \"regNN: base=0x...\"");
    const size_t sizeAt = s.find("size=", size_t(used));
    // %llu skips the padding in "size= 2048MB", and %c takes the letter that selects the shift
    // below.
    if (sizeAt == std::string::npos ||
        std::sscanf(s.c_str() + sizeAt, "size=%llu%cB", &size, &unit) != 2 ||
        (unit != 'K' && unit != 'M' && unit != 'G'))
      fail("expected \"size=N\" in KB, MB or GB");
    const unsigned shift = unit == 'K' ? 10 : unit == 'M' ? 20 : 30;
    // Bounds the number before it is shifted. For MB the limit is 2^52 >> 20 = 2^32, so the size
    // in bytes is at most 2^52 and the shift cannot overflow.
    if (size == 0 || size > (1ull << 52) >> shift) fail("a size no range has");
    r.reg = reg;
    r.base = base;
    r.size = uint64_t(size) << shift;
    bool typed = false;
    // Looks through everything after "size=", so the type is found whether it stands before or
    // after the count.
    for (const auto &[name, type] : kTypes)
      if (s.find(name, sizeAt) != std::string::npos) {
        r.type = type;
        typed = true;
      }
    if (!typed) fail("no memory type (uncachable, write-combining, ... write-back)");
    // Two digits can say up to 99. The number later sizes and indexes the vector of pairs, so it
    // is bounded here.
    if (reg >= kMaxPairs) fail("reg" + std::to_string(reg) + ": a processor has at most 32 pairs");
    for (const ListedRange &o : ranges)
      if (o.reg == reg) fail("reg" + std::to_string(reg) + " is listed twice");
    // A mask can only describe a naturally aligned power of two. Base 0x80000000 with size
    // 0x40000000 passes; base 0x60000000 with that size leaves 0x20000000 under size - 1 and
    // fails. The base is compared with the address width first, so that the subtraction after it
    // cannot wrap.
    if ((r.size & (r.size - 1)) != 0 || r.size < 0x1000 || (r.base & (r.size - 1)) != 0 ||
        r.base >= (1ull << bits) || r.size > (1ull << bits) - r.base)
      fail("base " + Hex(r.base) + " and size " + Hex(r.size) +
           " make no variable MTRR: the size a power of two of 4 KiB or more, the base a "
           "multiple of it, both within the " +
           std::to_string(bits) + "-bit address width");
    ranges.push_back(r);
  }
  return ranges;
}

// States the reference board's `key` (the simulator's default where the reference board
// leaves it out: every such field of machine.mtrr is a feature flag that defaults to true).
void Assume(Findings &findings, const std::string &field, const ordered_json &reference,
            const std::string &key, const std::string &file, const std::string &why,
            ordered_json &machine) {
  machine[key] = reference.contains(key) ? reference[key] : ordered_json(true);
  findings.Assume(field + "." + key, ValueText(machine[key]), file, why);
}

}  // namespace

MtrrCapture CaptureMtrrs(CaptureSource &source, const CpuInfo &cpu, unsigned processors,
                         const ordered_json &reference, Findings &findings) {
  MtrrCapture out;
  // `m` and `c` refer into `out`, so whatever is set through them is in the result at each return.
  ordered_json &m = out.machine;
  ordered_json &c = out.captured;
  const std::string field = "machine.mtrr";
  const unsigned referenceBits = reference.value("physical_address_bits", 36u);
  const unsigned bits = cpu.addressBits.value_or(referenceBits);
  // Set empty now to make it the first key of the ordered object; later assignments change the
  // text but not the place.
  m["comment"] = "";
  m["physical_address_bits"] = bits;
  if (!cpu.addressBits)
    findings.Assume(field + ".physical_address_bits", std::to_string(bits), "/proc/cpuinfo",
                    "no \"address sizes\" line");
  // Returns before an MSR is opened. The address width is stated, and if need be recorded as
  // assumed, even for such processors.
  if (!cpu.mtrrFlag) {
    m["cpuid_mtrr_feature"] = false;
    m["comment"] = "/proc/cpuinfo: no \"mtrr\" flag: the processors have no MTRRs; " +
                   std::to_string(bits) + " address bits";
    c = {{"comment", "the processors have no MTRRs (/proc/cpuinfo)"}, {"source", "/proc/cpuinfo"}};
    c["present"] = false;
    return out;
  }

  // Every processor's MSRs, or none.
  std::vector<Registers> all;
  std::string msrName;
  for (unsigned i = 0; i < processors; ++i) {
    std::unique_ptr<CaptureSource::MsrFile> file = source.OpenMsrs(cpu.processors[i]);
    if (!file) {
      // Only the first processor may lack an MSR file: `all` then stays empty and /proc/mtrr is
      // used. A gap further on would leave some processors unknown, so it is an error.
      if (i == 0) break;
      throw CaptureError("/dev/cpu/" + std::to_string(cpu.processors[i]) + "/msr",
                         "missing, while processor " + std::to_string(cpu.processors[0]) +
                             "'s MSRs could be read: a capture holds every processor's or none");
    }
    if (i == 0) msrName = file->Name();
    all.push_back(ReadRegisters(*file, bits));
  }

  if (!all.empty()) {
    const Registers &r0 = all.front();
    m["variable_count"] = unsigned(r0.cap & kMtrrCapVcntMask);
    m["fixed_supported"] = (r0.cap & kMtrrCapFix) != 0;
    m["write_combining_supported"] = (r0.cap & kMtrrCapWc) != 0;
    m["def_type"] = Hex(r0.defType);
    m["fixed"] = FixedJson(r0.fixed);
    m["variable"] = PairsJson(r0.pairs);
    ordered_json byProcessor = ordered_json::object();
    for (size_t i = 1; i < all.size(); ++i) {
      const Registers &r = all[i];
      const std::string who = "processor " + std::to_string(cpu.processors[i]);
      // These registers have one value for the whole scenario, so a difference can only be
      // remarked on.
      if (r.cap != r0.cap || r.defType != r0.defType || r.fixed != r0.fixed)
        findings.Remark(msrName, who +
                                     "'s IA32_MTRRCAP, IA32_MTRR_DEF_TYPE or fixed registers "
                                     "differ from processor " +
                                     std::to_string(cpu.processors[0]) +
                                     "'s; the scenario states processor " +
                                     std::to_string(cpu.processors[0]) + "'s for every processor");
      // Keyed by the index in the scenario, not by the system's processor number: with processors
      // {0, 2}, the pairs of processor 2 go under "1".
      if (r.pairs != r0.pairs) byProcessor[std::to_string(i)] = PairsJson(r.pairs);
    }
    if (!byProcessor.empty()) m["variable_by_processor"] = byProcessor;
    m["comment"] = "IA32_MTRRCAP, IA32_MTRR_DEF_TYPE, the fixed and the variable registers of " +
                   std::to_string(all.size()) + " processor(s), from /dev/cpu/N/msr; " +
                   std::to_string(bits) + " address bits from /proc/cpuinfo";
    // Copies several values out of `m`, so `m` must be filled first.
    c = {{"comment", "the MTRRs the firmware left on processor " +
                         std::to_string(cpu.processors[0]) + ", read from its MSRs"},
         {"source", "/dev/cpu/N/msr"},
         {"physical_address_bits", bits},
         {"variable_count", m["variable_count"]},
         {"def_type", m["def_type"]},
         {"fixed", m["fixed"]},
         {"variable", m["variable"]}};
    return out;
  }

  // No MSRs: the variable ranges of /proc/mtrr, the rest the reference board's.
  const std::string noMsrs = "no MSRs to read (/dev/cpu/N/msr is absent or needs root)";
  const FileRead listed = source.Read(kProcMtrr, 1 << 16);
  // Done before looking at whether /proc/mtrr was read, since these four are assumed either way.
  for (const char *key : {"fixed_supported", "write_combining_supported", "def_type", "fixed"})
    Assume(findings, field, reference, key, "/dev/cpu/N/msr",
           noMsrs + ", and /proc/mtrr does not give it", m);
  c = {{"comment", ""}, {"source", listed.Ok() ? kProcMtrr : "none"}};
  c["physical_address_bits"] = bits;
  // Null marks what was not read. The count stays null even when ranges are listed, as the list
  // does not show unused pairs.
  c["variable_count"] = nullptr;
  c["def_type"] = nullptr;
  c["fixed"] = nullptr;
  if (!listed.Ok()) {
    const std::string why =
        noMsrs + (listed.status == FileRead::NeedsRoot ? ", and /proc/mtrr needs root"
                                                       : ", and no /proc/mtrr");
    Assume(findings, field, reference, "variable_count", kProcMtrr, why, m);
    Assume(findings, field, reference, "variable", kProcMtrr, why, m);
    m["comment"] = "nothing read: the reference board's MTRRs (captured.assumed)";
    c["comment"] = "the firmware's MTRRs could not be read";
    c["variable"] = nullptr;
    return out;
  }
  const std::vector<ListedRange> ranges = ParseProcMtrr(listed.bytes, bits);
  unsigned vcnt = reference.value("variable_count", 10u);
  // Register numbers count from 0, hence the + 1: with a reference count of 10, a listed reg11
  // raises it to 12. This also keeps the index into `pairs` below in range.
  for (const ListedRange &r : ranges) vcnt = std::max(vcnt, r.reg + 1);
  m["variable_count"] = vcnt;
  findings.Assume(field + ".variable_count", std::to_string(vcnt), kProcMtrr,
                  "/proc/mtrr lists the pairs in use only: the reference board's count, or more "
                  "when a higher pair is listed");
  std::vector<MtrrPair> pairs(vcnt);
  // The address bits a mask may hold, from bit 12 up to the width: 0xFFFFFF000 for 36 bits.
  const uint64_t frame = ((1ull << bits) - 1) & ~0xFFFull;
  // The base is a multiple of at least 4 KiB, so its low bits are free for the type. With 36 bits,
  // base 0x80000000, size 0x40000000 and write-back give base 0x80000006 and mask 0xFC0000000 plus
  // the valid flag. Registers not listed stay zero, which means not valid.
  for (const ListedRange &r : ranges)
    pairs[r.reg] = {r.base | r.type, (~(r.size - 1) & frame) | kMtrrPhysMaskValid};
  m["variable"] = PairsJson(pairs);
  m["comment"] = std::to_string(ranges.size()) +
                 " variable range(s) from /proc/mtrr (no MSRs); the default type, the fixed "
                 "registers and the number of pairs are the reference board's (captured.assumed)";
  c["comment"] =
      "the variable ranges /proc/mtrr lists; the default type and the fixed registers are not "
      "known";
  c["variable"] = m["variable"];
  return out;
}

}  // namespace sim::capture
