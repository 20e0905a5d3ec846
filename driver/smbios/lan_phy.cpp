#include "driver/smbios/lan_phy.h"

// Not built yet: no PHY is read.
EFI_STATUS QueryLanPhyVersion(UINT16 *version) {
  *version = 0;
  return EFI_NOT_FOUND;
}
