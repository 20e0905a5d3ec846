// Cache (type 7) and processor (type 4) records from their HOBs, booted on boards built with
// the scenario builder. The HOB payloads are written here from their documented layouts and
// the records are read at the published SMBIOS offsets, never through the driver's structs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/protocols/smbios.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/documented.h"
#include "tests/smbios/smbios_hobs.h"

namespace {

using namespace smbios_test;
using sim::ScenarioBuilder;

uint16_t Get16(const Bytes &b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A record the firmware added before the driver, so that the driver's records start at
// handle 1 and a handle of 0 always means "no record".
ScenarioBuilder WithFirmwareRecord() {
  ScenarioBuilder b;
  b.Section<sim::SmbiosSpec>().records.push_back({0x80, 4, 0, 0, 0, 0});
  return b;
}
// A GUID HOB whose length is exactly its payload's, without the padding GuidHob adds: a
// read past the payload then lands in the next HOB or past the list.
ScenarioBuilder &ExactGuidHob(ScenarioBuilder &b, const EFI_GUID &name, const Bytes &payload) {
  Bytes data(sizeof(EFI_GUID));
  std::memcpy(data.data(), &name, sizeof(EFI_GUID));
  data.insert(data.end(), payload.begin(), payload.end());
  return b.RawHob(4, uint16_t(8 + data.size()), data);
}

// A cache HOB payload: processor index, the type-7 image (bytes 4-26, distinct values so a
// misplaced copy shows), then the string set as given.
Bytes CacheHob(uint16_t processor, uint8_t levelField, Bytes stringSet = {'L', '1', 0, 0}) {
  Bytes p(27);
  Put16(p, 0, processor);
  Put16(p, 2, 0xBEEF);  // not read
  p[4] = 1;             // socket designation: string 1
  Put16(p, 5, uint16_t(0x0180 | levelField));
  Put16(p, 7, 0x0101);
  Put16(p, 9, 0x0202);
  Put16(p, 11, 0x0020);
  Put16(p, 13, 0x0040);
  p[15] = 0x0F;
  p[16] = 0x05;
  p[17] = 0x04;
  p[18] = 0x07;
  Put32(p, 19, 0x11223344);
  Put32(p, 23, 0x55667788);
  p.insert(p.end(), stringSet.begin(), stringSet.end());
  return p;
}

std::vector<sim::SmbiosRecord> OfType(const sim::BootResult &r, uint8_t type) {
  std::vector<sim::SmbiosRecord> out;
  for (const auto &rec : r.Log<sim::SmbiosLog>().Records)
    if (rec.Type() == type) out.push_back(rec);
  return out;
}

std::vector<std::string> Strings(const sim::SmbiosRecord &r) {
  std::vector<std::string> out;
  for (unsigned n = 1; !r.String(n).empty(); ++n) out.push_back(r.String(n));
  return out;
}

TEST(CacheRecords, LengthFollowsTheProtocolVersion) {
  const struct {
    uint8_t Major, Minor, Length;
  } cases[] = {{3, 0, 19}, {3, 1, 27}, {3, 4, 27}, {4, 0, 27}, {2, 8, 19}, {3, 9, 27}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.Major) + "." + std::to_string(c.Minor));
    const Bytes hob = CacheHob(0, 0, Text({"L1 Cache"}) + Bytes{0});
    const auto r = sim::RunBoot(ScenarioBuilder()
                                    .SmbiosVersion(c.Major, c.Minor)
                                    .GuidHob(documented::CacheHob, hob)
                                    .Build());
    const auto caches = OfType(r, 7);
    ASSERT_EQ(caches.size(), 1u);
    const Bytes &rec = caches[0].Bytes;
    ASSERT_EQ(rec[1], c.Length);
    // Bytes 4 to Length-1 are the payload's; the string set follows at once.
    EXPECT_TRUE(std::equal(rec.begin() + 4, rec.begin() + c.Length, hob.begin() + 4));
    EXPECT_EQ(Bytes(rec.begin() + c.Length, rec.end()), Text({"L1 Cache"}) + Bytes{0});
    EXPECT_EQ(Get16(rec, 2), caches[0].Handle);
  }
}

