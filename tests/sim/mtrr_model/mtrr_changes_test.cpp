// The MTRR change table of the boot report: each register that Ready to Boot changed, with
// its old and new value decoded and the reason the report can give for it.
#include "sim/report/mtrr_changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/machine/devices/graphics_device.h"
#include "sim/machine/devices/pcie_config_space.h"
#include "sim/report/boot_report.h"
#include "sim/report/mtrr_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using nlohmann::json;
using sim::MtrrRegisterImage;

// Used by one case below, whose expected reason for pair 7 then also names the aperture
// configuration HOB.
constexpr EFI_GUID kApertureConfigHob = {
    0x3B682D57, 0xD402, 0x40A6, {0xB1, 0x34, 0xA0, 0xC4, 0xF6, 0x31, 0x1D, 0x09}};

// Runs a whole simulated boot for the scenario and takes the change table out of the finished
// report, so the tests see what a reader of the report would see.
json Changes(const sim::Scenario &scenario) {
  return sim::report::BootReportJson(sim::RunBoot(scenario))["mtrrs"]["changes"];
}

// The row of `name` in a group; null when the register did not change there.
json RowOf(const json &group, const std::string &name) {
  // The group must have a "registers" array, because the const operator[] of nlohmann::json
  // requires the key to exist. An empty array is fine and gives null.
  for (const json &row : group["registers"])
    if (row["register"] == name) return row;
  return nullptr;
}

