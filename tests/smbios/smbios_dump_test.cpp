// The dump's entry point, field by field at its published offsets, and the boots that leave
// no table to dump.
#include "sim/report/smbios_dump.h"

#include <gtest/gtest.h>

#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

// Reads a little-endian 32-bit value. Each byte is widened to uint32_t before its shift, because a
// promoted int shifted left by 24 could run into the sign bit. There is no bounds check: at + 3
// must lie inside b.
uint32_t Get32(const std::vector<uint8_t> &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

TEST(SmbiosDump, EntryPointDescribesTheTableAfterIt) {
  const struct { uint8_t Major, Minor; } versions[] = {{3, 0}, {3, 4}, {4, 0}};
  for (const auto &v : versions) {
    SCOPED_TRACE(std::to_string(v.Major) + "." + std::to_string(v.Minor));
    sim::ScenarioBuilder b;
    b.SmbiosVersion(v.Major, v.Minor);
    // Both records are given handle 0, while the expected table numbers them 0 and 1. The first
    // carries the string "A"; the second has one field byte, 9, and no strings, so two zeros close
    // it.
    b.Section<sim::SmbiosSpec>().records = {{1, 4, 0, 0, 'A', 0, 0}, {2, 5, 0, 0, 9, 0, 0}};
    const sim::BootResult boot = sim::RunBoot(b.Build());
    const auto &log = boot.Log<sim::SmbiosLog>();
    ASSERT_EQ(sim::report::SmbiosDumpMissing(log), "");
    const std::vector<uint8_t> dump = sim::report::SmbiosDump(log);
    // Must stop the test on failure, since the checks below index up to offset 0x1F unchecked.
    ASSERT_GE(dump.size(), 0x20u);
    EXPECT_EQ(std::string(dump.begin(), dump.begin() + 5), "_SM3_");
    uint8_t sum = 0;
    for (size_t i = 0; i < 24; ++i) sum = uint8_t(sum + dump[i]);
    EXPECT_EQ(sum, 0) << "the 24 bytes sum to zero";
    EXPECT_EQ(dump[6], 24) << "entry point length";
    EXPECT_EQ(dump[7], v.Major);
    EXPECT_EQ(dump[8], v.Minor);
    EXPECT_EQ(dump[10], 1) << "entry point revision";
    // The records take 7 + 7 bytes and the end-of-table record 6, so the size field must read 20.
    const std::vector<uint8_t> table = {1,   4, 0, 0, 'A', 0, 0,  // handle 0
                                        2,   5, 1, 0, 9,   0, 0,  // handle 1
                                        127, 4, 2, 0, 0,   0};    // end of table
    EXPECT_EQ(Get32(dump, 12), table.size()) << "table maximum size";
    EXPECT_EQ(Get32(dump, 16), 0x20u) << "table address, low half";
    EXPECT_EQ(Get32(dump, 20), 0u) << "table address, high half";
    EXPECT_EQ(std::vector<uint8_t>(dump.begin() + 24, dump.begin() + 0x20),
              std::vector<uint8_t>(8, 0));
    EXPECT_EQ(std::vector<uint8_t>(dump.begin() + 0x20, dump.end()), table);
  }
}

TEST(SmbiosDump, NoTableWithoutTheProtocolOrBeforeExitBootServices) {
  const sim::BootResult none = sim::RunBoot(sim::ScenarioBuilder().WithoutSmbios().Build());
  EXPECT_EQ(sim::report::SmbiosDumpMissing(none.Log<sim::SmbiosLog>()),
            "the board has no EFI_SMBIOS_PROTOCOL: no table");
  // Filled in by hand: the protocol is present but no table was ever closed, which must give a
  // different reason from a board without the protocol.
  sim::SmbiosLog open;
  open.Present = true;
  open.Major = 3;
  EXPECT_EQ(sim::report::SmbiosDumpMissing(open),
            "the boot ended before ExitBootServices closed the table");
}

}  // namespace
