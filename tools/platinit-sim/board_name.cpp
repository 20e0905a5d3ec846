// The board the driver linked into this executable is built for: the only part of
// platinit-sim compiled once per board (CMakeLists.txt).
#include "tools/platinit-sim/command.h"

namespace tool {

const char *BoardName() {
  return PLATINIT_BOARD_NAME;
}

}  // namespace tool
