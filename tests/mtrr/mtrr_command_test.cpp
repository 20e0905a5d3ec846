// platinit-sim mtrr, run as a user runs it: the worked examples, the JSON form, the picture
// and the answers to bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Exit is the status the tool returned, or -1 when it did not exit normally. The tests expect 0
// for an answer, 1 for a refused request and 2 for input or output the tool cannot use.
struct ToolRun {
  int Exit;
  std::string Out, Err;
};

// `output`: where standard output goes (empty: a file the result holds).
ToolRun Mtrr(const std::string &args, const std::string &output = "") {
  // Test processes run side by side: every file name carries this process's id.
  const std::string stem = ::testing::TempDir() + "mtrr_command_" + std::to_string(getpid());
  // The names stay the same from call to call, so a run overwrites the files of the one before,
  // and runs within a test process must follow each other.
  const std::string out = stem + ".out", err = stem + ".err";
  // When output names another target nothing writes this file, and a leftover from the previous
  // run would be returned as the output of this one.
  std::remove(out.c_str());
  // Standard input is empty unless `args` redirects it (the later redirection wins).
  const std::string command = std::string(PLATINIT_SIM_EXE) + " mtrr </dev/null " + args + " >" +
                              (output.empty() ? out : output) + " 2>" + err;
  // The command goes through the shell, so args may hold quotes and redirections, such as '' for
  // an empty file name.
  const int status = std::system(command.c_str());
  auto slurp = [](const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

nlohmann::json Json(const std::string &args, int exitCode = 0) {
  // A refusal prints a document too, so it can be parsed like an answer. Output that is not JSON
  // makes parse throw, which fails the test.
  const ToolRun r = Mtrr("--json " + args);
  EXPECT_EQ(r.Exit, exitCode) << args << "\n" << r.Err;
  return nlohmann::json::parse(r.Out);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs VariableOf(const nlohmann::json &j) {
  Pairs pairs;
  // Keeps the printed order and spelling, so a changed slot order or a padded number such as 0x06
  // for 0x6 fails the comparison.
  for (const auto &v : j["variable"]) pairs.push_back({v["base"], v["mask"]});
  return pairs;
}

TEST(MtrrCommand, WorkedExamples) {
  // slots runs parallel to variable. For 0:3G:WB the layout is emitted from the top down, so slot
  // 0 has the 1 GiB block at 2 GiB and slot 1 the 2 GiB block at 0. The last request lies below 1
  // MiB, where the fixed registers decide, and uses no pair.
  struct Case {
    const char *args;
    const char *status;
    Pairs variable;
    std::vector<int> slots;
  } cases[] = {
      {"1M:1M:WB", "EFI_SUCCESS", {{"0x100006", "0xFFFF00800"}}, {0}},
      {"0:2G:WB", "EFI_SUCCESS", {{"0x6", "0xF80000800"}}, {0}},
      {"0:3G:WB", "EFI_SUCCESS", {{"0x80000006", "0xFC0000800"}, {"0x6", "0xF80000800"}}, {0, 1}},
      {"0:4G:WB 3G:512M:UC",
       "EFI_SUCCESS",
       {{"0x6", "0xF00000800"}, {"0xC0000000", "0xFE0000800"}},
       {0, 1}},
      {"0:4G:WB 1G:1G:WT 0x60000000:256M:UC",
       "EFI_SUCCESS",
       {{"0x6", "0xF00000800"}, {"0x40000004", "0xFC0000800"}, {"0x60000000", "0xFF0000800"}},
       {0, 1, 2}},
      {"--default WB 2G:2G:UC", "EFI_SUCCESS", {{"0x80000000", "0xF80000800"}}, {0}},
      {"--width 36 32G:32G:WB", "EFI_SUCCESS", {{"0x800000006", "0x800000800"}}, {0}},
      {"0xA0000:128K:UC", "EFI_SUCCESS", {}, {}},
  };
  for (const Case &c : cases) {
    const auto j = Json(c.args);
    EXPECT_EQ(j["status"], c.status) << c.args;
    EXPECT_EQ(VariableOf(j), c.variable) << c.args;
    std::vector<int> slots;
    for (const auto &v : j["variable"]) slots.push_back(v["slot"]);
    EXPECT_EQ(slots, c.slots) << c.args;
    EXPECT_EQ(j["used"], c.variable.size()) << c.args;
    EXPECT_EQ(j["fixed"].size(), 11u) << c.args;
    // The prefix test picks the case that asks for default WB. 0xC00 is the two enable bits with
    // type UC, and 0xC06 the same bits with WB.
    EXPECT_EQ(j["def_type"], std::string(c.args).find("--default WB") == 0 ? "0xC06" : "0xC00")
        << c.args;
  }
  const auto low = Json("0xC0000:4K:WP");
  // 0xC0000 is the lowest byte of the fourth fixed register and WP is 5. Numbers are printed
  // without leading zeros, which leaves 0x5.
  EXPECT_EQ(low["fixed"][3], "0x5");
  const auto all = Json("0:2G:WB");
  for (int k = 0; k < 11; ++k) EXPECT_EQ(all["fixed"][k], "0x606060606060606") << k;
}

TEST(MtrrCommand, RefusalsPrintTheStatusAndExitWithOne) {
  struct Case {
    const char *args, *status;
  } cases[] = {
      {"0x1001:4K:WB", "EFI_UNSUPPORTED"},
      {"0x1000:0x234:WB", "EFI_UNSUPPORTED"},
      {"60G:8G:WB", "EFI_UNSUPPORTED"},
      {"0x82000:8K:UC", "EFI_UNSUPPORTED"},
      {"1M:0:WB", "EFI_INVALID_PARAMETER"},
      {"--vcnt 1 0:2G:WB 4G:4G:WB", "EFI_OUT_OF_RESOURCES"},
      {"--vcnt 0 0:2G:WB", "EFI_UNSUPPORTED"},
      {"--scratch 100 0:3G:WB", "EFI_BUFFER_TOO_SMALL"},
  };
  for (const Case &c : cases) {
    const auto j = Json(c.args, 1);
    EXPECT_EQ(j["status"], c.status) << c.args;
    EXPECT_TRUE(j["variable"].empty()) << c.args;
    EXPECT_EQ(j["def_type"], "0x0") << c.args;  // the settings value as it was
  }
  // The layout for 3 GiB does not fit in 100 bytes, so the need reported must be larger than what
  // was given.
  EXPECT_GT(Json("--scratch 100 0:3G:WB", 1)["scratch_needed"].get<int>(), 100);
}

TEST(MtrrCommand, TextNamesStatusPairsFixedChangesAndCount) {
  const ToolRun r = Mtrr("0:4G:WB 3G:512M:UC");
  EXPECT_EQ(r.Exit, 0);
  for (const char *want : {"status: EFI_SUCCESS", "slot 0", "base 0x6", "mask 0xF00000800",
                           "[0x0, 0x100000000) WB 4 GiB", "[0xC0000000, 0xE0000000) UC 512 MiB",
                           "IA32_MTRR_FIX64K_00000: 0x0000000000000000 -> 0x0606060606060606",
                           "IA32_MTRR_DEF_TYPE: 0xC00", "variable registers used: 2"})
    EXPECT_NE(r.Out.find(want), std::string::npos) << want << "\n" << r.Out;
}

TEST(MtrrCommand, BadInputIsNamedAndExitsWithTwo) {
  // message is a fragment that points at the offending part. Widths run from 32 to 52 and pairs
  // from 0 to 32, so for 60 and 33 the value itself must appear.
  struct Case {
    const char *args, *message;
  } cases[] = {
      {"", "no REQUEST"},
      {"0:2G", "BASE:LENGTH:TYPE"},
      {"0:2G:XB", "not a memory type"},
      {"0:2Q:WB", "unknown suffix"},
      {"0x:2G:WB", "no hexadecimal digits"},
      {"0x1G:2G:WB", "not a hexadecimal number"},
      {"0:99999999999999999999:WB", "64 bits"},
      {"--default ZZ 0:2G:WB", "--default"},
      {"--width 60 0:2G:WB", "60"},
      {"--vcnt 33 0:2G:WB", "33"},
      {"--ready-to-boot /nonexistent/file.json",
       "--ready-to-boot /nonexistent/file.json: cannot open: No such file or directory"},
  };
  for (const Case &c : cases) {
    const ToolRun r = Mtrr(c.args);
    // Status 2 keeps input that could not be used apart from a request the driver refused, which
    // gives 1.
    EXPECT_EQ(r.Exit, 2) << c.args;
    EXPECT_NE(r.Err.find(c.message), std::string::npos) << c.args << ": " << r.Err;
  }
}

std::string WriteFile(const std::string &name, const std::string &text) {
  // The process id keeps test processes that run side by side apart; within one process a name
  // used twice replaces the earlier file.
  const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool is started on it.
  std::ofstream(path) << text;
  return path;
}

// With 39 address bits the pairs are WB over [0, 2 GiB), [4 GiB, 8 GiB) and [8 GiB, 10 GiB), then
// 16 MiB WP at 0xFF000000 and 256 MiB WC at 0xC0000000. Their order matters, because a test below
// erases one by index.
const char *kReference = R"({
  "address_width": 39,
  "def_type": "0xC00",
  "fixed": ["0x0606060606060606", "0x0606060606060606", "0", "0x0505050505050505",
            "0", "0", "0", "0", "0", "0", "0"],
  "variable": [
    {"base": "0x6", "mask": "0x7F80000800"},
    {"base": "0x100000006", "mask": "0x7F00000800"},
    {"base": "0x200000006", "mask": "0x7F80000800"},
    {"base": "0xFF000005", "mask": "0x7FFF000800"},
    {"base": "0xC0000001", "mask": "0x7FF0000800"}
  ],
  "upper_memory_limit": "10G",
  "graphics_aperture": "0xC0000000"
})";

TEST(MtrrCommand, ReadyToBootWorkedExamples) {
  // The layout for default WB, where the pairs are UC: one over [2 GiB, 4 GiB) and seven that meet
  // end to end over [10 GiB, 512 GiB), cut at 12, 16, 32, 64, 128 and 256 GiB. The captured WP and
  // WC pairs both lie inside [2 GiB, 4 GiB) and have no pair of their own here.
  const Pairs reference = {{"0x80000000", "0x7F80000800"},   {"0x2000000000", "0x6000000800"},
                           {"0x1000000000", "0x7000000800"}, {"0x800000000", "0x7800000800"},
                           {"0x400000000", "0x7C00000800"},  {"0x300000000", "0x7F00000800"},
                           {"0x280000000", "0x7F80000800"},  {"0x4000000000", "0x4000000800"}};
  {
    const auto j = Json("--ready-to-boot " + WriteFile("rtb_reference.json", kReference));
    EXPECT_EQ(j["status"], "EFI_SUCCESS");
    EXPECT_EQ(j["def_type"], "0xC06");
    EXPECT_EQ(VariableOf(j), reference);
    // The fixed registers pass through the computation: WB in the first and WP at 0xC0000 are the
    // captured bytes.
    EXPECT_EQ(j["fixed"][0], "0x606060606060606");
    EXPECT_EQ(j["fixed"][3], "0x505050505050505");
  }
  {
    auto doc = nlohmann::json::parse(kReference);
    // Index 4 is the WC pair. It has to go because a file with more pairs than vcnt is refused.
    // Four pairs cannot hold the eight UC blocks above, so the result keeps the captured default
    // type UC and describes the WB spans instead, in three pairs.
    doc["variable"].erase(4);
    doc["vcnt"] = 4;
    const auto j = Json("--ready-to-boot " + WriteFile("rtb_four.json", doc.dump()));
    EXPECT_EQ(j["def_type"], "0xC00");
    EXPECT_EQ(VariableOf(j), (Pairs{{"0x6", "0x7F80000800"},
                                    {"0x200000006", "0x7F80000800"},
                                    {"0x100000006", "0x7F00000800"}}));
  }
  {
    auto doc = nlohmann::json::parse(kReference);
    doc["upper_memory_limit"] = "12G";
    doc["aperture_config"] = true;
    const auto j = Json("--ready-to-boot " + WriteFile("rtb_extend.json", doc.dump()));
    Pairs expected = reference;
    // Drops indexes 5 and 6, the blocks at 12 GiB and 10 GiB; the range is half-open, so index 7
    // stays.
    expected.erase(expected.begin() + 5, expected.begin() + 7);
    EXPECT_EQ(VariableOf(j), expected);
    std::vector<int> slots;
    for (const auto &v : j["variable"]) slots.push_back(v["slot"]);
    // The other pairs are not moved up: slots 5 and 6 are empty and the 256 GiB block is still in
    // slot 7.
    EXPECT_EQ(slots, (std::vector<int>{0, 1, 2, 3, 4, 7}));
  }
  {
    // Fewer than 39 address bits: the aperture configuration's window lies beyond the
    // processor, the driver's request for it is refused and so is the computation; the
    // registers printed are the captured ones.
    auto doc = nlohmann::json::parse(kReference);
    doc["address_width"] = 36;
    for (auto &pair : doc["variable"]) {
      // Mask bits above the address width are reserved, so each mask is cut to 36 bits before the
      // file is written: 0x7F80000800 becomes 0xF80000800. With base 16, stoull accepts the 0x
      // prefix.
      const uint64_t mask = std::stoull(pair["mask"].get<std::string>(), nullptr, 16);
      char text[32];
      std::snprintf(text, sizeof text, "0x%llX", (unsigned long long)(mask & ((1ull << 36) - 1)));
      pair["mask"] = text;
    }
    doc["aperture_config"] = true;
    const auto j = Json("--ready-to-boot " + WriteFile("rtb_narrow.json", doc.dump()), 1);
    EXPECT_EQ(j["status"], "EFI_UNSUPPORTED");
    EXPECT_EQ(j["def_type"], "0xC00");
    EXPECT_EQ(VariableOf(j), (Pairs{{"0x6", "0xF80000800"},
                                    {"0x100000006", "0xF00000800"},
                                    {"0x200000006", "0xF80000800"},
                                    {"0xFF000005", "0xFFF000800"},
                                    {"0xC0000001", "0xFF0000800"}}));
    EXPECT_FALSE(j.contains("faults"));
  }
}

TEST(MtrrCommand, ReadyToBootFileErrorsNameTheField) {
  // Some values would pass if they were narrowed first: 4294967297 is 1 in 32 bits and 257 is 1 in
  // 8 bits. The message must therefore come from a check on the full number.
  struct Case {
    const char *name, *text, *message;
  } cases[] = {
      {"notjson", "{", "not valid JSON at line 1, column 2: syntax error"},
      {"empty", "", "not valid JSON at line 1, column 1"},
      {"unknown", R"({"def_type": 0, "colour": 1})", "unknown field 'colour'"},
      {"nodef", R"({"vcnt": 4})", "def_type is missing"},
      {"fixed", R"({"def_type": 0, "fixed": [1, 2]})", "eleven"},
      {"pair", R"({"def_type": 0, "variable": [{"base": "0x6"}]})", "variable[0]"},
      {"toomany",
       R"({"def_type": 0, "vcnt": 1, "variable": [{"base": 0, "mask": 0}, {"base": 0, "mask": 0}]})",
       "vcnt 1"},
      {"number", R"({"def_type": "0xZZ"})", "def_type"},
      {"negative", R"({"def_type": -1})", "def_type: expected a non-negative number"},
      {"huge", R"({"def_type": 1e30})", "def_type: expected a non-negative number"},
      {"reserved", R"({"def_type": "0x1000"})", "captured registers"},
      // Numbers are checked before they are narrowed: 2^32 + 36 is not 36.
      {"widthwrap", R"({"def_type": 0, "address_width": 4294967332})",
       "address_width: must be 32 to 52, not 4294967332"},
      {"vcntwrap", R"({"def_type": 0, "vcnt": 4294967297})", "vcnt: must be 0 to 32"},
      {"hobwrap", R"({"def_type": 0, "aperture_config": 257})",
       "aperture_config: must be 0 to 255, not 257"},
      // The parser would let the last of two keys win.
      {"twice", R"({"def_type": 0, "vcnt": 4, "def_type": "0xC06"})",
       "field 'def_type' is given twice"},
      {"twiceinpair", R"({"def_type": 0, "variable": [{"base": 0, "mask": 0, "base": 6}]})",
       "field 'variable[0].base' is given twice"},
      {"deep", "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]", "nested more than 8 levels deep"},
  };
  for (const Case &c : cases) {
    const std::string path = WriteFile(std::string("rtb_") + c.name + ".json", c.text);
    const ToolRun r = Mtrr("--ready-to-boot " + path);
    EXPECT_EQ(r.Exit, 2) << c.name;
    // rfind from position 0 matches at the start or not at all, so the message must begin with the
    // program, the command, the option and the path.
    EXPECT_EQ(r.Err.rfind("platinit-sim: mtrr: --ready-to-boot " + path + ": ", 0), 0u)
        << c.name << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.message), std::string::npos) << c.name << ": " << r.Err;
    // The JSON library begins its own exception texts with this name; the tool has to word the
    // error itself.
    EXPECT_EQ(r.Err.find("json.exception"), std::string::npos) << c.name << ": " << r.Err;
    EXPECT_EQ(r.Out, "") << c.name;
  }
}