TEST(CacheRecords, HandlesLinkTheProcessorRecords) {
  // Processor 0 has L1 and L2; processor 1 L1, L2 and L3 (level field 2: entry 5); a level-4
  // cache of processor 1 is added but linked nowhere; index 8 is passed over.
  const auto r = sim::RunBoot(
      WithFirmwareRecord()
          .GuidHob(documented::CacheHob, CacheHob(0, 0))  // 1
          .GuidHob(documented::CacheHob, CacheHob(1, 3))  // 2, level 4
          .GuidHob(documented::CacheHob, CacheHob(8, 0))  // skipped
          .GuidHob(documented::CacheHob, CacheHob(0, 1))  // 3
          .GuidHob(documented::CacheHob, CacheHob(1, 0))  // 4
          .GuidHob(documented::CacheHob, CacheHob(1, 1))  // 5
          .GuidHob(documented::CacheHob, CacheHob(1, 2))  // 6
          .GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 0}, Text({"M", "V"})))
          .GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 1}, Text({"M", "V"})))
          .GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 8}, Text({"M", "V"})))
          .GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 2}, Text({"M", "V"})))
          .Build());
  const auto caches = OfType(r, 7);
  ASSERT_EQ(caches.size(), 6u) << "index 8 has no record; the level-4 cache has one";
  EXPECT_EQ(caches[1].Handle, 2u);
  EXPECT_EQ(caches[1].Bytes[5] & 7, 3) << "the level-4 record as the HOB gave it";
  const auto processors = OfType(r, 4);
  ASSERT_EQ(processors.size(), 3u) << "index 8 has no record";
  const struct {
    const char *Label;
    uint16_t L1, L2, L3;
  } expect[] = {{"processor 0", 1, 3, 0}, {"processor 1", 4, 5, 6}, {"processor 2", 0, 0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expect[i].Label);
    const Bytes &p = processors[i].Bytes;
    EXPECT_EQ(Get16(p, 26), expect[i].L1);
    EXPECT_EQ(Get16(p, 28), expect[i].L2);
    EXPECT_EQ(Get16(p, 30), expect[i].L3);
  }
}

// Only bits 0-2 of Cache Configuration give the level: a cache that is socketed (bit 3),
// external (bits 5-6), disabled (bit 7 clear) or in another mode (bits 8-9) links the same.
TEST(CacheRecords, ConfigurationBitsAboveTheLevelDoNotChangeTheLink) {
  const struct {
    const char *Label;
    uint16_t Above;  // bits 3-15
  } cases[] = {
      {"socketed", 0x0188},           {"external", 0x01A0},
      {"disabled", 0x0100},           {"write-through", 0x0080},
      {"socketed, external", 0x03A8}, {"every bit above the level", 0xFFF8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Label);
    ScenarioBuilder b = WithFirmwareRecord();
    for (uint16_t level = 0; level < 3; ++level) {
      Bytes hob = CacheHob(1, 0);
      Put16(hob, 5, uint16_t(c.Above | level));
      b.GuidHob(documented::CacheHob, hob);
    }
    b.GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 1}, Text({"M", "V"})));
    const auto r = sim::RunBoot(b.Build());
    const auto caches = OfType(r, 7);
    ASSERT_EQ(caches.size(), 3u);
    EXPECT_EQ(Get16(caches[0].Bytes, 5), c.Above) << "the configuration as the HOB gave it";
    const auto processors = OfType(r, 4);
    ASSERT_EQ(processors.size(), 1u);
    for (size_t level = 0; level < 3; ++level)
      EXPECT_EQ(Get16(processors[0].Bytes, 26 + 2 * level), caches[level].Handle) << level;
  }
}

TEST(CacheRecords, LevelThreeEntryOfProcessorOne) {
  // With a record before it, processor 1's L3 cache gets a non-zero handle, which its
  // processor record carries at offsets 30-31 and processor 0's does not.
  const auto r = sim::RunBoot(
      ScenarioBuilder()
          .GuidHob(documented::CacheHob, CacheHob(0, 2))
          .GuidHob(documented::CacheHob, CacheHob(1, 2))
          .GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 1}, Text({"M", "V"})))
          .GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 0}, Text({"M", "V"})))
          .Build());
  const auto processors = OfType(r, 4);
  ASSERT_EQ(processors.size(), 2u);
  EXPECT_EQ(Get16(processors[0].Bytes, 30), 1u) << "processor 1: entry 5";
  EXPECT_EQ(Get16(processors[1].Bytes, 30), 0u) << "processor 0: entry 2";
  for (const auto &p : processors) {
    EXPECT_EQ(Get16(p.Bytes, 26), 0u);
    EXPECT_EQ(Get16(p.Bytes, 28), 0u);
  }
}

