// The PCI functions the driver reads, as a capture reads their configuration space from
// /sys/bus/pci/devices/0000:BB:DD.F/config: the whole space as root, its first 64 bytes
// otherwise, which the capture says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/capture/capture_source.h"

namespace sim::capture {

// The configuration space of one function as read; `config` is 64, 256 or 4096 bytes.
struct PciFunction {
  std::string location;  // "00:1F.6"
  std::string file;      // the config file read
  std::vector<uint8_t> config;
};

// nullopt when the system lists no PCI functions at all (no /sys/bus/pci/devices).
struct PciFunctions {
  std::vector<PciFunction> present;  // of those asked for, in the order asked
};
std::optional<PciFunctions> ReadPciFunctions(CaptureSource &source,
                                             const std::vector<std::string> &locations);

// Checks one config file's bytes: 64, 256 or 4096 of them and a vendor other than 0xFFFF.
// Throws CaptureError naming `file`.
void CheckPciConfig(const std::string &file, const std::vector<uint8_t> &config);

// The power state (0 to 3) in the power-management capability, nullopt when the bytes hold
// no such capability. The capability list is walked within the bytes, at most 48 entries.
std::optional<unsigned> PciPowerState(const std::vector<uint8_t> &config);

uint64_t PciRead(const std::vector<uint8_t> &config, size_t offset, int bytes);

}  // namespace sim::capture