std::string Reason(const json &group, const std::string &name) {
  const json row = RowOf(group, name);
  // Indexing a null row would throw; the placeholder text makes a missing row an ordinary mismatch
  // in the test output instead.
  return row.is_null() ? "(no row)" : row["reason"].get<std::string>();
}

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(MtrrChanges, ReferenceBoardSaysWhatChangedAndWhy) {
  const json changes = Changes(sim::ReferenceScenario());
  const json status = {
      {"result", "reprogrammed"},
      {"text",
       "reprogrammed on processors 0-3; all 4 processors agree (before, processor 3 differed)"}};
  EXPECT_EQ(changes["status"], status);
  EXPECT_EQ(changes["default_type"]["reason"],
            "default type WB: the layout is rebuilt over a WB default");
  // The count of 8 follows from the map. UC from 10 GiB to 512 GiB splits into seven naturally
  // aligned powers of two (2, 4, 16, 32, 64, 128 and 256 GiB), and [2 GiB, 4 GiB) takes one more.
  EXPECT_EQ(changes["pairs_in_use"], json::parse(R"({"before": 5, "after": 8, "vcnt": 10})"));
  // The two retypes, and nothing else of the map changed.
  ASSERT_EQ(changes["memory_map"].size(), 2u) << changes["memory_map"].dump(1);
  // The end address is exclusive: 0xB0000000 - 0xA0000000 is the 256 MiB of the aperture.
  const json aperture = {
      {"base", "0xA0000000"},
      {"end", "0xB0000000"},
      {"before", "WC"},
      {"after", "UC"},
      {"reason",
       "the graphics aperture at 0xA0000000 (00:02.0 offset 0x18) is made UC: a register "
       "made it WC"}};
  EXPECT_EQ(changes["memory_map"][0], aperture);
  EXPECT_EQ(changes["memory_map"][1]["base"], "0xFF000000");
  EXPECT_EQ(changes["memory_map"][1]["reason"],
            "the top 16 MiB below 4 GiB are made UC: a register made them WP");

  // Processors with the same changes share a group. Processor 3 started with other registers, so
  // it gets one of its own.
  ASSERT_EQ(changes["groups"].size(), 2u);
  const json &bsp = changes["groups"][0];
  EXPECT_EQ(bsp["processors"], json::parse("[0, 1, 2]"));
  EXPECT_FALSE(bsp["differences_only"].get<bool>());
  // IA32_MTRR_DEF_TYPE and pairs 0-7 changed; the fixed registers and pairs 8, 9 did not.
  std::vector<std::string> names;
  // Compares the full list, so an extra row, a missing one or a different order fails as well.
  for (const json &row : bsp["registers"]) names.push_back(row["register"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"IA32_MTRR_DEF_TYPE", "variable pair 0", "variable pair 1",
                                      "variable pair 2", "variable pair 3", "variable pair 4",
                                      "variable pair 5", "variable pair 6", "variable pair 7"}));
  // In 0xC00, bit 11 (E) and bit 10 (FE) are set and the low byte is type 0, UC.
  EXPECT_EQ(RowOf(bsp, "IA32_MTRR_DEF_TYPE")["before"],
            json::parse(R"({"value": "0x0000000000000C00", "text": "default UC, FE, E"})"));
  // One pair can lose its old range and take a new one in the same boot, so its reason has two
  // parts: why the WC went away, and which larger UC range of the map the new 16 GiB piece belongs
  // to.
  const json pair4 = RowOf(bsp, "variable pair 4");
  EXPECT_EQ(pair4["before"]["text"], "[0xA0000000, 0xB0000000) WC 256 MiB");
  EXPECT_EQ(pair4["after"]["text"], "[0x400000000, 0x800000000) UC 16 GiB");
  EXPECT_EQ(pair4["reason"],
            "WC over the graphics aperture removed: the aperture is made UC; the layout is "
            "recomputed from the range map: it is part of UC [0x280000000, 0x8000000000) of the "
            "map, over default WB");
  EXPECT_TRUE(Has(Reason(bsp, "variable pair 3"), "WP over the top 16 MiB below 4 GiB removed"));
  // The pair that now holds UC [2 GiB, 4 GiB) carries both retypes.
  EXPECT_EQ(Reason(bsp, "variable pair 0"),
            "the layout is recomputed from the range map: it holds UC [0x80000000, 0x100000000) "
            "of the map, over default WB; the graphics aperture at 0xA0000000 (00:02.0 offset "
            "0x18) is made UC: a register made it WC; the top 16 MiB below 4 GiB are made UC: a "
            "register made them WP");

  // Processor 3 lacked the WP pair, so the aperture's WC went into its pair 3: only those two
  // pairs are its own story.
  const json &ap = changes["groups"][1];
  EXPECT_EQ(ap["processors"], json::parse("[3]"));
  // Rows that match processor 0 are left out of such a group, which leaves only the two pairs that
  // held something else before.
  EXPECT_TRUE(ap["differences_only"].get<bool>());
  ASSERT_EQ(ap["registers"].size(), 2u);
  EXPECT_EQ(ap["registers"][0]["before"]["text"], "[0xA0000000, 0xB0000000) WC 256 MiB");
  EXPECT_EQ(ap["registers"][1]["before"]["text"], "not in use");
  for (const json &row : ap["registers"])
    EXPECT_EQ(row["reason"],
              "processor 3 now agrees with processor 0: every processor loads the boot "
              "processor's registers");

  // The text is made from the same JSON. Adjacent literals below join into one string, so an entry
  // of several lines also checks that those lines follow each other directly.
  const std::string text = sim::report::MtrrChangesText(changes);
  for (const char *line : {
           "  variable pairs in use: 5 -> 8 of 10\n",
           "    [0xA0000000, 0xB0000000) WC -> UC: the graphics aperture at 0xA0000000",
           "  registers of processors 0-2:\n"
           "    IA32_MTRR_DEF_TYPE: 0xC00 (default UC, FE, E) -> 0xC06 (default WB, FE, E)\n"
           "      default type WB: the layout is rebuilt over a WB default\n",
           "  registers of processor 3: as on processor 0, and:\n"
           "    variable pair 3: [0xA0000000, 0xB0000000) WC 256 MiB -> [0x800000000, "
           "0x1000000000) UC 32 GiB\n",
       })
    EXPECT_TRUE(Has(text, line)) << line << "\nin\n" << text;
}

// The reference board's host bridge with another upper memory limit at offset 0xA8.
void SetUpperMemoryLimit(sim::ScenarioBuilder &b, uint64_t limit) {
  // Only function 00:00.0 is edited. If the board has no such function, nothing changes.
  for (sim::PciFunctionSpec &f : b.Section<sim::PcieSpec>().functions)
    if (f.bus == 0 && f.device == 0 && f.function == 0) {
      // 0xB0 is 0xA8 plus the 8 bytes of the limit. Taking the maximum grows a short config space
      // without cutting a longer one.
      f.config.resize(std::max<size_t>(f.config.size(), 0xB0));
      // Stored with the lowest byte first: for 0x300000000 the byte at 0xAC becomes 0x03 and the
      // other seven become 0.
      for (int i = 0; i < 8; ++i) f.config[0xA8 + i] = uint8_t(limit >> (8 * i));
    }
}

