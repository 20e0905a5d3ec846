// The start-up sequence against faults it must not let through, on boards built with the
// scenario builder. GUIDs, offsets and addresses are written out here as the platform
// documents them, never taken from the driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/firmware/smbios.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

using sim::BootResult;
using sim::ScenarioBuilder;

constexpr EFI_GUID kSmbiosRecordHob = {
    0x798E722E, 0x15B2, 0x4E13, {0x8A, 0xE9, 0x6B, 0xA3, 0x0F, 0xF7, 0xF1, 0x67}};

// A record of type `type`: 4-byte header, one string, then the closing zero.
std::vector<uint8_t> WholeRecord(uint8_t type, const std::string &text) {
  std::vector<uint8_t> r = {type, 4, 0xFE, 0xFF};
  r.insert(r.end(), text.begin(), text.end());
  r.push_back(0);
  r.push_back(0);
  return r;
}

// A pass-through HOB that does not hold a whole record is passed over: Add never sees it, so
// the protocol cannot read past the HOB looking for its end. Each bad payload is 8 bytes, so
// the HOB has no padding to end it by chance, and it stands once between two good records
// and once last in the list, where a read past it leaves the HOB list's memory.
TEST(StartupSequence, TruncatedSmbiosRecordHobIsPassedOver) {
  struct Case {
    const char *name;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"formatted area past the payload end", {0x80, 0x20, 0, 0, 0, 0, 0, 0}},
      {"string set without its two zero bytes", {0x80, 4, 0, 0, 'a', 'b', 'c', 'd'}},
      {"string set ending in one zero byte", {0x80, 4, 0, 0, 'a', 'b', 'c', 0}},
      {"Length below the header", {0x80, 3, 0, 0, 0, 0, 0, 0}},
      {"no payload", {}},
  };
  for (const auto &c : cases) {
    const BootResult r = sim::RunBoot(ScenarioBuilder()
                                          .GuidHob(kSmbiosRecordHob, WholeRecord(0x81, "before"))
                                          .GuidHob(kSmbiosRecordHob, c.payload)
                                          .GuidHob(kSmbiosRecordHob, WholeRecord(0x82, "after"))
                                          .GuidHob(kSmbiosRecordHob, c.payload)
                                          .Build());
    const auto &log = r.Log<sim::SmbiosLog>();
    std::vector<uint8_t> added;
    for (const auto &add : log.Adds) added.push_back(add.Type);
    EXPECT_EQ(added, (std::vector<uint8_t>{0x81, 0x82})) << c.name;
    ASSERT_EQ(log.Records.size(), 2u) << c.name;
    EXPECT_EQ(log.Records[1].String(1), "after") << c.name;
    EXPECT_TRUE(r.Faults.empty()) << c.name << ": " << r.Faults.front();
  }
  // The smallest whole record: the header and an empty string set.
  const BootResult smallest = sim::RunBoot(
      ScenarioBuilder().GuidHob(kSmbiosRecordHob, {0x80, 4, 0, 0, 0, 0, 0xEE, 0xEE}).Build());
  ASSERT_EQ(smallest.Log<sim::SmbiosLog>().Records.size(), 1u);
  EXPECT_EQ(smallest.Log<sim::SmbiosLog>().Records[0].Bytes.size(), 6u);
}

}  // namespace
