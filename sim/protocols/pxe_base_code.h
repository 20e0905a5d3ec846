// EFI_PXE_BASE_CODE_PROTOCOL model: the network boot agent's protocol; the driver waits for it to
// capture the UNDI version. A zeroed interface on its own handle at the scenario's boot point.
#pragma once

#include "sim/protocols/scheduled_protocol.h"

namespace sim {

// Scenario: "firmware": {"pxe_base_code": {"when": "<boot point>", such as "after_entry"}}, and
// "again": a later boot point; absent or false: never installed.
struct PxeBaseCodeSpec : ScheduledSpec {};

struct PxeBaseCodeLog : ScheduledInstall {
  ScheduledInstall Again;
};

}  // namespace sim