// Numbers out of range, inputs that are no file to read, options that do not apply and
// outputs that cannot be written: each refused with status 2 and a message that names it,
// never an abort or an allocation of what was asked.
TEST(MtrrCommand, RefusesInputsAndOutputsItCannotUse) {
  const std::string reference = WriteFile("rtb_hostile_reference.json", kReference);
  std::string big = kReference;
  // One byte over the limit of 2^20. Trailing spaces are legal JSON, so the size is what separates
  // this file from the reference that is accepted.
  big.resize((1u << 20) + 1, ' ');
  const std::string large = WriteFile("rtb_large.json", big);
  const std::string dir = ::testing::TempDir();
  // output replaces standard output for the run. Opening /dev/full succeeds and writing to it
  // fails with no space left, so those cases show that the tool checks its writes and does not
  // exit with 0 after losing them.
  struct Case {
    std::string args, output, message;
  } cases[] = {
      {"--scratch -1 0:3G:WB", "", "--scratch: must be 0 to 16777216 bytes, not '-1'"},
      {"--scratch 99999999999999999999 0:3G:WB", "",
       "--scratch: must be 0 to 16777216 bytes, not '99999999999999999999'"},
      {"--scratch 1073741824 0:3G:WB", "", "--scratch: must be 0 to 16777216 bytes"},
      {"--scratch 4.5K 0:3G:WB", "", "--scratch: must be 0 to 16777216 bytes, not '4.5K'"},
      {"--width 4294967332 0:2G:WB", "", "--width: must be 32 to 52 bits, not '4294967332'"},
      {"--width 31 0:2G:WB", "", "--width: must be 32 to 52 bits, not '31'"},
      {"--vcnt -1 0:2G:WB", "", "--vcnt: must be 0 to 32 variable pairs, not '-1'"},
      {"--width 39 --ready-to-boot " + reference, "", "--width: not used with --ready-to-boot"},
      {"--vcnt 4 --ready-to-boot " + reference, "", "--vcnt: not used with --ready-to-boot"},
      {"--default WB --ready-to-boot " + reference, "", "--default: not used with"},
      {"--scratch 100 --ready-to-boot " + reference, "", "--scratch: not used with"},
      {"--ready-to-boot ''", "", "--ready-to-boot: needs a file name"},
      {"--ready-to-boot " + dir, "", "is a directory, not a regular file or a pipe"},
      {"--ready-to-boot /dev/zero", "",
       "--ready-to-boot /dev/zero: is a character device, not a regular file or a pipe"},
      {"--ready-to-boot /dev/full", "", "--ready-to-boot /dev/full: is a character device"},
      {"--ready-to-boot " + large, "", "holds 1048577 bytes, more than the limit of 1048576"},
      {"--ready-to-boot - </dev/zero", "", "--ready-to-boot -: holds more than 1048576 bytes"},
      {"--svg '' 0:2G:WB", "", "--svg: needs a file name"},
      {"--svg " + dir + " 0:2G:WB", "", "--svg " + dir + ": cannot create: Is a directory"},
      {"--svg /dev/full 0:2G:WB", "", "--svg /dev/full: cannot write: No space left on device"},
      {"--svg " + reference + " --ready-to-boot " + reference, "",
       "--svg " + reference + ": the same file as --ready-to-boot"},
      {"0:2G:WB", "/dev/full", "standard output: No space left on device"},
      {"--json 0:2G:WB", "/dev/full", "standard output: No space left on device"},
      {"--ready-to-boot " + reference, "/dev/full", "standard output: No space left on device"},
      {"--help", "/dev/full", "standard output: No space left on device"},
      {"--bogus 0:2G:WB", "", "The following argument was not expected: --bogus"},
      {"--width", "", "--width"},
  };
  for (const Case &c : cases) {
    const ToolRun r = Mtrr(c.args, c.output);
    EXPECT_EQ(r.Exit, 2) << c.args;
    EXPECT_EQ(r.Err.rfind("platinit-sim: mtrr: ", 0), 0u) << c.args << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.message), std::string::npos) << c.args << ": " << r.Err;
    if (c.output.empty()) EXPECT_EQ(r.Out, "") << c.args;
  }
  // A pipe is read like a file.
  const ToolRun piped = Mtrr("--json --ready-to-boot - <" + reference);
  EXPECT_EQ(piped.Exit, 0) << piped.Err;
  // The same def_type the reference file gives when it is opened by name.
  EXPECT_EQ(nlohmann::json::parse(piped.Out)["def_type"], "0xC06");
}

