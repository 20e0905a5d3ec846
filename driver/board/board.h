// Selects the board the driver is built for. Every fixed platform address lives in the
// board's own header and namespace; code includes this one and names the selected board's
// values as board::k... The board is a definition of the driver's libraries, which what links
// them (the tests) inherits; the simulator and platinit-sim's objects serve every board and
// cannot include this.
#pragma once

#if defined(PLATINIT_BOARD_Q35)
#include "driver/board/q35.h"
namespace board {
using namespace board::q35;
}
#elif defined(PLATINIT_BOARD_REFERENCE)
#include "driver/board/reference.h"
namespace board {
using namespace board::reference;
}
#else
#error "no board selected: the build defines PLATINIT_BOARD_REFERENCE or PLATINIT_BOARD_Q35"
#endif
