// The hardware-error record store, part of the variable store unit: its own limits, the
// "HwErrRec" variables other producers left before this boot (the scenario), and the report
// of which of them the boot deleted, kept or wrote, each decoded as a CPER record. The rules
// a hardware-error record keeps are the runtime services' (HardwareErrorRecordRefusal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/scenario/model.h"

namespace sim {

struct HwErrRecordSpec {
  std::u16string name;
  std::vector<uint8_t> data;
};

// Scenario: "firmware": {"hardware_error_store": {"max_variable_size", "size", "records"}}, or
// false for a store that takes no hardware-error record.
struct HwErrStoreSpec {
  uint64_t maxVariableSize = 0x8000;
  uint64_t storeSize = 0x10000;
  bool takesRecords = true;  // false: "hardware_error_store": false
  std::vector<HwErrRecordSpec> records;
};

// What a record of the scenario's "cper" form holds; BuildCperRecord lays it out as one
// record with one section.
struct CperRecordSpec {
  EFI_GUID sectionType{};
  std::vector<uint8_t> body;
  uint32_t severity = 3;  // informational
  EFI_GUID notificationType{};
  EFI_GUID platformId{}, creatorId{};
  bool hasPlatformId = false;
  std::vector<uint8_t> timestamp;  // 8 bytes, or none
  uint64_t recordId = 0;
  uint32_t flags = 0;
};
std::vector<uint8_t> BuildCperRecord(const CperRecordSpec &spec);

// The scenario section; its key is one of the variable store unit's.
void ParseHwErrStore(const Field &root, Scenario &scenario);
// The hardware-error store's limits into `limits`.
void SetHwErrLimits(const HwErrStoreSpec &spec, VariableLimits &limits);
// Adds the scenario's records the store does not hold yet (NVRAM from an earlier boot wins).
void PresetHwErrRecords(Firmware &firmware, const HwErrStoreSpec &spec);

// A hardware-error record variable: one with the hardware-error attribute, or named
// "HwErrRec..." under EFI_HARDWARE_ERROR_VARIABLE.
bool IsHwErrRecord(const Variable &variable);

// The report section "hardware error records" (JSON key "hardware_error_records").
ReportSection HwErrRecordsSection();

}  // namespace sim