// Masks with holes can cut the map into millions of ranges: the registers are still printed,
// the map is not listed, and a picture of it is refused.
TEST(MtrrCommand, FragmentedMapsAreNotListed) {
  // The first mask compares address bits 13, 15 and so on up to 51, the second bits 12, 14 and so
  // on up to 50. Twenty page bits stay free in either, so each pair matches 2^20 scattered pages
  // of 4 KiB.
  const std::string path = WriteFile("rtb_holes.json", R"({
    "address_width": 52, "def_type": "0xC00", "vcnt": 2,
    "variable": [{"base": "0x6", "mask": "0xAAAAAAAAAA800"},
                 {"base": "0x1001", "mask": "0x5555555555800"}]})");
  const ToolRun text = Mtrr("--ready-to-boot " + path);
  EXPECT_EQ(text.Exit, 1) << text.Err;
  EXPECT_NE(text.Out.find("slot 0  base 0x6 "), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("effective memory map: more than 4096 ranges, not listed\n"),
            std::string::npos)
      << text.Out;
  const ToolRun svg = Mtrr("--svg " + ::testing::TempDir() + "holes.svg --ready-to-boot " + path);
  // A picture that cannot be drawn counts as output the tool cannot produce, so the status is 2
  // where the text form of the same file gave 1.
  EXPECT_EQ(svg.Exit, 2);
  EXPECT_NE(svg.Err.find("holes.svg: the before map has more than 4096 ranges, too many to draw"),
            std::string::npos)
      << svg.Err;
}

