// The graphics device at bus 0 device 2 function 0 (the scenario may place it elsewhere): its
// configuration space with the vendor identification, a 64-bit prefetchable memory BAR at
// 0x18 that holds the aperture's base, and the register at 0x60 whose bits 16-20 give the
// aperture size as (field + 1) x 128 MiB. The configuration space model checks the width
// and alignment of every access first; the device logs what reaches it. A function the
// scenario gives at that location as raw bytes (machine.pci) is logged the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/machine/devices/pcie_config_space.h"

namespace sim {

// Scenario: "machine": {"graphics": {"location": "00:02.0", "vendor_id": "0x1EE5",
// "device_id": "0x1020", "bar": "0xA000000C", "aperture_register": "0x00010000"}};
// absent or false: no device of this section.
struct GraphicsSpec {
  bool present = false;
  uint8_t bus = 0, device = 2, function = 0;
  uint16_t vendorId = 0x1EE5, deviceId = 0x1020;
  uint64_t bar = 0xA000000C;
  uint32_t apertureRegister = 0;
};

struct GraphicsAccess : LogStamp {
  uint16_t Offset = 0;
  int Width = 0;
  bool Write = false;
  uint64_t Value = 0;
};

struct GraphicsLog {
  bool Present = false;
  std::string Location;
  std::string Source;  // "machine.graphics" or "machine.pci"
  uint16_t VendorId = 0xFFFF;
  uint64_t Bar = 0;
  uint32_t ApertureRegister = 0;
  std::vector<GraphicsAccess> Accesses;
};

// The function's 4 KiB of configuration space, every register writable as the plain
// configuration space model keeps it.
class GraphicsFunction : public PciFunctionDevice {
 public:
  GraphicsFunction(Firmware &firmware, std::vector<uint8_t> config);
  uint64_t ConfigLoad(uint16_t reg, int width) override;
  void ConfigStore(uint16_t reg, int width, uint64_t value) override;
  uint64_t Read(uint16_t reg, int width) const;
  const std::vector<GraphicsAccess> &Accesses() const { return accesses_; }

 private:
  Firmware &firmware_;
  std::vector<uint8_t> config_;
  std::vector<GraphicsAccess> accesses_;
};

// The configuration space the section describes.
std::vector<uint8_t> GraphicsConfigSpace(const GraphicsSpec &spec);

}  // namespace sim
