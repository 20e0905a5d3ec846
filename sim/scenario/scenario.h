// A scenario: one board and one boot, as plain data. Tests build scenarios with the
// ScenarioBuilder; users write JSON (docs/scenario.md), read by LoadScenarioJson.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/firmware/guid_text.h"
#include "uefi/base.h"

namespace sim {

// A scenario input that is wrong: names the field (a JSON path such as "hobs[2].guid") and
// says what is wrong. The command line prints it and exits with status 2.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(std::string field, std::string problem)
      : std::runtime_error(field + ": " + problem), field_(std::move(field)) {}
  const std::string &Field() const { return field_; }

 private:
  std::string field_;
};

struct HobSpec {
  enum class Kind { Guid, Raw };
  Kind kind = Kind::Guid;
  EFI_GUID name{};                // GUID-extension HOBs
  uint16_t type = 0;              // raw HOBs
  std::optional<uint16_t> length; // raw HOBs: HobLength as written (may be wrong on purpose)
  std::vector<uint8_t> data;      // payload (GUID HOB) or bytes after the 8-byte header (raw)
};

struct VariableSpec {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

struct PcdValueSpec {
  EFI_GUID tokenSpace{};  // unused by the token-number-only protocol
  uint64_t token = 0;
  uint64_t value = 0;
};

struct PciFunctionSpec {
  uint8_t bus = 0, device = 0, function = 0;
  bool secondWindow = false;
  std::vector<uint8_t> config;  // configuration space from offset 0 (padded to 4 KiB)
};

struct MemorySpaceSpec {
  uint64_t base = 0, length = 0;
  uint32_t gcdType = 0;  // EFI_GCD_MEMORY_TYPE
  uint64_t capabilities = 0;
  uint64_t attributes = 0;
};

// When a scheduled protocol installation happens, relative to the boot phases.
enum class BootPoint {
  BeforeEntry,
  AfterEntry,
  BeforePciEnumerationComplete,
  BeforeEndOfDxe,
  BeforeReadyToBoot,
  BeforeExitBootServices,
};
const char *BootPointName(BootPoint point);

struct ProtocolInstallSpec {
  std::string label;  // what the report calls it
  EFI_GUID guid{};
  BootPoint when = BootPoint::AfterEntry;
  std::vector<uint8_t> interfaceBytes;  // contents of the interface block (may be empty)
};

struct PmcSpec {
  uint64_t latencyNs = 20000;
  bool neverReady = false;
  std::optional<uint32_t> errorAtValue;   // index k (0..47) of the capture value that fails
  std::map<uint32_t, uint32_t> answers;   // offset -> reply word 0
};

struct MtrrSpec {
  unsigned variableCount = 10;  // VCNT
  bool fixedSupported = true;
  bool writeCombiningSupported = true;
  unsigned physicalAddressBits = 39;
  bool cpuidMtrrFeature = true;           // CPUID 01H EDX bit 12
  uint32_t maxExtendedLeaf = 0x80000008;  // CPUID 80000000H EAX
  // Initial registers on every processor (as the earlier boot phase left them).
  uint64_t defType = 0xC06;  // E | FE | WB
  std::vector<uint64_t> fixed;                          // 11 values, or empty for all zero
  std::vector<std::pair<uint64_t, uint64_t>> variable;  // base/mask pairs, slot order
  // Per-processor overrides of the variable pairs (processor index -> pairs), to model
  // processors that disagree before Ready to Boot.
  std::map<unsigned, std::vector<std::pair<uint64_t, uint64_t>>> variableByProcessor;
};

struct Scenario {
  std::string name = "unnamed";
  std::string description;

  // Firmware.
  uint32_t systemTableRevision = (2u << 16) | 70;
  struct Smbios {
    bool present = true;
    uint8_t major = 3, minor = 3;
  } smbios;
  bool s3SaveState = true;
  bool statusCodeHandler = true;
  bool dxeServices = true;
  bool piPcd = true;
  std::vector<PcdValueSpec> piPcdValues;
  bool tokenPcd = true;
  std::vector<PcdValueSpec> tokenPcdValues;
  std::optional<uint32_t> sharedDataAreaSize = 4096;  // absent: no SharedDataAreaProtocol
  uint64_t maxVariableSize = 0x10000;
  uint64_t variableStoreSize = 0x40000;
  EFI_TIME clock{2026, 12, 22, 8, 0, 0, 0, 0, 0, 0, 0};
  std::vector<HobSpec> hobs;
  std::vector<VariableSpec> variables;
  std::vector<MemorySpaceSpec> memorySpace;
  std::vector<ProtocolInstallSpec> protocols;

  // Machine.
  unsigned processors = 4;
  bool interruptsEnabledAtEntry = true;
  uint32_t pmTimerStart = 0;
  std::map<uint16_t, uint32_t> pmRegisters;  // preset PM I/O block registers
  PmcSpec pmc;
  std::vector<PciFunctionSpec> pci;
  MtrrSpec mtrr;

  // Fault injection for the firmware pool.
  std::optional<uint64_t> failAllocation;        // fail the N-th allocation (1-based)
  std::optional<uint64_t> failAllocationsAfter;  // fail every allocation after the N-th
};

// Parses a scenario from JSON text. Throws ScenarioError naming the field on bad input.
Scenario LoadScenarioJson(const std::string &text);
Scenario LoadScenarioFile(const std::string &path);

// The embedded reference board (scenarios/reference.json compiled in).
const std::string &ReferenceScenarioJson();
Scenario ReferenceScenario();


}  // namespace sim
