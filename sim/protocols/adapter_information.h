// EFI_ADAPTER_INFORMATION_PROTOCOL instances of the scenario, each on a handle of its own
// with its device path (EFI_DEVICE_PATH_PROTOCOL). GetSupportedTypes hands out the type list
// and GetInformation a copy of the block of a type, both from the firmware's pool: the caller
// frees them, and a block left over shows in the report's pool section. SetInformation is
// refused (EFI_WRITE_PROTECTED): the blocks are the producer's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/protocols/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/adapter_information.h"

namespace sim {

struct AdapterBlockSpec {
  EFI_GUID type{};
  std::vector<uint8_t> bytes;        // the block as GetInformation hands it out
  std::optional<EFI_STATUS> status;  // GetInformation fails with this instead
};

// Scenario: "firmware": {"adapters": [{"name", "device_path", "supported_types", "blocks"}]}.
struct AdapterSpec {
  std::string name;
  std::optional<std::vector<uint8_t>> devicePath;  // none: no EFI_DEVICE_PATH_PROTOCOL
  std::vector<EFI_GUID> supportedTypes;
  std::optional<EFI_STATUS> supportedTypesStatus;  // GetSupportedTypes fails with this
  std::vector<AdapterBlockSpec> blocks;
};
struct AdaptersSpec {
  std::vector<AdapterSpec> adapters;
};

// One call of an adapter's members.
struct AdapterCall : LogStamp {
  size_t Adapter = 0;  // index in the scenario
  std::string Member;  // "GetSupportedTypes", "GetInformation", "SetInformation"
  std::optional<EFI_GUID> Type;
  size_t Size = 0;  // bytes handed out
  EFI_STATUS Status = EFI_SUCCESS;
};
struct AdaptersLog {
  std::vector<std::string> Names;
  std::vector<AdapterCall> Calls;
};

class AdapterInformationModel : public Model, public LiveInstance<AdapterInformationModel> {
 public:
  explicit AdapterInformationModel(Firmware &firmware) : firmware_(firmware) {}
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;

  EFI_STATUS GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *self, const EFI_GUID *type,
                            void **block, UINTN *size);
  EFI_STATUS SetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *self);
  EFI_STATUS GetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *self, EFI_GUID **types,
                               UINTN *count);

 private:
  struct Adapter {
    EFI_ADAPTER_INFORMATION_PROTOCOL Interface{};
    std::vector<uint8_t> Path;
    const AdapterSpec *Spec = nullptr;
    size_t Index = 0;
  };
  Adapter *Find(EFI_ADAPTER_INFORMATION_PROTOCOL *self);
  void *PoolCopy(const void *bytes, size_t size);

  Firmware &firmware_;
  std::vector<std::unique_ptr<Adapter>> adapters_;  // stable addresses: handed to the driver
  AdaptersLog log_;
};

}  // namespace sim
