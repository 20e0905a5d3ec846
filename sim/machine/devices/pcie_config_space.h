// PCI Express configuration space (ECAM). Functions present in the scenario have 4 KiB of
// configuration space each; every other function reads all ones. Accesses are 8, 16 or 32
// bits and naturally aligned, the accesses every platform must carry to configuration space;
// a 64-bit access is refused, since PCI Express does not require a platform to carry one
// (many split or drop it) and the driver has no reason to make one. Accesses are logged.
// A device model may own a function's configuration space (AttachFunction): its accesses
// then go to the model, so that writes have the device's effects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/scenario/model.h"

namespace sim {

// The configuration space of a function that a device model owns. `reg` is the offset in the
// function's 4 KiB; the access is already checked for width and alignment.
class PciFunctionDevice {
 public:
  virtual ~PciFunctionDevice() = default;
  virtual uint64_t ConfigLoad(uint16_t reg, int width) = 0;
  virtual void ConfigStore(uint16_t reg, int width, uint64_t value) = 0;
};

class PcieConfigSpace : public MmioDevice {
 public:
  // One window: 256 buses of 32 devices of 8 functions of 4 KiB.
  static constexpr uint64_t kWindowSize = 0x10000000;

  explicit PcieConfigSpace(uint64_t base) : base_(base) {}

  // Address in the driver's encoding: bus << 20 | device << 15 | function << 12, plus one
  // window size for the second window. `config` is the function's configuration space.
  void AddFunction(uint8_t bus, uint8_t device, uint8_t function, std::vector<uint8_t> config,
                   bool secondWindow = false);
  std::vector<uint8_t> *Function(uint8_t bus, uint8_t device, uint8_t function,
                                 bool secondWindow = false);
  // A function whose configuration space is the device's.
  void AttachFunction(uint8_t bus, uint8_t device, uint8_t function,
                      std::shared_ptr<PciFunctionDevice> owner, bool secondWindow = false);
  // A function is present there, of either kind.
  bool Present(uint8_t bus, uint8_t device, uint8_t function, bool secondWindow = false) const;

  std::string AccessError(uint64_t address, int width, bool write) const override;
  uint64_t Load(uint64_t address, int width) override;
  void Store(uint64_t address, int width, uint64_t value) override;

  struct Access {
    uint64_t Address;
    int Width;
    bool Write;
  };
  const std::vector<Access> &Accesses() const { return accesses_; }

  // Called on a configuration write to a present function (offset, width, value).
  std::function<void(uint64_t offset, int width, uint64_t value)> OnWrite;

 private:
  uint64_t base_;
  std::map<uint64_t, std::vector<uint8_t>> functions_;  // key: window offset of the function
  std::map<uint64_t, std::shared_ptr<PciFunctionDevice>> owned_;
  std::vector<Access> accesses_;
};

struct PciFunctionSpec {
  uint8_t bus = 0, device = 0, function = 0;
  bool secondWindow = false;
  std::vector<uint8_t> config;  // configuration space from offset 0 (padded to 4 KiB)
};

// Scenario: "machine": {"pcie_window_base": B, "pci": [...]}. Two windows, the second
// right after the first.
struct PcieSpec {
  uint64_t windowBase = 0xC0000000;
  std::vector<PciFunctionSpec> functions;
};

// A scenario's "BB:DD.F" location, in hexadecimal.
void ParsePciLocation(const Field &f, uint8_t &bus, uint8_t &device, uint8_t &function);
// A function's location as the report writes it: "00:1F.6".
std::string PciLocationText(uint8_t bus, uint8_t device, uint8_t function);

// The unit's model: the configuration space of the scenario's windows. Device models that own
// a function attach it here (they attach after this unit).
class PcieConfigSpaceModel : public Model {
 public:
  void Attach(BootContext &ctx) override;
  PcieConfigSpace &Space() { return *space_; }

 private:
  std::shared_ptr<PcieConfigSpace> space_;
};

}  // namespace sim
