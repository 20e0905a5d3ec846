#include "sim/protocols/pxe_base_code.h"

namespace sim {

namespace {

struct PxeBaseCodeTraits {
  using Spec = PxeBaseCodeSpec;
  using Log = PxeBaseCodeLog;
  static constexpr const char *kKey = "pxe_base_code";
  static constexpr const char *kGuidName = "EFI_PXE_BASE_CODE_PROTOCOL";
  static constexpr const char *kTitle = "PXE base code";
};

}  // namespace

const ModelUnit &PxeBaseCodeUnit() {
  return ScheduledProtocolUnitOf<PxeBaseCodeTraits>::Unit();
}

}  // namespace sim
