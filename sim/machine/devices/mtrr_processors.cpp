/*
 * Gives each processor its starting memory type range registers, counts the writes to them during
 * Ready to Boot and photographs them before and after that phase. The parser fills an MtrrSpec
 * from the scenario; on attach, the model configures the processors from it and hooks their MSR
 * writes. The phase hooks then fill one MtrrLog, which Capture files in the boot result. From
 * there the JSON section is built from the log, while the text and the summary line read only that
 * JSON. Attach has to run before the phase hooks, since it creates the counters they switch.
 */
#include "sim/machine/devices/mtrr_processors.h"

#include <atomic>
#include <stdexcept>

#include "sim/machine/devices/graphics_device.h"
#include "sim/machine/devices/pcie_config_space.h"
#include "sim/report/mtrr_report.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"
#include "sim/scenario/numbers.h"

namespace sim {

// The checkers come back in processor order, one for each, so index i of the result belongs to
// Cpu(i). A throw part of the way leaves the processors before the failing one already configured.
std::vector<std::shared_ptr<MtrrUpdateChecker>> ConfigureMtrrProcessors(Machine &machine,
                                                                        const MtrrSpec &m) {
  std::vector<std::shared_ptr<MtrrUpdateChecker>> checkers;
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    MtrrProcessorSpec spec;
    spec.VariableCount = m.variableCount;
    spec.FixedSupported = m.fixedSupported;
    spec.WriteCombiningSupported = m.writeCombiningSupported;
    spec.PhysicalAddressBits = m.physicalAddressBits;
    spec.CpuidMtrrFeature = m.cpuidMtrrFeature;
    spec.MaxExtendedLeaf = m.maxExtendedLeaf;
    spec.DefType = m.defType;
    // Stops at the shorter of the two lists. An empty list in the scenario copies nothing and
    // leaves the fixed registers as MtrrProcessorSpec initializes them.
    for (size_t f = 0; f < m.fixed.size() && f < spec.Fixed.size(); ++f) spec.Fixed[f] = m.fixed[f];
    // An override replaces the common pairs as a whole; nothing is merged slot by slot. An
    // override with an empty list therefore gives that processor no pairs at all.
    auto pairs = m.variable;
    if (auto it = m.variableByProcessor.find(i); it != m.variableByProcessor.end())
      pairs = it->second;
    for (const auto &[base, mask] : pairs) spec.Variable.push_back({base, mask});
    // The register model reports impossible values as invalid_argument. They come from the
    // scenario, so they are rethrown as an error that names its section.
    try {
      checkers.push_back(ConfigureMtrrProcessor(machine.Cpu(i), spec));
    } catch (const std::invalid_argument &e) {
      throw ScenarioError("machine.mtrr", e.what());
    }
  }
  return checkers;
}