TEST(MtrrChanges, ReasonsFollowTheBoard) {
  // Each edit is applied to a fresh reference board. The status is matched as a part of the text,
  // the other strings in full. An empty defaultReason expects no default type entry, and an empty
  // row expects no groups at all.
  struct Case {
    const char *name;
    std::function<void(sim::ScenarioBuilder &)> edit;
    std::string status, defaultReason;
    // Map changes of processor 0 as "[base, end) BEFORE -> AFTER: reason".
    std::vector<std::string> map;
    std::string row, rowReason;  // one register of processor 0 and its reason
  };
  const Case cases[] = {
      {"upper limit 12 GiB and the aperture configuration HOB",
       [](sim::ScenarioBuilder &b) {
         // 12 GiB is not a power of two, so the report rounds it up to 16 GiB, 0x400000000. The UC
         // range of the reference map starts at 10 GiB, 0x280000000, so [10 GiB, 16 GiB) turns
         // from UC to WB.
         SetUpperMemoryLimit(b, 0x300000000);
         b.GuidHob(kApertureConfigHob, {1});
       },
       "reprogrammed on processors 0-3",
       "default type WB: the layout is rebuilt over a WB default",
       {"[0xA0000000, 0xB0000000) WC -> UC: the graphics aperture at 0xA0000000 (00:02.0 offset "
        "0x18) is made UC: a register made it WC",
        "[0xFF000000, 0x100000000) WP -> UC: the top 16 MiB below 4 GiB are made UC: a register "
        "made them WP",
        "[0x280000000, 0x400000000) UC -> WB: WB extended above 4 GiB to the host bridge's upper "
        "memory limit 0x300000000 (rounded up to a power of two, 0x400000000)"},
       "variable pair 7",
       "the layout is recomputed from the range map: it is part of UC [0x400000000, "
       "0x8000000000) of the map, over default WB; the aperture configuration HOB asks for UC "
       "there too"},
      {"four pairs and no WC register: the captured default stays",
       [](sim::ScenarioBuilder &b) {
         sim::MtrrSpec &m = b.Section<sim::MtrrSpec>();
         // The count and the list are cut together, and clearing the per-processor pairs gives
         // every processor the same four. The new layout needs 3 pairs, so the fourth, pair 3,
         // ends up free.
         m.variableCount = 4;
         m.variable.resize(4);
         m.variableByProcessor.clear();
       },
       "reprogrammed on processors 0-3; all 4 processors agree",
       "default type UC, the captured default: a layout over a WB default needs more than the 4 "
       "variable pairs",
       {"[0xFF000000, 0x100000000) WP -> UC: the top 16 MiB below 4 GiB are made UC: a register "
        "made them WP"},
       "variable pair 3",
       "WP over the top 16 MiB below 4 GiB removed: they are made UC; freed: the layout "
       "recomputed from the range map needs 3 pairs"},
      // WC stays, and WC inside UC over a WB default takes more than ten pairs.
      {"no graphics device: the WC register is no aperture",
       [](sim::ScenarioBuilder &b) {
         // Vendor ID 0xFFFF is what a PCI read returns when no device is there, so the report has
         // no aperture to tie the WC range to.
         b.Section<sim::GraphicsSpec>().vendorId = 0xFFFF;
         // The low byte 1 is type WC. The lowest address bit of the mask is bit 28, which gives
         // 256 MiB starting at 0xA0000000.
         b.Section<sim::MtrrSpec>().variable.push_back({0xA0000001, 0x7FF0000800});
       },
       "reprogrammed on processors 0-3",
       "default type UC, the captured default: a layout over a WB default needs more than the 10 "
       "variable pairs",
       {"[0xFF000000, 0x100000000) WP -> UC: the top 16 MiB below 4 GiB are made UC: a register "
        "made them WP"},
       "variable pair 4",
       "freed: the layout recomputed from the range map needs 4 pairs"},
      // Nothing changed: the status says why, as far as the writes tell.
      {"no MTRRs",
       [](sim::ScenarioBuilder &b) { b.Section<sim::MtrrSpec>().cpuidMtrrFeature = false; },
       "no register changed: no usable MTRRs on processor 0 (CPUID 01H EDX bit 12 clear)",
       "",
       {},
       "",
       ""},
      {"UEFI 1.10: the handler is never registered",
       [](sim::ScenarioBuilder &b) { b.Revision(0x0001000A); },
       "no register changed: no MTRR was written at Ready to Boot (the computation did not run, "
       "or failed)",
       "",
       {},
       "",
       ""},
      {"the minimal board: WB everywhere already",
       [](sim::ScenarioBuilder &b) { b = sim::ScenarioBuilder(); },
       "no register changed: the MTRRs were rewritten with the values they held",
       "",
       {},
       "",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that no edit carries over. The minimal board case replaces the
    // whole builder instead of changing it.
    sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
    c.edit(b);
    const json changes = Changes(b.Build());
    EXPECT_TRUE(Has(changes["status"]["text"], c.status)) << changes["status"];
    if (c.defaultReason.empty())
      EXPECT_FALSE(changes.contains("default_type"));
    else
      EXPECT_EQ(changes["default_type"]["reason"], c.defaultReason);
    std::vector<std::string> map;
    // The key may be absent when nothing changed; the empty array then yields an empty list, which
    // is what those cases expect.
    for (const json &m : changes.value("memory_map", json::array()))
      map.push_back("[" + m["base"].get<std::string>() + ", " + m["end"].get<std::string>() + ") " +
                    m["before"].get<std::string>() + " -> " + m["after"].get<std::string>() + ": " +
                    m["reason"].get<std::string>());
    EXPECT_EQ(map, c.map);
    if (!c.row.empty()) {
      // The first group is the one that holds processor 0.
      EXPECT_EQ(Reason(changes["groups"][0], c.row), c.rowReason);
    } else {
      EXPECT_FALSE(changes.contains("groups"));
    }
  }
}

// A small processor: 36 address bits, four pairs, the fixed registers all WB.
MtrrRegisterImage Cpu(unsigned processor, uint64_t defType, std::vector<sim::MtrrPair> pairs) {
  MtrrRegisterImage image;
  image.Processor = processor;
  image.CpuidMtrrFeature = image.HasCap = image.HasFixed = true;
  image.AddressBits = 36;
  // The low byte is the number of variable pairs, 4; bit 8 (FIX) reports the fixed registers and
  // bit 10 the WC type.
  image.Cap = 0x504;
  image.DefType = defType;
  image.Fixed.fill(0x0606060606060606);
  // Pads the list with zero pairs, which are not valid, to match the count in Cap. More than four
  // pairs would be cut off.
  pairs.resize(4);
  image.Variable = pairs;
  return image;
}

TEST(MtrrChanges, ProcessorsThatDisagreeAndChangesWithoutAReason) {
  // Both masks have bit 31 as their lowest address bit, so each pair covers 2 GiB: WB over [0, 2
  // GiB) and UC over [2 GiB, 4 GiB).
  const sim::MtrrPair wb2g{0x6, 0xF80000800}, uc2g{0x80000000, 0xF80000800};
  std::vector<MtrrRegisterImage> before = {Cpu(0, 0xC00, {wb2g}), Cpu(1, 0xC00, {wb2g, uc2g}),
                                           Cpu(2, 0xC00, {wb2g})};
  // Processor 2 gets its own earlier image as the result, so it counts as unchanged and still
  // differs from processor 0.
  std::vector<MtrrRegisterImage> after = {Cpu(0, 0xC06, {uc2g}), Cpu(1, 0xC06, {uc2g}), before[2]};
  // Entry 2 is IA32_MTRR_FIX16K_A0000. Its eight bytes each give the type of 16 KiB, 128 KiB in
  // all, and 0 is UC.
  after[0].Fixed[2] = after[1].Fixed[2] = 0;  // A0000-BFFFF made UC: nothing asked for it
  const sim::report::MtrrMapViews views = sim::report::OracleMapViews();
  sim::report::MtrrReadyToBootFacts facts;
  facts.Board.UpperMemoryLimitRegister = 0x80000000;  // memory ends at 2 GiB: nothing to extend
  const json report = sim::report::MtrrReportJson(before, after, views, facts);
  const json &changes = report["changes"];
  EXPECT_EQ(changes["status"]["text"],
            "reprogrammed on processors 0, 1; processor 2 unchanged; processor 2 still differs "
            "from processor 0");
  // One group for each processor: 0 sets the reference, 1 started with an extra pair, and 2 did
  // not change.
  ASSERT_EQ(changes["groups"].size(), 3u);
  const json &bsp = changes["groups"][0];
  EXPECT_TRUE(Has(Reason(bsp, "IA32_MTRR_FIX16K_A0000"), "no reason the report can name"));
  EXPECT_EQ(RowOf(bsp, "IA32_MTRR_FIX16K_A0000")["after"]["text"], "A0000-BFFFF UC");
  // The map changed below 1 MiB and above 4 GiB (UC default -> WB default), and the report
  // knows no board fact behind either.
  for (const json &m : changes["memory_map"])
    EXPECT_EQ(m["reason"], "no reason the report can name") << m.dump();
  // With an empty map the loop above would pass without having checked anything.
  ASSERT_FALSE(changes["memory_map"].empty());

  // Processor 1 ends as processor 0 does; only its own pair 1 is listed.
  const json &one = changes["groups"][1];
  // Pair 0 went from WB to UC just as on processor 0, so it is not repeated. Pair 1 was in use
  // only here.
  EXPECT_TRUE(one["differences_only"].get<bool>());
  ASSERT_EQ(one["registers"].size(), 1u) << one.dump(1);
  EXPECT_EQ(one["registers"][0]["register"], "variable pair 1");
  EXPECT_TRUE(Has(one["registers"][0]["reason"], "processor 1 now agrees with processor 0"));

  // Processor 2 kept its registers: no rows, and the note says it still differs.
  const json &two = changes["groups"][2];
  // This group is not a list of deviations from processor 0's changes: processor 2 changed
  // nothing, so it has no rows, and the note carries the message.
  EXPECT_FALSE(two["differences_only"].get<bool>());
  EXPECT_TRUE(two["registers"].empty());
  EXPECT_EQ(two["note"], "processor 2 differs from processor 0 after Ready to Boot");
  const std::string text = sim::report::MtrrChangesText(changes);
  EXPECT_TRUE(Has(text,
                  "  registers of processor 2 (processor 2 differs from processor 0 after "
                  "Ready to Boot):\n    none changed\n"))
      << text;

  // A processor that already held what processor 0 ends with gets a row saying so.
  before[1].Variable[0] = uc2g;
  // Processor 1 now starts with the UC pair that processor 0 only ends with. Its pair 0 does not
  // change while processor 0's does, and that deviation is worth a row of its own.
  before[1].Variable[1] = {};
  const json held = sim::report::MtrrReportJson(before, after, views)["changes"];
  const json &row = held["groups"][1]["registers"][0];
  EXPECT_EQ(row["register"], "variable pair 0");
  EXPECT_EQ(row["reason"], "unchanged: processor 1 already held what processor 0 now holds");
}

TEST(MtrrChanges, StatusWithoutChangesOrCaptures) {
  // The same images serve as before and after. Equal registers alone cannot tell a failed
  // computation from one that wrote the values already there, so the expected text names both.
  const std::vector<MtrrRegisterImage> same = {Cpu(0, 0xC06, {{0x80000000, 0xF80000800}})};
  EXPECT_EQ(sim::report::MtrrReadyToBootStatus(same, same)["text"],
            "no register changed: the computation failed, so it wrote nothing, or the registers "
            "already held its layout");
  MtrrRegisterImage noFix = same[0];
  // Keeps the four pairs but clears the FIX bit that Cpu() sets. The CPUID feature is still
  // reported, so the status has to name the capability register as the cause.
  noFix.Cap = 0x4;
  EXPECT_EQ(sim::report::MtrrReadyToBootStatus({noFix}, {noFix})["text"],
            "no register changed: no usable MTRRs on processor 0 (IA32_MTRRCAP.FIX clear)");
  // Empty lists stand for a boot that never reached the capture, which must not read as "no
  // register changed".
  const json none = sim::report::MtrrReportJson({}, {});
  EXPECT_EQ(none["changes"]["status"]["result"], "not captured");
  EXPECT_EQ(sim::report::MtrrChangesText(none["changes"]),
            "  the boot ended before Ready to Boot: no registers captured\n");
}

}  // namespace
