// Returns every module-wide variable of the driver to its load-time value. The firmware
// loads the image afresh on every boot; the host build, which boots many times in one
// process, calls this before each boot instead.
#pragma once

void DriverModuleReset();
