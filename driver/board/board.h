// Selects the board the driver is built for. Every fixed platform address lives in the
// board's own header and namespace; code includes this one and names the selected board's
// values as board::k...
#pragma once

#if defined(PLATINIT_BOARD_Q35)
#include "driver/board/q35.h"
namespace board {
using namespace board::q35;
}
#else
#include "driver/board/reference.h"
namespace board {
using namespace board::reference;
}
#endif