namespace {

using nlohmann::json;

// The aperture configuration HOB's name: 3B682D57-D402-40A6-B134-A0C4F6311D09.
constexpr EFI_GUID kApertureConfigHob = {
    0x3B682D57, 0xD402, 0x40A6, {0xB1, 0x34, 0xA0, 0xC4, 0xF6, 0x31, 0x1D, 0x09}};

// Little-endian bytes [offset, offset + 8) of a function's configuration space (zero past
// what the scenario gives, as the configuration space model pads it).
uint64_t Config64(const std::vector<uint8_t> &config, size_t offset) {
  uint64_t value = 0;
  // Runs from the highest byte down, so the byte at offset ends up lowest: bytes 34 12 followed by
  // nothing give 0x1234. The test decrements i before the body uses it, so i takes 7 to 0 without
  // the unsigned counter wrapping inside the loop.
  for (size_t i = 8; i-- > 0;)
    value = value << 8 | (offset + i < config.size() ? config[offset + i] : 0);
  return value;
}

// The board facts the Ready-to-Boot computation reads, as the scenario states them: the last
// function the scenario gives at a location is the one the configuration space holds, and the
// first HOB of a name is the one a walk finds.
report::MtrrBoardInputs BoardInputs(const Scenario &scenario) {
  report::MtrrBoardInputs inputs;
  for (const PciFunctionSpec &f : scenario.ModelSpec<PcieSpec>().functions) {
    // Both facts come from function 0 of a bus 0 device in the first window; entries elsewhere
    // must not overwrite them.
    if (f.bus != 0 || f.function != 0 || f.secondWindow) continue;
    if (f.device == 0) inputs.UpperMemoryLimitRegister = Config64(f.config, 0xA8);
    if (f.device == 2) {
      // The low 16 bits at offset 0 are the vendor ID, and 0xFFFF is what an absent function
      // reads. Such an entry clears a BAR taken from an earlier one. An empty config reads as
      // vendor 0 and so counts as present.
      const bool present = (Config64(f.config, 0) & 0xFFFF) != 0xFFFF;
      inputs.GraphicsBar = present ? std::optional(Config64(f.config, 0x18)) : std::nullopt;
    }
  }
  // Runs after the loop so that a graphics device modelled at 00:02.0 wins over a plain function
  // entry there, even when its vendor ID of 0xFFFF means there is no BAR.
  if (const GraphicsSpec &g = scenario.ModelSpec<GraphicsSpec>();
      g.present && g.bus == 0 && g.device == 2 && g.function == 0)
    inputs.GraphicsBar = g.vendorId != 0xFFFF ? std::optional(g.bar) : std::nullopt;
  for (const HobSpec &hob : scenario.hobs)
    if (hob.kind == HobSpec::Kind::Guid && GuidEqual(hob.name, kApertureConfigHob)) {
      // Only the first data byte matters. A HOB without data counts as 0, which differs from
      // having no such HOB: then the field is not assigned at all.
      inputs.ApertureConfig = hob.data.empty() ? 0 : hob.data[0];
      break;
    }
  return inputs;
}

// MTRR writes per processor while switched on; each processor's observer runs on its own
// thread, so the counters are atomic. Shared with the observers, which the machine keeps.
struct MtrrWriteCounts {
  // The size is fixed here because atomics cannot be moved, so the vector could not grow later.
  explicit MtrrWriteCounts(unsigned processors) : Counts(processors) {}
  std::atomic<bool> On{false};
  std::vector<std::atomic<uint64_t>> Counts;
};

class MtrrProcessorsModel : public Model {
 public:
  void Attach(BootContext &ctx) override {
    checkers_ = ConfigureMtrrProcessors(ctx.machine, ctx.scenario.ModelSpec<MtrrSpec>());
    writes_ = std::make_shared<MtrrWriteCounts>(ctx.machine.ProcessorCount());
    for (unsigned i = 0; i < ctx.machine.ProcessorCount(); ++i)
      ctx.machine.Cpu(i).AddMsrWriteObserver(
          [counts = writes_, i](Processor &, uint32_t msr, uint64_t, uint64_t) {
            // Runs for every MSR write, so the switch is tested first and the name lookup is
            // skipped outside the phase. A register without an MTRR name is not counted. Each
            // observer increments only the slot of its own processor.
            if (counts->On.load() && !MtrrMsrName(msr).empty()) ++counts->Counts[i];
          });
  }
  // The registers are captured before counting starts, and the board facts are stored with an
  // empty write list that PhaseEnds fills.
  void PhaseBegins(BootContext &ctx, const BootPhase &phase) override {
    if (phase.Id != PhaseId::ReadyToBoot) return;
    log_.BeforeReadyToBoot = CaptureMtrrRegisters(ctx.machine);
    log_.ReadyToBoot = report::MtrrReadyToBootFacts{BoardInputs(ctx.scenario), {}};
    writes_->On = true;
  }
  // Counting stops before the counters are read. The last step dereferences the facts PhaseBegins
  // stored, so this must follow a PhaseBegins for the same phase.
  void PhaseEnds(BootContext &ctx, const BootPhase &phase) override {
    if (phase.Id != PhaseId::ReadyToBoot) return;
    writes_->On = false;
    log_.AfterReadyToBoot = CaptureMtrrRegisters(ctx.machine);
    for (const auto &count : writes_->Counts) log_.ReadyToBoot->MtrrWrites.push_back(count.load());
  }
  // A boot that never reaches Ready to Boot still files its log, with empty register lists and no
  // facts.
  void Capture(BootContext &ctx) override { ctx.result.Logs.Put(log_); }

