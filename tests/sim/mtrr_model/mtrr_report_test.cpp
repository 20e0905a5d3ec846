// The MTRR section of the boot report: the listing of the variable registers, the decoded
// fixed registers and default type, and whether the processors agree.
#include "sim/report/mtrr_report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/machine/mtrr_model.h"
#include "sim/report/boot_report.h"
#include "sim/scenario/boot_runner.h"

namespace {

using nlohmann::json;
using sim::MtrrRegisterImage;

// A 39-bit processor with ten variable pairs after a typical Ready-to-Boot layout, plus a few
// pairs that exercise the odd corners of the listing.
MtrrRegisterImage KnownImage(unsigned processor = 0) {
  MtrrRegisterImage image;
  image.Processor = processor;
  image.CpuidMtrrFeature = true;
  image.AddressBits = 39;
  image.HasCap = true;
  // The low byte says 10 pairs and must stay in step with the number of entries in Variable below.
  image.Cap = 0x50A;
  image.DefType = 0xC06;
  image.HasFixed = true;
  image.Fixed.fill(0x0606060606060606);
  image.Fixed[2] = 0;                   // A0000-BFFFF UC
  // Each byte of this register types 4 KiB, lowest address in the lowest byte, so the single 5
  // covers just the first page.
  image.Fixed[3] = 0x0000000000000005;  // C0000-C0FFF WP, the rest UC
  // The size follows from the lowest address bit set in the mask: 0x7F80000800 without its valid
  // bit has bit 31 lowest, which is 2 GiB. Other tests count on the order and on the clear valid
  // bit in the second pair, so a change here moves their expected register numbers and totals.
  image.Variable = {
      {0x80000000, 0x7F80000800},    // UC [2 GiB, 4 GiB)
      {0x40000000, 0x7FC0000000},    // valid bit clear: not listed
      {0x6, 0x7F80000800},           // WB [0, 2 GiB)
      {0x2000000000, 0x6000000800},  // UC [128 GiB, 256 GiB)
      {0xC0005, 0x7FFFFFF800},       // WP, one 4 KiB page
      {0xE0000001, 0x7FF0000800},    // WC [3.5 GiB, +256 MiB)
      {0x6, 0x7F7FFFF800},           // a mask with a hole
      {},
      {},
      {},
  };
  return image;
}

TEST(MtrrReport, VariableListingLooksLikeTheOperatingSystems) {
  // Pairs without the valid bit are skipped but the others keep their register number, hence no
  // reg01. Bases are shown in whole megabytes, so 0xC0000 reads 0MB, while a size below 1 MB
  // switches to KB. For the mask with a hole the size comes from its lowest address bit, 12,
  // giving 4KB, and the note adds the mask without its valid bit.
  EXPECT_EQ(sim::report::MtrrVariableListing(KnownImage()),
            "reg00: base=0x080000000 ( 2048MB), size= 2048MB, count=1: uncachable\n"
            "reg02: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back\n"
            "reg03: base=0x2000000000 (131072MB), size=131072MB, count=1: uncachable\n"
            "reg04: base=0x0000c0000 (    0MB), size=    4KB, count=1: write-protect\n"
            "reg05: base=0x0e0000000 ( 3584MB), size=  256MB, count=1: write-combining\n"
            "reg06: base=0x000000000 (    0MB), size=    4KB, count=1: write-back "
            "(non-contiguous mask 0x7F7FFFF000)\n");
  // The width decides which mask bits count: the same mask on a 36-bit processor would set
  // reserved bits, and only bits 35:12 are looked at.
  EXPECT_EQ(sim::report::MtrrListingLine(0, {0x6, 0xF80000800}, 36),
            "reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back");
  // An image with no pairs gives an empty listing, without any heading.
  EXPECT_EQ(sim::report::MtrrVariableListing(MtrrRegisterImage{}), "");
}

TEST(MtrrReport, DecodesDefaultTypeAndFixedRegisters) {
  // 0xC06 splits into 0x800 (E), 0x400 (FE) and type 6, write-back.
  EXPECT_EQ(sim::report::MtrrDefTypeText(0xC06),
            "0xC06: default write-back, fixed ranges enabled (FE), MTRRs enabled (E)");
  EXPECT_EQ(sim::report::MtrrDefTypeText(0x0),
            "0x0: default uncachable, fixed ranges disabled (FE clear), MTRRs disabled (E clear)");
  // Type 7 has no name, so the number is printed instead and the rest of the register is still
  // decoded.
  EXPECT_EQ(sim::report::MtrrDefTypeText(0x807),
            "0x807: default ?(0x07), fixed ranges disabled (FE clear), MTRRs enabled (E)");

  const json cpu = sim::report::MtrrImageJson(KnownImage());
  ASSERT_EQ(cpu["fixed"].size(), 11u);
  // Neighbouring bytes of the same type are merged: eight 64 KiB pieces of write-back become one
  // range ending at 8 * 0x10000 = 0x80000.
  EXPECT_EQ(cpu["fixed"][0]["ranges"],
            json::parse(R"([{"base": "0x0", "end": "0x80000", "type": "WB"}])"));
  EXPECT_EQ(cpu["fixed"][3]["value"], "0x0000000000000005");
  // JSON ends are exclusive, so the first page ends at 0xC1000; the text form further down shows
  // the same range with an inclusive end, C0FFF.
  EXPECT_EQ(cpu["fixed"][3]["ranges"],
            json::parse(R"([{"base": "0xC0000", "end": "0xC1000", "type": "WP"},
                            {"base": "0xC1000", "end": "0xC8000", "type": "UC"}])"));
  EXPECT_EQ(cpu["variable"][0]["range"],
            json::parse(R"({"base": "0x80000000", "end": "0x100000000", "type": "UC",
                            "contiguous": true})"));
  EXPECT_EQ(cpu["def_type"]["value"], "0x0000000000000C06");
  EXPECT_EQ(cpu["mtrrcap"]["value"], "0x000000000000050A");
  // A pair with the valid bit clear stays in the JSON with its index, but gets no range since it
  // maps nothing.
  EXPECT_FALSE(cpu["variable"][1]["valid"].get<bool>());
  EXPECT_FALSE(cpu["variable"][1].contains("range"));
  EXPECT_EQ(cpu["def_type"]["type"], "WB");
  EXPECT_EQ(cpu["mtrrcap"]["vcnt"], 10);

  // The text is made from the JSON and not from the images, so anything it prints has to be
  // present there first.
  const std::string text = sim::report::MtrrStateText(sim::report::MtrrStateJson({KnownImage()}));
  // Most of these strings end in a newline, which makes the search reject extra text at the end of
  // the line. Of the ten pairs, the second and the last three lack the valid bit, which leaves the
  // 6 in use.
  for (const char *line : {
           "IA32_MTRRCAP 0x50A: VCNT 10, fixed registers, write-combining; 39 address bits\n",
           "IA32_MTRR_DEF_TYPE 0xC06: default write-back, fixed ranges enabled (FE), MTRRs "
           "enabled (E)\n",
           "IA32_MTRR_FIX64K_00000 (0x250) 0x0606060606060606: 00000-7FFFF WB\n",
           "IA32_MTRR_FIX16K_A0000 (0x259) 0x0000000000000000: A0000-BFFFF UC\n",
           "IA32_MTRR_FIX4K_C0000  (0x268) 0x0000000000000005: C0000-C0FFF WP, C1000-C7FFF UC\n",
           "variable registers (10 pairs, 6 in use):\n",
           "      reg05: base=0x0e0000000 ( 3584MB), size=  256MB, count=1: write-combining\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
}

TEST(MtrrReport, SaysWhetherProcessorsAgree) {
  std::vector<MtrrRegisterImage> images = {KnownImage(0), KnownImage(1), KnownImage(2),
                                           KnownImage(3)};
  // The four images differ only in their processor number, which must not count as a disagreement.
  sim::report::MtrrAgreement agreement = sim::report::CompareMtrrImages(images);
  EXPECT_TRUE(agreement.AllAgree);
  EXPECT_TRUE(agreement.Differ.empty());
  std::string text = sim::report::MtrrStateText(sim::report::MtrrStateJson(images));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("  processors 0-3:\n", 0), 0u) << text;
  EXPECT_NE(text.find("  all 4 processors agree\n"), std::string::npos) << text;

  images[2].DefType = 0xC00;
  // Only the valid bit is added, so the mask is named as different and the base is not. It also
  // makes pair 1 appear in the listing of processor 2, as reg01 with 1024MB.
  images[2].Variable[1].Mask = 0x7FC0000800;
  images[3].Fixed[10] = 0;
  // This leaves nine pairs against ten. The removed pair was all zeros, so the report must treat a
  // missing register as different from one that reads zero, and it names both halves of pair 9.
  images[3].Variable.pop_back();
  agreement = sim::report::CompareMtrrImages(images);
  EXPECT_FALSE(agreement.AllAgree);
  ASSERT_EQ(agreement.Differ.size(), 2u);
  EXPECT_EQ(agreement.Differ[0].Processor, 2u);
  // Processor 0 is the reference, and the names come in a fixed order: the default type ahead of
  // the variable pair here, fixed registers ahead of variable ones for processor 3.
  EXPECT_EQ(agreement.Differ[0].Registers,
            (std::vector<std::string>{"IA32_MTRR_DEF_TYPE", "IA32_MTRR_PHYSMASK1"}));
  EXPECT_EQ(agreement.Differ[1].Processor, 3u);
  EXPECT_EQ(agreement.Differ[1].Registers,
            (std::vector<std::string>{"IA32_MTRR_FIX4K_F8000", "IA32_MTRR_PHYSBASE9",
                                      "IA32_MTRR_PHYSMASK9"}));

  const json state = sim::report::MtrrStateJson(images);
  EXPECT_FALSE(state["agree"].get<bool>());
  EXPECT_EQ(state["differ"][0]["processor"], 2);
  text = sim::report::MtrrStateText(state);
  // Processors with equal registers share one block, so 0 and 1 are listed together while 2 and 3
  // each get their own.
  for (const char *line : {
           "  processors 0, 1:\n",
           "  processor 2:\n",
           "  processor 3:\n",
           "  processor 2 differs from processor 0 in IA32_MTRR_DEF_TYPE, IA32_MTRR_PHYSMASK1\n",
           "      reg01: base=0x040000000 ( 1024MB), size= 1024MB, count=1: uncachable\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  EXPECT_EQ(text.find("all 4 processors agree"), std::string::npos);
}

TEST(MtrrReport, ImageFromCapturedMsrsMatchesTheProcessor) {
  sim::Machine machine;
  sim::MtrrProcessorSpec spec;
  spec.VariableCount = 3;
  spec.PhysicalAddressBits = 39;
  spec.DefType = 0xC06;
  spec.Fixed[5] = 0x0505050505050505;
  spec.Variable = {{0x80000000, 0x7F80000800}};
  sim::ConfigureMtrrProcessor(machine.Bsp(), spec);
  // The image builder receives every MSR the processor has and must pass over those that do not
  // belong to the MTRRs.
  machine.Bsp().DefineMsr(0x1B, 0xFEE00900);  // not an MTRR

  const std::vector<std::pair<uint32_t, uint64_t>> msrs(machine.Bsp().Msrs().begin(),
                                                        machine.Bsp().Msrs().end());
  // The width is passed separately because it comes from CPUID and cannot be derived from the list
  // of MSRs.
  EXPECT_EQ(sim::report::MtrrImageFromMsrs(0, msrs, 39), sim::CaptureMtrrRegisters(machine.Bsp()));
}

TEST(MtrrReport, ProcessorWithoutMtrrs) {
  sim::Machine machine;
  sim::MtrrProcessorSpec spec;
  spec.CpuidMtrrFeature = false;
  sim::ConfigureMtrrProcessor(machine.Bsp(), spec);
  const json state = sim::report::MtrrStateJson(sim::CaptureMtrrRegisters(machine));
  EXPECT_TRUE(state["processors"][0]["mtrrcap"].is_null());
  // The whole text is compared, so this also fixes that no register lines and no agreement line
  // appear for this single processor.
  EXPECT_EQ(sim::report::MtrrStateText(state),
            "  processor 0:\n    no MTRRs (CPUID 01H EDX bit 12 clear)\n");
}

TEST(MtrrReport, BeforeAndAfterWithTheEffectiveMapPluggedIn) {
  sim::report::MtrrMapViews views;
  views.EffectiveMap = [](const MtrrRegisterImage &image) {
    return json::array({{{"base", "0x0"}, {"end", "0x80000000"}, {"type", "WB"}},
                        {{"base", "0x80000000"},
                         {"end", image.DefType == 0xC06 ? "0x100000000" : "0xC0000000"},
                         {"type", "UC"}}});
  };
  MtrrRegisterImage before = KnownImage(), after = KnownImage();
  before.DefType = 0xC00;
  const json report = sim::report::MtrrReportJson({before}, {after}, views);
  EXPECT_EQ(report["after_ready_to_boot"]["processors"][0]["memory_map"][1]["end"], "0x100000000");
  const std::string text = sim::report::MtrrReportText(report);
  const size_t beforeAt = text.find("MTRRs before Ready to Boot\n");
  const size_t afterAt = text.find("MTRRs after Ready to Boot\n");
  ASSERT_NE(beforeAt, std::string::npos) << text;
  ASSERT_NE(afterAt, std::string::npos) << text;
  EXPECT_LT(beforeAt, afterAt);
  // The two sections have different range ends, so finding this one shows that the map was
  // computed from the earlier image.
  EXPECT_NE(text.find("[0x80000000, 0xC0000000) UC", beforeAt), std::string::npos) << text;
  EXPECT_NE(text.find("[0x80000000, 0x100000000) UC", afterAt), std::string::npos) << text;
  EXPECT_NE(text.find("effective memory map:\n"), std::string::npos);

  // A map that cannot be computed is said so, and the rest of the report stands.
  views.EffectiveMap = [](const MtrrRegisterImage &) -> json {
    // The exception must not leave MtrrReportJson; its message is carried through the JSON into
    // the text checked below.
    throw std::length_error("too many ranges");
  };
  const json failedJson = sim::report::MtrrReportJson({before}, {after}, views);
  const std::string failed = sim::report::MtrrReportText(failedJson);
  // Nor does the change table claim the map stayed as it was.
  EXPECT_FALSE(failedJson["changes"].contains("memory_map"));
  EXPECT_EQ(failed.find("effective memory map of processor 0"), std::string::npos) << failed;
  EXPECT_NE(failed.find("effective memory map not available: too many ranges\n"), std::string::npos)
      << failed;
  // The variable listing does not depend on the map and must still be printed.
  EXPECT_NE(failed.find("reg05: "), std::string::npos);

  // Without the oracle the map is left out, not invented.
  const json plain = sim::report::MtrrReportJson({before}, {after});
  // Leaving out the views argument drops the key altogether, and the text then has no line about
  // the map, not even that it is unavailable.
  EXPECT_FALSE(plain["after_ready_to_boot"]["processors"][0].contains("memory_map"));
  EXPECT_EQ(sim::report::MtrrReportText(plain).find("effective memory map"), std::string::npos);
}

TEST(MtrrReport, OracleGivesTheEffectiveMapAndThePicture) {
  MtrrRegisterImage before;
  before.CpuidMtrrFeature = before.HasCap = before.HasFixed = true;
  before.AddressBits = 36;
  before.Cap = 0x502;
  before.DefType = 0xC00;  // default UC, fixed registers on
  before.Fixed.fill(0x0606060606060606);
  // One valid pair makes [0, 2 GiB) write-back over an uncachable default. The second pair is
  // unused and keeps the count at the 2 given in Cap.
  before.Variable = {{0x6, 0xF80000800}, {}};
  MtrrRegisterImage after = before;
  after.DefType = 0xC06;
  after.Variable = {{0x80000000, 0xF80000800}, {}};  // UC [2 GiB, 4 GiB) over default WB

  const json report = sim::report::MtrrReportJson({before}, {after}, sim::report::OracleMapViews());
  // The fixed registers are write-back too, so the first megabyte merges into the range above it.
  // The map ends at 0x1000000000, which is 2^36 for 36 address bits.
  EXPECT_EQ(report["before_ready_to_boot"]["processors"][0]["memory_map"],
            json::parse(R"([{"base": "0x0", "end": "0x80000000", "type": "WB"},
                            {"base": "0x80000000", "end": "0x1000000000", "type": "UC"}])"));
  // With write-back as the default, the uncachable pair cuts the address space in three, and the
  // parts below and above it take the default type.
  EXPECT_EQ(report["after_ready_to_boot"]["processors"][0]["memory_map"],
            json::parse(R"([{"base": "0x0", "end": "0x80000000", "type": "WB"},
                            {"base": "0x80000000", "end": "0x100000000", "type": "UC"},
                            {"base": "0x100000000", "end": "0x1000000000", "type": "WB"}])"));

  const std::string svg = sim::report::MtrrMemoryMapSvg(before, after);
  EXPECT_EQ(svg.rfind("<svg", 0), 0u) << svg.substr(0, 80);
  EXPECT_NE(svg.find("before Ready to Boot"), std::string::npos);
  EXPECT_NE(svg.find("after Ready to Boot"), std::string::npos);
}

// The section's JSON has one hexadecimal style and one range style: register contents at 16
// digits, addresses without leading zeros, upper-case digits after "0x"; ranges as
// {"base", "end"} with an exclusive end, never a "limit" or a "size".
void CheckConventions(const json &node, const std::string &path, std::vector<std::string> &bad) {
  // Static, so the patterns are compiled once and not at each level of the recursion. The address
  // pattern allows a leading zero only for 0x0 itself.
  static const std::regex hex("0x[0-9A-F]+"), address("0x(0|[1-9A-F][0-9A-F]*)");
  // Checks length alone, n digits plus the two characters of the prefix; the digits themselves are
  // checked when the walk reaches the string.
  auto digits = [&](const json &v, const std::string &at, size_t n) {
    if (!v.is_string() || v.get<std::string>().size() != n + 2) bad.push_back(at + " width");
  };
  if (node.is_string()) {
    const std::string text = node.get<std::string>();
    // A value, not a sentence that starts with one (the decoded texts).
    const bool value = text.rfind("0x", 0) == 0 && text.find(' ') == std::string::npos;
    if (value && !std::regex_match(text, hex)) bad.push_back(path + " " + text);
    return;
  }
  if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i)
      CheckConventions(node[i], path + "[" + std::to_string(i) + "]", bad);
    return;
  }
  if (!node.is_object()) return;
  if (node.contains("limit") || node.contains("size")) bad.push_back(path + " has limit/size");
  // A node with a mask is a register pair, whose base is raw contents at 16 digits. It is tested
  // before the range case, where a base is an address and may not be padded.
  if (node.contains("mask")) {
    digits(node["base"], path + ".base", 16);
    digits(node["mask"], path + ".mask", 16);
  } else if (node.contains("end")) {
    for (const char *key : {"base", "end"})
      if (!std::regex_match(node[key].get<std::string>(), address))
        bad.push_back(path + "." + key + " " + node[key].get<std::string>());
    // Ends are exclusive, so a base equal to its end would be an empty range and is reported like
    // a reversed one.
    if (std::stoull(node["base"].get<std::string>(), nullptr, 16) >=
        std::stoull(node["end"].get<std::string>(), nullptr, 16))
      bad.push_back(path + " empty range");
  }
  // Values that are not strings are passed over here, since the width rule concerns register
  // contents.
  if (node.contains("value") && node["value"].is_string())
    digits(node["value"], path + ".value", 16);
  // MTRR numbers fit three digits, such as 0x250.
  if (node.contains("msr")) digits(node["msr"], path + ".msr", 3);
  // Children are visited after the node's own checks, whichever branch was taken, so nested ranges
  // and registers are covered as well.
  for (auto it = node.begin(); it != node.end(); ++it)
    CheckConventions(it.value(), path + "." + it.key(), bad);
}

TEST(MtrrReport, JsonHasOneHexStyleAndOneRangeStyle) {
  // The section comes from a complete run of the reference scenario, so the conventions are tested
  // on real report output and not on a prepared image.
  const json mtrrs = sim::report::BootReportJson(sim::RunBoot(sim::ReferenceScenario()))["mtrrs"];
  ASSERT_TRUE(mtrrs.is_object());
  std::vector<std::string> bad;
  CheckConventions(mtrrs, "mtrrs", bad);
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
  // The walk saw each kind of field.
  const json &cpu = mtrrs["after_ready_to_boot"]["processors"][0];
  // The walk reports nothing for fields that are absent, so these checks make sure that the
  // registers, fixed ranges and memory map were there to be examined.
  EXPECT_EQ(cpu["variable"][0]["base"], "0x0000000080000000");
  EXPECT_EQ(cpu["fixed"][2]["ranges"][0], json::parse(R"({"base": "0xA0000", "end": "0xC0000",
                                                           "type": "UC"})"));
  // 0x8000000000 is 2^39, the end of a 39-bit address space.
  EXPECT_EQ(cpu["memory_map"].back()["end"], "0x8000000000");
}

}  // namespace