TEST(CacheRecords, IncompleteHobsArePassedOver) {
  // Each bad HOB stands between two good ones; an 8-byte multiple of HOB length leaves no
  // padding to end a string set by chance.
  const struct {
    const char *Label;
    Bytes Payload;
    bool Added;
  } cases[] = {
      {"26 bytes (HOB of 50)", Bytes(26, 0), false},
      {"no string set", CacheHob(0, 0, {}), false},
      {"string set without its double zero (to the HOB's end)",
       CacheHob(0, 0, Bytes{'a', 'b', 'c', 'd', 0, 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}), false},
      {"string set of one zero at the end", CacheHob(0, 0, Bytes{'a', 'b', 'c', 0}), false},
      {"empty string set", CacheHob(0, 0, Bytes{0, 0}), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Label);
    ScenarioBuilder b;
    b.GuidHob(documented::CacheHob, CacheHob(0, 0));
    ExactGuidHob(b, documented::CacheHob, c.Payload);
    b.GuidHob(documented::CacheHob, CacheHob(1, 0));
    const auto r = sim::RunBoot(b.Build());
    EXPECT_EQ(OfType(r, 7).size(), c.Added ? 3u : 2u);
    EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
  }
}

struct StringCase {
  const char *Label;
  ProcessorFields Fields;
  Bytes List;
  std::vector<std::string> Set;
  uint8_t Manufacturer, Version, Serial, Asset, Part;
};

// The reference board's processor records describe the processors it has: the threads of
// its packages add up to machine.processors, and each package's counts agree with its
// characteristics (several cores: multi-core; no more threads than cores: no hardware thread).
TEST(ProcessorRecords, ReferenceBoardRecordsAgreeWithItsProcessors) {
  const sim::Scenario board = sim::ReferenceScenario();
  const sim::BootResult r = sim::RunBoot(board);
  unsigned threads = 0, packages = 0;
  for (const sim::SmbiosRecord &rec : r.Log<sim::SmbiosLog>().Records) {
    if (rec.Type() != 4) continue;
    ++packages;
    const unsigned cores = rec.Bytes[0x23], enabled = rec.Bytes[0x24], count = rec.Bytes[0x25];
    const unsigned characteristics = rec.Bytes[0x26] | (rec.Bytes[0x27] << 8);
    EXPECT_EQ(enabled, cores);
    EXPECT_EQ((characteristics & 0x08) != 0, cores > 1) << "multi-core";
    EXPECT_EQ((characteristics & 0x10) != 0, count > cores) << "hardware thread";
    threads += count;
  }
  EXPECT_EQ(packages, 2u);
  EXPECT_EQ(threads, board.processors);
}

TEST(ProcessorRecords, StringsAreNumberedInSlotOrder) {
  const std::string tbf = "To Be Filled By O.E.M.";
  const StringCase cases[] = {
      {"manufacturer byte 1: M then V",
       {.ManufacturerString = 1, .VersionString = 2},
       Text({"Maker", "Chip"}),
       {"U3E1", "Maker", "Chip", tbf, tbf, tbf},
       2,
       3,
       4,
       5,
       6},
      {"version byte 1: V then M, emitted M then V",
       {.ManufacturerString = 2, .VersionString = 1},
       Text({"Chip", "Maker"}),
       {"U3E1", "Maker", "Chip", tbf, tbf, tbf},
       2,
       3,
       4,
       5,
       6},
      {"manufacturer byte 1 wins over version byte 1",
       {.ManufacturerString = 1, .VersionString = 1},
       Text({"Maker", "Chip"}),
       {"U3E1", "Maker", "Chip", tbf, tbf, tbf},
       2,
       3,
       4,
       5,
       6},
      {"neither byte 1: no manufacturer, no version",
       {.ManufacturerString = 0, .VersionString = 2},
       Text({"Maker", "Chip"}),
       {"U3E1", tbf, tbf, tbf},
       0,
       0,
       2,
       3,
       4},
      {"first string empty: the rest move up",
       {.ManufacturerString = 1, .VersionString = 2},
       Text({"", "Chip"}),
       {"U3E1", "Chip", tbf, tbf, tbf},
       0,
       2,
       3,
       4,
       5},
      {"second string empty",
       {.ManufacturerString = 1, .VersionString = 2},
       Text({"Maker", ""}),
       {"U3E1", "Maker", tbf, tbf, tbf},
       2,
       0,
       3,
       4,
       5},
      {"no strings at all (34-byte payload)",
       {.ManufacturerString = 1, .VersionString = 2},
       {},
       {"U3E1", tbf, tbf, tbf},
       0,
       0,
       2,
       3,
       4},
  };
  for (const StringCase &c : cases) {
    SCOPED_TRACE(c.Label);
    ScenarioBuilder b;
    const auto r = sim::RunBoot(
        ExactGuidHob(b, documented::ProcessorHob, ProcessorHob(c.Fields, c.List)).Build());
    const auto processors = OfType(r, 4);
    ASSERT_EQ(processors.size(), 1u);
    const Bytes &p = processors[0].Bytes;
    ASSERT_EQ(p[1], 48);
    EXPECT_EQ(Strings(processors[0]), c.Set);
    EXPECT_EQ(p[4], 1) << "socket designation";
    EXPECT_EQ(p[7], c.Manufacturer);
    EXPECT_EQ(p[16], c.Version);
    EXPECT_EQ(p[32], c.Serial);
    EXPECT_EQ(p[33], c.Asset);
    EXPECT_EQ(p[34], c.Part);
  }
}

