// C++ scenario builder for tests: a few lines describe what differs from a minimal board.
#pragma once

#include "sim/machine/devices/mtrr_processors.h"
#include "sim/scenario/scenario.h"

namespace sim {

class ScenarioBuilder {
 public:
  // A minimal board: every firmware protocol present, the PCI Express window in the GCD map,
  // no HOBs, no variables, no scheduled protocols.
  ScenarioBuilder();
  // Starts from the embedded reference board.
  static ScenarioBuilder Reference();

  ScenarioBuilder &Name(std::string name);
  ScenarioBuilder &Revision(uint32_t revision);
  ScenarioBuilder &WithoutSmbios();
  ScenarioBuilder &SmbiosVersion(uint8_t major, uint8_t minor);
  ScenarioBuilder &WithoutS3SaveState();
  ScenarioBuilder &WithoutStatusCodeHandler();
  ScenarioBuilder &WithoutDxeServices();
  ScenarioBuilder &WithoutPiPcd();
  ScenarioBuilder &WithoutTokenPcd();
  ScenarioBuilder &WithoutSharedDataArea();
  ScenarioBuilder &PiPcd(const EFI_GUID &space, uint64_t token, uint64_t value);
  ScenarioBuilder &TokenPcd(uint64_t token, uint64_t value);

  ScenarioBuilder &GuidHob(const EFI_GUID &name, std::vector<uint8_t> payload = {});
  ScenarioBuilder &RawHob(uint16_t type, std::optional<uint16_t> length, std::vector<uint8_t> data);
  ScenarioBuilder &Variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                            std::vector<uint8_t> data);
  ScenarioBuilder &MemorySpace(uint64_t base, uint64_t length, uint32_t gcdType,
                               uint64_t capabilities, uint64_t attributes);
  ScenarioBuilder &Install(std::string label, const EFI_GUID &guid, BootPoint when,
                           std::vector<uint8_t> interfaceBytes = {});

  ScenarioBuilder &Processors(unsigned count);
  ScenarioBuilder &InterruptsAtEntry(bool enabled);
  ScenarioBuilder &PmTimerStart(uint32_t ticks);
  ScenarioBuilder &PmRegister(uint16_t port, uint32_t value);
  ScenarioBuilder &PmcAnswer(uint32_t offset, uint32_t value);
  ScenarioBuilder &PmcErrorAtValue(uint32_t k);
  ScenarioBuilder &PmcNeverReady();
  ScenarioBuilder &PciFunction(uint8_t bus, uint8_t device, uint8_t function,
                               std::vector<uint8_t> config);
  ScenarioBuilder &Mtrr(MtrrSpec spec);

  ScenarioBuilder &FailAllocation(uint64_t n);
  ScenarioBuilder &FailAllocationsAfter(uint64_t n);
  ScenarioBuilder &FailPageAllocation(uint64_t n);
  ScenarioBuilder &FailPageAllocationsAfter(uint64_t n);

  // Any model's section, for what the helpers above do not cover.
  template <class Spec>
  Spec &Section() {
    return s_.ModelSpec<Spec>();
  }

  Scenario &Edit() { return s_; }
  Scenario Build() const { return s_; }

 private:
  Scenario s_;
};

}  // namespace sim
