// What the driver's telemetry left, as the OS finds it after ExitBootServices: the "PTDT"
// table decoded, the boot-time health (the FBPT's time of this boot, the "MotherBoardHealth"
// average before and after, the board-health record's stamp and health) and the
// hardware-error records the boot deleted and wrote. Read from the logs of the ACPI model and
// the variable store; the unit's own model keeps "MotherBoardHealth" as the driver found it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/report/ptdt_decode.h"
#include "sim/scenario/boot_result.h"

namespace sim::report {

struct HealthVariable {
  uint64_t AverageNs = 0;
  uint16_t BootCount = 0;
};

// The figures the report and the soak line share.
struct TelemetryFigures {
  PtdtTable Ptdt;                               // Present false: no PTDT the OS would find
  std::optional<uint64_t> BootNs;               // this boot's FBPT OS-loader StartImage
  std::optional<HealthVariable> Before, After;  // "MotherBoardHealth" at load and at the end
  std::optional<size_t> BoardHealth;            // index in Ptdt.Records
  size_t Items = 0, Devices = 0, Unhealthy = 0;
};
TelemetryFigures Telemetry(const BootResult &boot);

}  // namespace sim::report

namespace sim {

// "MotherBoardHealth" as it stood when the driver loaded (16 bytes), if it existed.
struct TelemetryLog {
  std::optional<std::vector<uint8_t>> HealthAtLoad;
};

}  // namespace sim