TEST(ProcessorRecords, StringsAreReadOnlyInsideTheHob) {
  const std::string tbf = "To Be Filled By O.E.M.";
  const struct {
    const char *Label;
    Bytes List;
    std::vector<std::string> Set;
  } cases[] = {
      // 24 + 34 + 6 = 64: the HOB ends right after the unterminated text.
      {"first string runs to the HOB's end",
       Bytes{'M', 'a', 'k', 'e', 'r', 'X'},
       {"U3E1", tbf, tbf, tbf}},
      {"second string runs to the HOB's end",
       Bytes{'M', 0, 'C', 'h', 'i', 'p'},
       {"U3E1", "M", tbf, tbf, tbf}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Label);
    const Bytes payload = ProcessorHob({}, c.List);
    ASSERT_EQ((24 + payload.size()) % 8, 0u) << "the next HOB starts right after the text";
    ScenarioBuilder b;
    const auto r = sim::RunBoot(ExactGuidHob(b, documented::ProcessorHob, payload).Build());
    const auto processors = OfType(r, 4);
    ASSERT_EQ(processors.size(), 1u);
    EXPECT_EQ(Strings(processors[0]), c.Set);
    EXPECT_TRUE(r.Faults.empty()) << r.Faults.front();
  }
  // 33 bytes of payload cannot hold the fixed fields: passed over.
  Bytes shortPayload = ProcessorHob({}, {});
  shortPayload.pop_back();
  ScenarioBuilder b;
  const auto r = sim::RunBoot(ExactGuidHob(b, documented::ProcessorHob, shortPayload).Build());
  EXPECT_TRUE(OfType(r, 4).empty());
}

TEST(ProcessorRecords, FieldsAndCountsAboveAByte) {
  const auto r = sim::RunBoot(
      ScenarioBuilder()
          .GuidHob(documented::ProcessorHob,
                   ProcessorHob({.Family = 0x0118, .Cores = 300, .Enabled = 256, .Threads = 600},
                                Text({"M", "V"})))
          .GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 1}, Text({"M2", "V2"})))
          .Build());
  const auto processors = OfType(r, 4);
  ASSERT_EQ(processors.size(), 2u);
  const Bytes &p = processors[0].Bytes;
  EXPECT_EQ(p[5], 0x03) << "type";
  EXPECT_EQ(p[6], 0xFE) << "family: see Processor Family 2";
  EXPECT_EQ(Get16(p, 40), 0x0118) << "family 2";
  EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 16),
            (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
  EXPECT_EQ(p[17], 0x8B);
  EXPECT_EQ(Get16(p, 18), 100);
  EXPECT_EQ(Get16(p, 20), 4800);
  EXPECT_EQ(Get16(p, 22), 3600);
  EXPECT_EQ(p[24], 0x41);
  EXPECT_EQ(p[25], 0x06);
  EXPECT_EQ(p[35], 0xFF) << "core count: see Core Count 2";
  EXPECT_EQ(p[36], 0xFF) << "cores enabled: see Core Enabled 2";
  EXPECT_EQ(p[37], 0xFF) << "thread count: see Thread Count 2";
  EXPECT_EQ(Get16(p, 38), 0x00FC);
  EXPECT_EQ(Get16(p, 42), 300);
  EXPECT_EQ(Get16(p, 44), 256);
  EXPECT_EQ(Get16(p, 46), 600);
  // Each record numbers its own strings from 1.
  EXPECT_EQ(processors[1].Bytes[4], 1);
  EXPECT_EQ(processors[1].String(2), "M2");
}

