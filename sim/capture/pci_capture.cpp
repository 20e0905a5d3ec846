/*
 * Reads the configuration space of the requested PCI functions from sysfs and decodes values from
 * it. ReadPciFunctions passes each file through CheckPciConfig before returning it, and
 * PciPowerState walks the capability list with PciRead, which tolerates offsets beyond the bytes.
 */
#include "sim/capture/pci_capture.h"

#include <algorithm>
#include <cctype>

namespace sim::capture {

namespace {

constexpr const char *kDevices = "/sys/bus/pci/devices";

// "00:1F.6" as sysfs names it: "0000:00:1f.6".
std::string SysfsName(const std::string &location) {
  // Lower case matters because the name is compared exactly with the directory listing.
  std::string name = "0000:" + location;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return name;
}

}  // namespace

// Assembles little-endian from the highest byte down: bytes 86 80 give 0x8086. A byte past the end
// reads as 0xFF, as absent configuration space does.
uint64_t PciRead(const std::vector<uint8_t> &config, size_t offset, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | (offset + size_t(i) < config.size() ? config[offset + size_t(i)] : 0xFF);
  return v;
}

void CheckPciConfig(const std::string &file, const std::vector<uint8_t> &config) {
  if (config.size() != 64 && config.size() != 256 && config.size() != 4096)
    throw CaptureError(file, std::to_string(config.size()) +
                                 " bytes: a configuration space reads as 64 bytes (without "
                                 "root), 256 or 4096");
  if (PciRead(config, 0, 2) == 0xFFFF)
    throw CaptureError(file, "vendor identification 0xFFFF: that is no function");
}

std::optional<unsigned> PciPowerState(const std::vector<uint8_t> &config) {
  constexpr uint16_t kStatusCapabilities = 1u << 4;
  constexpr uint8_t kPowerManagement = 0x01;
  if ((PciRead(config, 0x06, 2) & kStatusCapabilities) == 0) return std::nullopt;
  size_t at = PciRead(config, 0x34, 1) & 0xFC;
  // The entry limit ends a list that loops. A capability needs eight bytes from 0x40 on, so a
  // 64-byte read yields nullopt.
  for (int n = 0; n < 48 && at >= 0x40 && at + 8 <= config.size(); ++n) {
    // The low two bits of the control and status word, four bytes in, are the state.
    if (config[at] == kPowerManagement) return unsigned(PciRead(config, at + 4, 2) & 0x3);
    at = config[at + 1] & 0xFC;
  }
  return std::nullopt;
}

std::optional<PciFunctions> ReadPciFunctions(CaptureSource &source,
                                             const std::vector<std::string> &locations) {
  const std::optional<std::vector<std::string>> names = source.List(kDevices);
  if (!names) return std::nullopt;
  PciFunctions out;
  for (const std::string &location : locations) {
    const std::string name = SysfsName(location);
    // A function that is not listed is left out without an error, so `present` can be shorter than
    // `locations`.
    if (std::find(names->begin(), names->end(), name) == names->end()) continue;
    const std::string file = std::string(kDevices) + "/" + name + "/config";
    const FileRead f = source.Read(file, 4096);
    if (f.status == FileRead::Missing)
      throw CaptureError(file, "missing, while the function " + name + " is listed");
    if (!f.Ok())
      throw CaptureError(file,
                         "cannot be read, while a function's configuration file is "
                         "readable by everyone (its first 64 bytes)");
    PciFunction fn{location, file, std::vector<uint8_t>(f.bytes.begin(), f.bytes.end())};
    CheckPciConfig(file, fn.config);
    out.present.push_back(std::move(fn));
  }
  return out;
}

}  // namespace sim::capture
