// `SharedDataAreaProtocol` model: an interface whose first member points to a data area
// (zero-filled, 4096 bytes unless configured) that the host can read after the boot.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/scenario/model.h"
#include "uefi/base.h"

namespace sim {

// Layout of the interface as the driver sees it: the first member is the data area.
struct SharedDataAreaInterface {
  void *DataArea;
};

class SharedDataAreaModel : public Model {
 public:
  static constexpr size_t kDefaultSize = 4096;
  SharedDataAreaModel();

  // The platform's SharedDataAreaProtocol, C77AE556-40A3-41C0-ACE6-71438C60F871.
  static const EFI_GUID &Guid();
  SharedDataAreaInterface *Interface() { return &interface_; }

  // Re-creates the area zero-filled with `size` bytes (before the protocol is installed).
  void Resize(size_t size);
  size_t Size() const { return area_.size(); }
  const uint8_t *Bytes() const { return area_.data(); }
  uint8_t *MutableBytes() { return area_.data(); }
  // Sizes the area and installs the protocol when the scenario has it.
  void Attach(BootContext &ctx) override;
  bool Installed() const { return installed_; }

  // Little-endian 32-bit value at `offset` (0 when it does not fit in the area).
  uint32_t Read32(size_t offset) const;
  // True when any byte of [offset, offset + length) is not zero.
  bool Written(size_t offset, size_t length) const;

 private:
  std::vector<uint8_t> area_;
  SharedDataAreaInterface interface_{};
  bool installed_ = false;
};

// Scenario: "firmware": {"shared_data_area": {"size": N}}, or false for no protocol.
struct SharedDataAreaSpec {
  std::optional<uint32_t> size = 4096;
};

}  // namespace sim