TEST(MtrrCommand, SvgShowsBothMapsAndTheirRegisters) {
  const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_mtrr_plan.svg";
  // A picture left by an earlier process with the same id would otherwise satisfy the checks
  // below.
  std::remove(path.c_str());
  const ToolRun r = Mtrr("--svg " + path + " 0:4G:WB 3G:512M:UC");
  EXPECT_EQ(r.Exit, 0) << r.Err;
  std::ifstream in(path);
  const std::string svg(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  // The titles show that both maps were drawn, and the closing tag that the file was written to
  // its end.
  for (const char *want :
       {">before<", ">after (EFI_SUCCESS)<", "slot 0: base 0x6 mask 0xF00000800",
        "slot 1: base 0xC0000000", "[0xC0000000, 0xE0000000) UC 512 MiB", "</svg>"})
    EXPECT_NE(svg.find(want), std::string::npos) << want;
}

// Requests built in code, in hexadecimal.
std::string Request(uint64_t base, uint64_t length, const char *type) {
  // Two 64-bit numbers with their prefixes and colons take at most 38 characters, which leaves
  // ample room for the type name.
  char text[64];
  std::snprintf(text, sizeof text, "0x%llX:0x%llX:%s", (unsigned long long)base,
                (unsigned long long)length, type);
  return text;
}

// WB over [base, base + 8 GiB) with a 4 KiB UC hole below each GiB: a block of many pieces
// that few registers describe, and more scratch than the driver's 16 KiB.
std::string HoledBlock(uint64_t base) {
  // For base 0 and k = 1 the hole is at 0x3FFFF000, the last page below 1 GiB. One WB register and
  // eight UC registers describe the block, nine in all, provided base is a multiple of 8 GiB so
  // that the WB register is naturally aligned.
  std::string args = Request(base, 8ull << 30, "WB");
  for (uint64_t k = 1; k <= 8; ++k) args += " " + Request(base + (k << 30) - 0x1000, 0x1000, "UC");
  return args;
}

// WT spans with 4 KiB-aligned ends inside WB [0, 4 GiB): registers by the dozen.
std::string RaggedSpans(int count) {
  std::string args = "0:4G:WB";
  // Span i starts one page above a 64 MiB step and ends two pages short of the middle of that
  // step: 0x1000 plus 32 MiB - 0x3000 is 32 MiB - 0x2000. Neither end falls on a large block, so a
  // span breaks up into many small ones.
  for (int i = 1; i <= count; ++i)
    args += " " + Request((1ull << 30) + uint64_t(i) * (64ull << 20) + 0x1000,
                          (32ull << 20) - 0x3000, "WT");
  return args;
}

// The text after `label` on the output line that starts with it ("" when there is none).
std::string Line(const std::string &text, const std::string &label) {
  // The first line that matches wins. A missing label gives the same empty string as a label with
  // nothing after it, which lets the tests compare an absent retry with "".
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(label, 0) == 0) return line.substr(label.size());
  return "";
}

