#include "sim/protocols/platform_ready.h"

namespace sim {

namespace {

struct PlatformReadyTraits {
  using Spec = PlatformReadySpec;
  using Log = PlatformReadyLog;
  static constexpr const char *kKey = "platform_ready";
  static constexpr const char *kGuidName = "PlatformReadyProtocol";
  static constexpr const char *kTitle = "Platform ready";
};

}  // namespace

const ModelUnit &PlatformReadyUnit() {
  return ScheduledProtocolUnitOf<PlatformReadyTraits>::Unit();
}

}  // namespace sim
