// Selects the board the driver is built for. Every fixed platform address lives in the
// board's own header; code includes this one.
#pragma once

#if defined(PLATINIT_BOARD_Q35)
#include "driver/board/q35.h"
#else
#include "driver/board/reference.h"
#endif
