// Boots for the firmware-version record tests: the record's entries as the SMBIOS table holds
// them, and the scenario pieces the version sources need.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/variables_model.h"
#include "sim/machine/devices/lan_gate.h"
#include "sim/protocols/driver_images.h"
#include "sim/protocols/gop_version.h"
#include "sim/protocols/platform_ready.h"
#include "sim/protocols/pxe_base_code.h"
#include "sim/protocols/smbios.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/documented.h"

namespace fvi_test {

struct Version {
  uint8_t Major, Minor, Revision;
  uint16_t Build;
  bool operator==(const Version &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const Version &v) {
  char text[48];
  std::snprintf(text, sizeof text, "%02X %02X %02X %04X", v.Major, v.Minor, v.Revision, v.Build);
  return out << text;
}
inline constexpr Version kUncaptured = {0xFF, 0xFF, 0xFF, 0xFFFF};

// Entries of the platform record.
enum Entry { kLanPhy = 0, kIcc = 5, kUndi = 6, kEc = 7, kGop = 8, kPlatform = 10, kSilicon = 11 };

inline std::vector<sim::SmbiosRecord> FviRecords(const sim::BootResult &r) {
  std::vector<sim::SmbiosRecord> list;
  for (const auto &rec : r.Log<sim::SmbiosLog>().Records)
    if (rec.Type() == 221) list.push_back(rec);
  return list;
}

// The platform record: the type-221 record of twelve entries (the one with length 89).
inline std::optional<sim::SmbiosRecord> PlatformRecord(const sim::BootResult &r) {
  for (const auto &rec : FviRecords(r))
    if (rec.Length() == 89) return rec;
  return std::nullopt;
}

inline Version EntryVersion(const sim::SmbiosRecord &rec, size_t entry) {
  const uint8_t *e = &rec.Bytes[5 + 7 * entry];
  return {e[2], e[3], e[4], uint16_t(e[5] | (e[6] << 8))};
}

// The version of `entry` in the boot's platform record (a test failure when there is none).
inline Version PlatformEntry(const sim::BootResult &r, size_t entry) {
  const auto rec = PlatformRecord(r);
  EXPECT_TRUE(rec.has_value()) << "no platform record";
  if (!rec) return {};
  return EntryVersion(*rec, entry);
}

// A minimal board whose platform-ready protocol appears after the driver's entry.
inline sim::ScenarioBuilder PlatformReadyBoard(sim::BootPoint when = sim::BootPoint::AfterEntry) {
  sim::ScenarioBuilder b;
  b.Section<sim::PlatformReadySpec>().when = when;
  return b;
}

inline void AddImage(sim::ScenarioBuilder &b, std::vector<uint8_t> path,
                     std::optional<uint32_t> version,
                     sim::BootPoint when = sim::BootPoint::BeforeEntry) {
  b.Section<sim::DriverImagesSpec>().images.push_back({"image", when, std::move(path), version});
}

inline std::vector<const sim::VariableWrite *> FviWrites(const sim::BootResult &r) {
  std::vector<const sim::VariableWrite *> writes;
  for (const auto &w : r.Log<sim::VariableLog>().Writes)
    if (w.Name == u"PlatformFviSetupDataVar") writes.push_back(&w);
  return writes;
}

// The 9-byte variable: LanPhyVersion, then IccMajor, IccMinor, IccRevision, IccBuild.
inline std::vector<uint8_t> FviSetupData(uint8_t lan, uint16_t major = 0, uint16_t minor = 0,
                                         uint16_t revision = 0, uint16_t build = 0) {
  std::vector<uint8_t> d = {lan};
  for (uint16_t v : {major, minor, revision, build}) {
    d.push_back(uint8_t(v));
    d.push_back(uint8_t(v >> 8));
  }
  return d;
}

// The LAN gate open: gate register 0, 00:1F.5 with BAR0 at `bar0`, `block` at +0x60.
inline void OpenLanGate(sim::ScenarioBuilder &b, uint32_t bar0 = 0xFE400000, uint32_t block = 1) {
  std::vector<uint8_t> config(256, 0);
  const uint8_t id[] = {0xE5, 0x1E, 0x50, 0x10};
  std::copy(std::begin(id), std::end(id), config.begin());
  for (int i = 0; i < 4; ++i) config[0x10 + i] = uint8_t(bar0 >> (8 * i));
  b.PciFunction(0, 31, 5, config);
  auto &gate = b.Section<sim::LanGateSpec>();
  gate.registerValue = 0;
  gate.blockValue = block;
}

}  // namespace fvi_test