// `args` with the options of `retry` in place of the ones they replace.
std::string WithRetry(const std::string &args, const std::string &retry) {
  std::istringstream words(args), changes(retry);
  std::vector<std::string> options;
  // Reads option and value together, so retry must consist of such pairs, as in --vcnt 11
  // --scratch 32144.
  for (std::string option, value; changes >> option >> value;) options.push_back(option);
  // The new options go in front, and an old one of the same name is skipped with its value, so no
  // option is given twice: --vcnt 1 0:2G:WB with the retry --vcnt 2 becomes --vcnt 2 0:2G:WB.
  // Options that args did not have are simply added.
  std::string out = retry;
  for (std::string word; words >> word;) {
    if (std::find(options.begin(), options.end(), word) != options.end()) {
      words >> word;  // and its old value
      continue;
    }
    out += " " + word;
  }
  return out;
}

// Every refusal says which rule refused and what it would take; a retry it offers works.
// (Long: one table of refusals.)
TEST(MtrrCommand, RefusalsNameTheRuleAndARetryThatWorks) {
  // Forty separate 1 MiB blocks at 2 MiB, 4 MiB and so on. Each adds a WB span and the UC gap
  // behind it, so the 33rd, at 66 MiB, brings the map to at least 67 spans and is the request the
  // message must name.
  std::string spans;
  for (int k = 1; k <= 40; ++k) spans += " " + std::to_string(2 * k) + "M:1M:WB";
  // The scratch figures follow 32 * n + n * n bytes for n vertices: 18 gives 900, 164 gives 32144
  // and 540 gives 308880. The pair counts can be added up: a holed block takes nine, so two WT
  // pages make 11 and three separate WB blocks make 12. A change to either rule changes these
  // texts.
  struct Case {
    std::string args, status;
    std::vector<std::string> reason;
    std::string retry, accepted;  // the options that work; a request that works instead
  } cases[] = {
      {"0x1000:4K:WB",
       "EFI_UNSUPPORTED",
       {"request '0x1000:4K:WB': base 0x1000 falls inside a 64 KiB unit of IA32_MTRR_FIX64K_00000",
        "units of 64 KiB in [0x0, 0x80000), 16 KiB in [0x80000, 0xC0000) and 4 KiB in [0xC0000, "
        "0x100000)"},
       "",
       "0x0:0x10000:WB"},
      {"0x84000:0x2000:UC",
       "EFI_UNSUPPORTED",
       {"it ends at 0x86000, inside a 16 KiB unit of IA32_MTRR_FIX16K_80000"},
       "",
       "0x84000:0x4000:UC"},
      {"0:3G:WB 0xBE000:8K:WB",
       "EFI_UNSUPPORTED",
       {"request '0xBE000:8K:WB': base 0xBE000 falls inside a 16 KiB unit of "
        "IA32_MTRR_FIX16K_A0000"},
       "",
       "0:3G:WB 0xBC000:0x4000:WB"},
      {"0x1001:4K:WB", "EFI_UNSUPPORTED", {"base 0x1001 is not a multiple of 4 KiB"}, "", ""},
      {"1M:0x1234:WB", "EFI_UNSUPPORTED", {"it ends at 0x101234, not a multiple of 4 KiB"}, "", ""},
      {"1M:0:WB", "EFI_INVALID_PARAMETER", {"request '1M:0:WB': its length is 0"}, "", ""},
      {"0:1T:WB",
       "EFI_UNSUPPORTED",
       {"it ends at 0x10000000000 (1 TiB), beyond the 36-bit physical address width",
        "--width 40 holds it (the reference board has 39 bits, 512 GiB)"},
       "--width 40",
       ""},
      {"0:4G:WB 60G:8G:WB",
       "EFI_UNSUPPORTED",
       {"request '60G:8G:WB'", "--width 37 holds it (--width 39, the reference board, does too)"},
       "--width 37",
       ""},
      {"0x10000000000000:4K:WB",
       "EFI_UNSUPPORTED",
       {"base 0x10000000000000 lies beyond the 36-bit", "no width up to 52 bits holds it"},
       "",
       ""},
      {"1M:0xFFFFFFFFFFF00000:WB",
       "EFI_UNSUPPORTED",
       {"it ends past 2^64; no width up to 52 bits holds it"},
       "",
       ""},
      {"--vcnt 0 0:2G:WB",
       "EFI_UNSUPPORTED",
       {"IA32_MTRRCAP.VCNT is 0 (--vcnt 0): the processor has no usable MTRRs"},
       "--vcnt 1",
       ""},
      {"--vcnt 1 0:2G:WB 4G:4G:WB",
       "EFI_OUT_OF_RESOURCES",
       {"the layout takes 2 variable register pairs and the processor has 1 (--vcnt 1)"},
       "--vcnt 2",
       ""},
      {"--scratch 100 0:3G:WB",
       "EFI_BUFFER_TOO_SMALL",
       {"the layout search needs 900 bytes of scratch for a block of the map with 18 vertices",
        "--scratch gave 100"},
       "--scratch 900",
       ""},
      // Scratch first, then pairs: the retry names both.
      {HoledBlock(0) + " 0x3FFFE000:4K:WT 0x7FFFE000:4K:WT",
       "EFI_BUFFER_TOO_SMALL",
       {"needs 32144 bytes of scratch",
        "with --scratch 32144 it answers EFI_OUT_OF_RESOURCES: "
        "the layout takes 11 variable register pairs"},
       "--vcnt 11 --scratch 32144",
       ""},
      // The registers below run out before the search reaches the block that needs scratch.
      {"--vcnt 1 1M:1M:WB 4M:4M:WB 16M:16M:WB " + HoledBlock(32ull << 30),
       "EFI_OUT_OF_RESOURCES",
       {"the layout takes 12 variable register pairs and the processor has 1",
        "with --vcnt 12 it answers EFI_BUFFER_TOO_SMALL"},
       "--vcnt 12 --scratch 28985",
       ""},
      // No scratch helps a block beyond what the search solves.
      {RaggedSpans(20),
       "EFI_BUFFER_TOO_SMALL",
       {"asks for 308880 bytes of scratch for a block of the map with 540 vertices",
        "solves blocks of at most 255 vertices", "no --scratch is enough"},
       "",
       ""},
      {"--scratch 308880 " + RaggedSpans(20),
       "EFI_OUT_OF_RESOURCES",
       {"540 vertices", "no --scratch or --vcnt helps"},
       "",
       ""},
      {RaggedSpans(6),
       "EFI_BUFFER_TOO_SMALL",
       {"with --scratch 36225 it answers EFI_OUT_OF_RESOURCES: the layout takes 139 variable "
        "register pairs",
        "no processor here has more than 32"},
       "",
       ""},
      {spans,
       "EFI_OUT_OF_RESOURCES",
       {"request '66M:1M:WB' cuts the memory map into more than 66 spans"},
       "",
       ""},
  };
  for (const Case &c : cases) {
    const ToolRun text = Mtrr(c.args);
    EXPECT_EQ(text.Exit, 1) << c.args << "\n" << text.Err;
    EXPECT_EQ(Line(text.Out, "status: "), c.status) << c.args;
    const std::string reason = Line(text.Out, "reason: ");
    for (const std::string &part : c.reason)
      EXPECT_NE(reason.find(part), std::string::npos) << c.args << "\n" << reason;
    // An empty retry is checked as well: where no option helps, the tool must not offer one.
    EXPECT_EQ(Line(text.Out, "retry with: "), c.retry) << c.args << "\n" << reason;
    if (!c.accepted.empty()) {
      // accepted may repeat earlier requests, while the message names the corrected one, which is
      // the last; hence the text after the last space. Without a space rfind returns npos, and
      // npos + 1 wraps to 0, which keeps the whole string.
      EXPECT_NE(
          reason.find("; " + c.accepted.substr(c.accepted.rfind(' ') + 1) + " would be accepted"),
          std::string::npos)
          << c.args << "\n"
          << reason;
      EXPECT_EQ(Mtrr(c.accepted).Exit, 0) << c.accepted;
    }
    // The JSON says the same, and the retry it offers succeeds.
    const auto j = Json(c.args, 1);
    EXPECT_EQ(j["reason"], reason) << c.args;
    // The key may be absent when there is nothing to offer; value then supplies the empty string
    // the table uses.
    EXPECT_EQ(j.value("retry", ""), c.retry) << c.args;
    if (!c.retry.empty()) {
      // Runs the same requests under the options offered. An offer that lifted one limit and ran
      // into the next would fail here, which is why the cases short of both scratch and pairs name
      // two options.
      const ToolRun retried = Mtrr(WithRetry(c.args, c.retry));
      EXPECT_EQ(retried.Exit, 0) << WithRetry(c.args, c.retry) << "\n" << retried.Out;
      EXPECT_EQ(Line(retried.Out, "status: "), "EFI_SUCCESS");
    }
  }
  // Success has nothing to explain.
  const auto ok = Json("0:2G:WB");
  EXPECT_FALSE(ok.contains("reason"));
  EXPECT_FALSE(ok.contains("retry"));
}

