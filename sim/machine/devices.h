// The board's device models, each in a file pair of its own under devices/.
#pragma once

#include "sim/machine/devices/gbe_function.h"
#include "sim/machine/devices/pcie_config_space.h"
#include "sim/machine/devices/pm_io_block.h"
#include "sim/machine/devices/pmc_mailbox.h"
#include "sim/machine/devices/post_code_port.h"