 private:
  std::vector<std::shared_ptr<MtrrUpdateChecker>> checkers_;
  std::shared_ptr<MtrrWriteCounts> writes_;
  MtrrLog log_;
};

// A field the scenario omits keeps its MtrrSpec default. Values are read in an order that matters:
// variable_count has to be known before either list of pairs is checked against it.
void ParseMtrrProcessors(const Field &root, Scenario &s) {
  if (!root.Has("machine") || !root["machine"].Has("mtrr")) return;
  const Field f = root["machine"]["mtrr"];
  MtrrSpec &m = s.ModelSpec<MtrrSpec>();
  f.OnlyKeys({"variable_count", "fixed_supported", "write_combining_supported",
              "physical_address_bits", "cpuid_mtrr_feature", "max_extended_leaf", "def_type",
              "fixed", "variable", "variable_by_processor"});
  if (f.Has("cpuid_mtrr_feature")) m.cpuidMtrrFeature = f["cpuid_mtrr_feature"].Bool();
  if (f.Has("max_extended_leaf")) {
    m.maxExtendedLeaf = uint32_t(f["max_extended_leaf"].Unsigned(0xFFFFFFFF));
    if (m.maxExtendedLeaf < 0x80000000u)
      f["max_extended_leaf"].Fail("must be 0x80000000 or more (CPUID 80000000H EAX)");
  }
  if (f.Has("variable_count")) m.variableCount = unsigned(f["variable_count"].Unsigned(32));
  if (f.Has("fixed_supported")) m.fixedSupported = f["fixed_supported"].Bool();
  if (f.Has("write_combining_supported"))
    m.writeCombiningSupported = f["write_combining_supported"].Bool();
  if (f.Has("physical_address_bits")) {
    m.physicalAddressBits = unsigned(f["physical_address_bits"].Unsigned(52));
    if (m.physicalAddressBits < 32) f["physical_address_bits"].Fail("must be 32 to 52");
  }
  if (f.Has("def_type")) m.defType = f["def_type"].Unsigned();
  if (f.Has("fixed")) {
    Field fx = f["fixed"];
    if (fx.Size() != 11) fx.Fail("expected 11 values (the fixed-range registers in MSR order)");
    // Emptied first so that the list ends with exactly 11 values, whatever it held before.
    m.fixed.clear();
    for (size_t i = 0; i < 11; ++i) m.fixed.push_back(fx.At(i).Unsigned());
  }
  // Shared by the common list and the overrides. It reads variableCount when called, and accepts
  // fewer pairs than that, including none.
  auto pairs = [&](const Field &list) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (list.Size() > m.variableCount) list.Fail("more pairs than variable_count");
    for (size_t i = 0; i < list.Size(); ++i) {
      Field p = list.At(i);
      p.OnlyKeys({"base", "mask"});
      out.push_back({p["base"].Unsigned(), p["mask"].Unsigned()});
    }
    return out;
  };
  if (f.Has("variable")) m.variable = pairs(f["variable"]);
  if (f.Has("variable_by_processor")) {
    Field byCpu = f["variable_by_processor"];
    if (!byCpu.Raw().is_object()) byCpu.Fail("expected an object keyed by processor index");
    // The loader has read machine.processors before the models' sections.
    for (auto it = byCpu.Raw().begin(); it != byCpu.Raw().end(); ++it) {
      // The keys are walked in the raw JSON, so the path for error messages is put together by
      // hand, ending for example in variable_by_processor.2.
      const std::string path = byCpu.Path() + "." + it.key();
      uint64_t index = 0;
      if (ParseUnsigned(it.key(), index) != NumberError::None)
        throw ScenarioError(path, "key must be a processor index");
      if (index >= s.processors)
        throw ScenarioError(path, "no such processor: the board has " +
                                      std::to_string(s.processors) + " (0 to " +
                                      std::to_string(s.processors - 1) + ")");
      // JSON keys differ as text, but two spellings could still parse to one number; without this
      // test the later list would silently replace the earlier.
      if (m.variableByProcessor.count(unsigned(index)))
        throw ScenarioError(path, "processor " + std::to_string(index) + " is given twice");
      m.variableByProcessor[unsigned(index)] = pairs(Field(it.value(), path));
    }
  }
}

void MtrrProcessorsJson(const BootResult &boot, json &report) {
  const MtrrLog &log = boot.Log<MtrrLog>();
  report["mtrrs"] = report::MtrrReportJson(log.BeforeReadyToBoot, log.AfterReadyToBoot,
                                           report::OracleMapViews(), log.ReadyToBoot);
}

void MtrrProcessorsText(std::ostream &out, const json &j) {
  report::Title(out, "Memory type range registers");
  out << report::MtrrReportText(j["mtrrs"]);
}

// The verdict line: whether the processors agree after Ready to Boot, and the default type.
std::string MtrrProcessorsSummary(const json &j) {
  // Read in place: a copy of the state would cost more than the rest of the line.
  const json &mtrrs = j["mtrrs"];
  // Looked up with find because indexing a const JSON object with a missing key is undefined
  // behaviour.
  const auto state = mtrrs.find("after_ready_to_boot");
  if (state == mtrrs.end() || !state->is_object() || !state->contains("processors") ||
      (*state)["processors"].empty())
    return "MTRRs: not read after Ready to Boot";
  const json &after = *state;
  // The type shown is that of processor 0 alone, even when the processors differ. A missing
  // def_type prints as "?", and a missing "agree" counts as a difference.
  const json def = after["processors"][0].value("def_type", json::object());
  return std::string("MTRRs after Ready to Boot: ") +
         (after.value("agree", false) ? "all processors agree" : "processors DIFFER") +
         ", default type " + def.value("type", "?");
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const ModelUnit &MtrrProcessorsUnit() {
  static const ModelUnit unit{"mtrr",
                              {{"machine", "mtrr"}},
                              ParseMtrrProcessors,
                              MakeModel<MtrrProcessorsModel>,
                              {{"memory type range registers", MtrrProcessorsJson,
                                MtrrProcessorsText, MtrrProcessorsSummary}}};
  return unit;
}

}  // namespace sim