TEST(MtrrCommand, ReadyToBootRefusalsNameTheRule) {
  auto narrow = nlohmann::json::parse(kReference);
  narrow["address_width"] = 36;
  // The reference masks reach bit 38, which a 36-bit processor does not have, so the pairs are
  // removed. What remains to be refused is the aperture window, which starts at 256 GiB while 36
  // bits end at 64 GiB.
  narrow["variable"] = nlohmann::json::array();
  narrow["aperture_config"] = true;
  // retry is an edit to the file here, not an option, because --vcnt is not accepted together with
  // --ready-to-boot.
  struct Case {
    std::string name, file, status, reason, retry;
  } cases[] = {
      {"novcnt", R"({"vcnt": 0, "def_type": "0xC00"})", "EFI_UNSUPPORTED",
       "\"vcnt\": 0: the processor has no usable MTRRs", ""},
      {"narrow", narrow.dump(), "EFI_UNSUPPORTED",
       "\"aperture_config\" asks for [256 GiB, 512 GiB) uncacheable, which lies beyond the 36-bit "
       "physical address width",
       ""},
      // A WB page at 0 is no span the fixed registers can take.
      {"page", R"({"address_width": 39, "def_type": "0xC00",
                   "variable": [{"base": "0x6", "mask": "0x7FFFFFF800"}]})",
       "EFI_UNSUPPORTED",
       "[0x0, 0x1000) WB is refused: it ends at 0x1000, inside a 64 KiB unit of "
       "IA32_MTRR_FIX64K_00000",
       ""},
      // A mask with a hole reads as one long span: two pairs to rebuild it, one to hold them.
      {"hole", R"({"address_width": 39, "vcnt": 1, "def_type": "0xC00",
                   "variable": [{"base": "0x100006", "mask": "0x7FBFF00800"}]})",
       "EFI_OUT_OF_RESOURCES",
       "neither the layout with WB as the default type nor the one with the captured default "
       "type (UC) fits in \"vcnt\": 1; 2 pairs hold the layout with default type UC",
       "\"vcnt\": 2 in the file"},
  };
  for (const Case &c : cases) {
    const std::string path = WriteFile("rtb_why_" + c.name + ".json", c.file);
    const ToolRun r = Mtrr("--ready-to-boot " + path);
    EXPECT_EQ(r.Exit, 1) << c.name << "\n" << r.Err;
    EXPECT_EQ(Line(r.Out, "status: "), c.status) << c.name;
    EXPECT_NE(Line(r.Out, "reason: ").find(c.reason), std::string::npos) << c.name << "\n" << r.Out;
    EXPECT_EQ(Line(r.Out, "retry with: "), c.retry) << c.name;
  }
  // Index 3 is the case with the hole, so it must follow the order of the table. The edit its
  // retry names, vcnt 2 in place of 1, is applied to the file and has to succeed.
  auto more = nlohmann::json::parse(cases[3].file);
  more["vcnt"] = 2;
  EXPECT_EQ(Json("--ready-to-boot " + WriteFile("rtb_why_hole2.json", more.dump()))["status"],
            "EFI_SUCCESS");
}

}  // namespace