// A value that fits its byte is in the byte; one that does not leaves the byte saying where it
// is (family 0xFE from 0xFE up, a count 0xFF from 255 up). The 16-bit fields always hold it.
TEST(ProcessorRecords, ByteFieldsPointToTheWideFieldsWhenTheValueDoesNotFit) {
  const struct {
    uint16_t Family, Cores, Enabled, Threads;
    uint8_t FamilyByte, CoresByte, EnabledByte, ThreadsByte;
  } cases[] = {
      {0x0001, 0, 0, 0, 0x01, 0, 0, 0},
      {0x00FD, 254, 253, 254, 0xFD, 254, 253, 254},
      {0x00FE, 255, 254, 255, 0xFE, 0xFF, 254, 0xFF},
      {0x00FF, 256, 255, 512, 0xFE, 0xFF, 0xFF, 0xFF},
      {0x0118, 300, 256, 600, 0xFE, 0xFF, 0xFF, 0xFF},
      {0xFFFF, 0xFFFF, 8, 16, 0xFE, 0xFF, 8, 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("family " + std::to_string(c.Family) + ", " + std::to_string(c.Cores) +
                 " cores, " + std::to_string(c.Enabled) + " enabled, " + std::to_string(c.Threads) +
                 " threads");
    const auto r =
        sim::RunBoot(ScenarioBuilder()
                         .GuidHob(documented::ProcessorHob, ProcessorHob({.Family = c.Family,
                                                                          .Cores = c.Cores,
                                                                          .Enabled = c.Enabled,
                                                                          .Threads = c.Threads},
                                                                         Text({"M", "V"})))
                         .Build());
    const auto processors = OfType(r, 4);
    ASSERT_EQ(processors.size(), 1u);
    const Bytes &p = processors[0].Bytes;
    EXPECT_EQ(p[6], c.FamilyByte);
    EXPECT_EQ(p[35], c.CoresByte);
    EXPECT_EQ(p[36], c.EnabledByte);
    EXPECT_EQ(p[37], c.ThreadsByte);
    EXPECT_EQ(Get16(p, 40), c.Family);
    EXPECT_EQ(Get16(p, 42), c.Cores);
    EXPECT_EQ(Get16(p, 44), c.Enabled);
    EXPECT_EQ(Get16(p, 46), c.Threads);
  }
}

TEST(CacheProcessorRecords, FailuresOfAddAndAllocation) {
  const auto board = [] {
    return WithFirmwareRecord()
        .GuidHob(documented::CacheHob, CacheHob(0, 0))
        .GuidHob(documented::CacheHob, CacheHob(0, 1))
        .GuidHob(documented::CacheHob, CacheHob(0, 2))
        .GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 0}, Text({"M", "V"})))
        .GuidHob(documented::ProcessorHob, ProcessorHob({.Index = 1}, Text({"M", "V"})));
  };
  const struct {
    const char *Label;
    std::function<void(ScenarioBuilder &)> Edit;
    size_t Caches, Processors;
    uint16_t L1, L2, L3;  // processor 0's handles
  } cases[] = {
      {"all added", [](ScenarioBuilder &) {}, 3, 2, 1, 2, 3},
      // The second cache Add fails: the cache walk stops, the processors still come.
      {"second Add fails", [](ScenarioBuilder &b) { b.Section<sim::SmbiosSpec>().failAdd = 2; }, 1,
       2, 1, 0, 0},
      // The fourth Add is processor 0's: it is skipped, processor 1 follows.
      {"first processor Add fails",
       [](ScenarioBuilder &b) { b.Section<sim::SmbiosSpec>().failAdd = 4; }, 3, 1, 0, 0, 0},
      // The first cache record's block cannot be had: no cache records at all.
      {"first allocation fails", [](ScenarioBuilder &b) { b.FailAllocation(1); }, 0, 2, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Label);
    ScenarioBuilder b = board();
    c.Edit(b);
    const auto r = sim::RunBoot(b.Build());
    EXPECT_EQ(OfType(r, 7).size(), c.Caches);
    const auto processors = OfType(r, 4);
    ASSERT_EQ(processors.size(), c.Processors);
    const Bytes &p = processors[0].Bytes;
    if (c.Processors == 2) {
      EXPECT_EQ(Get16(p, 26), c.L1);
      EXPECT_EQ(Get16(p, 28), c.L2);
      EXPECT_EQ(Get16(p, 30), c.L3);
    }
    EXPECT_TRUE(r.Phases.back().HeldBlocks.empty()) << "no record block is left behind";
  }
  // Without the protocol nothing is added and nothing faults.
  const auto r = sim::RunBoot(board().WithoutSmbios().Build());
  EXPECT_TRUE(r.Log<sim::SmbiosLog>().Adds.empty());
  EXPECT_TRUE(r.Faults.empty());
}

}  // namespace
