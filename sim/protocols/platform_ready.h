// PlatformReadyProtocol model: installed late in the boot; the driver publishes its platform
// firmware-version record (and arms the memory population prompt) on it. A zeroed interface on its
// own handle at the scenario's boot point.
#pragma once

#include "sim/protocols/scheduled_protocol.h"

namespace sim {

// Scenario: "firmware": {"platform_ready": {"when": "<boot point>", such as "after_entry"}}, and
// "again": a later boot point; absent or false: never installed.
struct PlatformReadySpec : ScheduledSpec {};

struct PlatformReadyLog : ScheduledInstall {
  ScheduledInstall Again;
};

}  // namespace sim
