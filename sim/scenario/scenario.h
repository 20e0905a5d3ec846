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
#include "sim/scenario/sections.h"
#include "uefi/base.h"

namespace sim {

// A scenario input that is wrong: names the field (a JSON path such as "hobs[2].guid"; empty
// for the file as a whole) and says what is wrong. The command line prints it and exits with
// status 2.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(std::string field, std::string problem)
      : std::runtime_error(field.empty() ? problem : field + ": " + problem),
        field_(std::move(field)) {}
  const std::string &Field() const { return field_; }

 private:
  std::string field_;
};

struct HobSpec {
  enum class Kind { Guid, Raw };
  Kind kind = Kind::Guid;
  EFI_GUID name{};                 // GUID-extension HOBs
  uint16_t type = 0;               // raw HOBs
  std::optional<uint16_t> length;  // raw HOBs: HobLength as written (may be wrong on purpose)
  std::vector<uint8_t> data;       // payload (GUID HOB) or bytes after the 8-byte header (raw)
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

// The boards a scenario may state it is for (its "board" field).
inline constexpr const char *kScenarioBoards[] = {"reference", "q35"};

struct Scenario {
  std::string name = "unnamed";
  std::string description;
  // The board the scenario describes; none stated: the board the build is for.
  std::optional<std::string> board;

  // Firmware.
  uint32_t systemTableRevision = (2u << 16) | 70;
  bool dxeServices = true;
  EFI_TIME clock{2026, 12, 22, 8, 0, 0, 0, 0, 0, 0, 0};
  std::vector<HobSpec> hobs;
  std::vector<ProtocolInstallSpec> protocols;

  // Machine.
  unsigned processors = 4;
  bool interruptsEnabledAtEntry = true;

  // Fault injection for the firmware's pool and pages, each counted on its own.
  std::optional<uint64_t> failAllocation;            // fail the N-th pool allocation (1-based)
  std::optional<uint64_t> failAllocationsAfter;      // fail every pool allocation after the N-th
  std::optional<uint64_t> failPageAllocation;        // fail the N-th AllocatePages (1-based)
  std::optional<uint64_t> failPageAllocationsAfter;  // fail every AllocatePages after the N-th

  // The sections of the platform models, one spec type per model (sim/scenario/model.h).
  SectionStore models;
  template <class Spec>
  Spec &ModelSpec() {
    return models.Get<Spec>();
  }
  template <class Spec>
  const Spec &ModelSpec() const {
    return models.Get<Spec>();
  }
};

// Parses a scenario from JSON text. Throws ScenarioError naming the field on bad input.
Scenario LoadScenarioJson(const std::string &text);
Scenario LoadScenarioFile(const std::string &path);

// The embedded reference board (scenarios/reference.json compiled in).
const std::string &ReferenceScenarioJson();
Scenario ReferenceScenario();
}  // namespace sim
