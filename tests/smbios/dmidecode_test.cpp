// The table the OS sees, read by the distribution's dmidecode: boards built from cache and
// processor HOBs are booted, their dump decoded by `dmidecode --from-dump`, and what dmidecode
// prints is checked against the HOBs (processor strings and counts, each cache handle naming
// a cache record of its level with the HOB's sizes and associativity) and against the boot
// report's own decoding of every record it decodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "sim/report/smbios_decode.h"
#include "sim/report/smbios_dump.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/documented.h"
#include "tests/smbios/smbios_hobs.h"

namespace {

using namespace smbios_test;
using sim::ScenarioBuilder;

// One record as dmidecode printed it: its fields in order, lists as their items.
struct Decoded {
  // `Handle` is the key that `Decoding::Find` matches, both for a processor's cache handles and
  // for pairing with the report's own records.
  uint16_t Handle = 0;
  unsigned Type = 0;
  std::string Title;
  std::map<std::string, std::string> Values;
  std::map<std::string, std::vector<std::string>> Lists;
};

// `Find` returns the first record with the handle, or null when there is none. The pointer refers
// into `Records`, so it holds only while the `Decoding` lives and its vector is left alone.
struct Decoding {
  std::vector<Decoded> Records;
  std::vector<std::string> Other;  // lines outside the records (the header, complaints)
  const Decoded *Find(uint16_t handle) const {
    for (const auto &r : Records)
      if (r.Handle == handle) return &r;
    return nullptr;
  }
};

// Walks the text line by line with `current` as the state: set by a "Handle" line, cleared by a
// blank one. Inside a record, one leading tab marks a field and two mark an item of the list
// opened last; whatever fits neither form goes to `Other`, which `CheckDecoding` searches for
// complaints.
Decoding Parse(const std::string &text) {
  Decoding d;
  std::istringstream in(text);
  std::string line, list;
  Decoded *current = nullptr;
  while (std::getline(in, line)) {
    unsigned handle = 0, type = 0, size = 0;
    // All three numbers must convert for a line to open a record: "Handle 0x0012, DMI type 4, 48
    // bytes" gives handle 0x12 and type 4. The size only helps to recognise the line.
    if (std::sscanf(line.c_str(), "Handle 0x%X, DMI type %u, %u bytes", &handle, &type, &size) ==
        3) {
      d.Records.push_back({uint16_t(handle), type, {}, {}, {}});
      // `push_back` may move the vector's elements, so the pointer is taken afresh after each one.
      current = &d.Records.back();
      // The title line has no tab, so it is consumed here; left to the loop it would land in
      // `Other`.
      std::getline(in, current->Title);
      continue;
    }
    if (current == nullptr || line.empty()) {
      if (!line.empty()) d.Other.push_back(line);
      current = line.empty() ? nullptr : current;
      continue;
    }
    // Tested before the colon search, because a list item may contain a colon itself.
    if (line.rfind("\t\t", 0) == 0) {
      current->Lists[list].push_back(line.substr(2));
      continue;
    }
    const size_t colon = line.find(':');
    if (line[0] != '\t' || colon == std::string::npos) {
      d.Other.push_back(line);
      continue;
    }
    // For "\tVersion: Board Processor" the colon is at 8, so the name is the 7 characters after
    // the tab and the value starts at 10, past the space.
    const std::string name = line.substr(1, colon - 1);
    if (colon + 1 == line.size()) {
      list = name;
      // Creates the list even if no item follows, so an empty list can be told from an absent one.
      current->Lists[name];
    } else {
      current->Values[name] = line.substr(colon + 2);
    }
  }
  return d;
}

// Boots the board, writes its dump and returns what dmidecode prints for it.
std::string Dmidecode(const sim::BootResult &boot, const std::string &label) {
  // The process id and label keep concurrent runs and boards apart. The label also ends up inside
  // a single-quoted shell argument, so it may hold spaces and commas but no slash or single quote.
  const auto path = std::filesystem::temp_directory_path() /
                    ("platinit-dmidecode-" + std::to_string(getpid()) + "-" + label + ".bin");
  const std::vector<uint8_t> dump = sim::report::SmbiosDump(boot.Log<sim::SmbiosLog>());
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before dmidecode opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(dump.data()), std::streamsize(dump.size()));
  std::string out;
  // stderr is merged in so that complaints reach the parser too. If `popen` fails the text stays
  // empty, and `CheckDecoding` then fails for want of records.
  if (FILE *p = popen(("dmidecode --from-dump '" + path.string() + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // A missing dmidecode makes the shell exit with a non-zero status, so the test fails instead
    // of being skipped. The check is not fatal, so the dump is still removed.
    EXPECT_EQ(pclose(p), 0) << out;
  }
  std::filesystem::remove(path);
  return out;
}

// One row gives both the HOB's raw input and the text expected back, so the two halves must be
// changed together: 36864 kilobytes goes with "36 MB".
struct CacheSpec {
  uint16_t Processor;
  unsigned Level;
  uint32_t Kilobytes;
  uint8_t Ecc, Associativity;
  const char *Size, *EccText, *AssociativityText;  // as dmidecode names them
};
struct ProcessorSpec {
  uint16_t Index;
  // Swaps the order of the two strings in the HOB.
  bool VersionFirst;
  uint16_t Cores, Threads;
  uint16_t Family = 0x01;
  const char *FamilyText = "Other";  // as SMBIOS names it
};
struct BoardCase {
  const char *Label;
  uint8_t Major, Minor;
  std::vector<CacheSpec> Caches;
  std::vector<ProcessorSpec> Processors;
};

const char *kMaker = "Board Silicon";
const char *kChip = "Board Processor";

ScenarioBuilder Board(const BoardCase &c) {
  ScenarioBuilder b;
  b.SmbiosVersion(c.Major, c.Minor);
  // The firmware's BIOS record takes handle 0, as on a real board.
  b.Section<sim::SmbiosSpec>().records.push_back(
      {0, 0x12, 0, 0, 1, 2, 0, 0, 3, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 'V', 0, '1', 0, 'D', 0, 0});
  for (const CacheSpec &k : c.Caches)
    b.GuidHob(documented::CacheHob, RealCacheHob(k.Processor, k.Level, k.Kilobytes, k.Ecc,
                                                 k.Associativity, "L" + std::to_string(k.Level)));
  for (const ProcessorSpec &p : c.Processors) {
    ProcessorFields f;
    f.Index = p.Index;
    // String numbers count from 1 and must follow the order of the text passed below: with
    // `VersionFirst` the maker is string 2 and the chip string 1. Both orders must print the same
    // names, which catches a record that assumes a fixed order.
    f.ManufacturerString = p.VersionFirst ? 2 : 1;
    f.VersionString = p.VersionFirst ? 1 : 2;
    f.Cores = f.Enabled = p.Cores;
    f.Threads = p.Threads;
    f.Family = p.Family;
    b.GuidHob(documented::ProcessorHob,
              ProcessorHob(f, p.VersionFirst ? Text({kChip, kMaker}) : Text({kMaker, kChip})));
  }
  return b;
}

// Pairs the type 4 records with the specs by position, so processors must appear in the table in
// the order their HOBs were added. A field dmidecode did not print makes `at` throw, which also
// fails the test.
void CheckProcessors(const BoardCase &c, const Decoding &d) {
  std::vector<const Decoded *> processors;
  for (const auto &r : d.Records)
    if (r.Type == 4) processors.push_back(&r);
  ASSERT_EQ(processors.size(), c.Processors.size());
  for (size_t i = 0; i < processors.size(); ++i) {
    const Decoded &p = *processors[i];
    const ProcessorSpec &spec = c.Processors[i];
    SCOPED_TRACE("processor " + std::to_string(spec.Index));
    EXPECT_EQ(p.Values.at("Socket Designation"), "U3E1");
    EXPECT_EQ(p.Values.at("Manufacturer"), kMaker);
    EXPECT_EQ(p.Values.at("Version"), kChip);
    EXPECT_EQ(p.Values.at("Family"), spec.FamilyText);
    // The whole count, above a byte too.
    EXPECT_EQ(p.Values.at("Core Count"), std::to_string(spec.Cores));
    EXPECT_EQ(p.Values.at("Core Enabled"), std::to_string(spec.Cores));
    EXPECT_EQ(p.Values.at("Thread Count"), std::to_string(spec.Threads));
    EXPECT_EQ(p.Values.at("Serial Number"), "To Be Filled By O.E.M.");
    // A processor record has handles for levels 1 to 3 only, so a level-4 cache in the specs is
    // not looked up here.
    for (unsigned level = 1; level <= 3; ++level) {
      SCOPED_TRACE("L" + std::to_string(level));
      const std::string handle = p.Values.at("L" + std::to_string(level) + " Cache Handle");
      std::optional<CacheSpec> hob;
      for (const CacheSpec &k : c.Caches)
        if (k.Processor == spec.Index && k.Level == level) hob = k;
      if (!hob) {
        EXPECT_EQ(handle, "0x0000") << "a level without a record keeps 0";
        continue;
      }
      // Base 16 accepts the "0x" prefix: "0x0007" becomes 7.
      const Decoded *cache = d.Find(uint16_t(std::stoul(handle, nullptr, 16)));
      ASSERT_NE(cache, nullptr) << handle << " names no record";
      ASSERT_EQ(cache->Type, 7u);
      EXPECT_EQ(cache->Values.at("Configuration"),
                "Enabled, Not Socketed, Level " + std::to_string(level));
      EXPECT_EQ(cache->Values.at("Installed Size"), hob->Size);
      EXPECT_EQ(cache->Values.at("Maximum Size"), hob->Size);
      EXPECT_EQ(cache->Values.at("Error Correction Type"), hob->EccText);
      EXPECT_EQ(cache->Values.at("Associativity"), hob->AssociativityText);
    }
  }
}

// Every field the report decodes reads as dmidecode prints it.
void CheckReportDecoding(const sim::BootResult &boot, const Decoding &d) {
  // The comparison runs one way: fields that dmidecode prints and the report leaves out are not
  // checked, and record types without a decoder are skipped.
  const auto &log = boot.Log<sim::SmbiosLog>();
  const auto table = log.Table();
  const sim::report::SmbiosTableView view{table, log.Major, log.Minor};
  for (const auto &record : table) {
    const sim::report::SmbiosDecoder *decoder = sim::report::FindSmbiosDecoder(record.Type());
    if (decoder == nullptr) continue;
    const Decoded *theirs = d.Find(record.Handle);
    ASSERT_NE(theirs, nullptr);
    SCOPED_TRACE("handle " + std::to_string(record.Handle));
    EXPECT_EQ(theirs->Title, decoder->Title);
    sim::report::SmbiosFields fields;
    decoder->Decode(record, view, fields);
    EXPECT_FALSE(fields.empty());
    for (const auto &f : fields) {
      // This wording is the report's own remark, so there is no dmidecode text to match it.
      if (f.Value.find("not in the report's table") != std::string::npos) continue;
      if (f.IsList) {
        ASSERT_TRUE(theirs->Lists.count(f.Name)) << f.Name;
        EXPECT_EQ(theirs->Lists.at(f.Name), f.Items) << f.Name;
      } else {
        ASSERT_TRUE(theirs->Values.count(f.Name)) << f.Name;
        EXPECT_EQ(theirs->Values.at(f.Name), f.Value) << f.Name;
      }
    }
  }
}

// `c` is null for a board not built from a `BoardCase`; the processor check is then left out and
// the rest still applies.
void CheckDecoding(const std::string &label, const sim::BootResult &boot, const BoardCase *c) {
  SCOPED_TRACE(label);
  ASSERT_TRUE(boot.Faults.empty()) << boot.Faults.front();
  const std::string text = Dmidecode(boot, label);
  const Decoding d = Parse(text);
  // Only dmidecode's own header: no complaint about the entry point or a record.
  for (const std::string &line : d.Other)
    EXPECT_TRUE(line.rfind("# dmidecode", 0) == 0 || line.rfind("Reading SMBIOS", 0) == 0 ||
                line.rfind("SMBIOS ", 0) == 0)
        << line;
  // dmidecode prints these placeholders inside field values, where the check of `Other` cannot see
  // them, so the whole text is searched.
  EXPECT_EQ(text.find("<BAD INDEX>"), std::string::npos) << text;
  EXPECT_EQ(text.find("<OUT OF SPEC>"), std::string::npos) << text;
  ASSERT_FALSE(d.Records.empty()) << text;
  EXPECT_EQ(d.Records.back().Type, 127u) << "the table ends with its end-of-table record";
  if (c != nullptr) CheckProcessors(*c, d);
  CheckReportDecoding(boot, d);
}

TEST(Dmidecode, ReadsTheTablesTheHobsDescribe) {
  // The two L3 sizes lie on either side of the 32 MB limit of the 16-bit size field: 36864 kB is
  // 576 units of 64 kB, while 30720 kB still fits as a count of kilobytes.
  const std::vector<CacheSpec> full = {
      {0, 1, 48, 0x04, 0x07, "48 kB", "Parity", "8-way Set-associative"},
      {0, 2, 1280, 0x05, 0x09, "1280 kB", "Single-bit ECC", "12-way Set-associative"},
      {0, 3, 36864, 0x06, 0x0E, "36 MB", "Multi-bit ECC", "20-way Set-associative"},
      {1, 1, 48, 0x04, 0x07, "48 kB", "Parity", "8-way Set-associative"},
      {1, 2, 2048, 0x05, 0x08, "2 MB", "Single-bit ECC", "16-way Set-associative"},
      {1, 3, 30720, 0x06, 0x0C, "30 MB", "Multi-bit ECC", "48-way Set-associative"},
  };
  const BoardCase cases[] = {
      {"two packages, 3.3", 3, 3, full, {{0, false, 8, 16}, {1, true, 8, 16}}},
      // The 19-byte form: sizes from the 16-bit fields, 64 kB units above 32 MB.
      {"two packages, 3.0", 3, 0, full, {{0, false, 8, 16}, {1, true, 8, 16}}},
      {"3.4, one package without L3, 300 cores", 3, 4, {full[0], full[1]}, {{0, true, 300, 600}}},
      // Values above a byte in the 16-bit fields; 255 is one of them.
      {"3.3, 300 cores, 512 threads, family 0x118",
       3,
       3,
       {full[0]},
       {{0, false, 300, 512, 0x118, "ARM"}, {1, false, 255, 255}}},
      {"a processor without caches and a level-4 cache",
       3,
       3,
       {full[0], {0, 4, 65536, 0x06, 0x0D, "64 MB", "Multi-bit ECC", "64-way Set-associative"}},
       {{0, false, 4, 4}, {1, false, 4, 8}}},
  };
  for (const BoardCase &c : cases) CheckDecoding(c.Label, sim::RunBoot(Board(c).Build()), &c);
  CheckDecoding("reference", sim::RunBoot(sim::ReferenceScenario()), nullptr);
}

}  // namespace
