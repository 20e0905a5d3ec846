// The variables the rest of the board keeps for the driver: its set-up program's "Setup" and
// "SaSetup", the board-health average "MotherBoardHealth", another producer's hardware-error
// record and the system firmware's "LastUpdateTime".
#pragma once

#include "uefi/base.h"

namespace loader {

// "Setup" (3013 bytes) and "SaSetup" (1091 bytes, DMA protection byte 135 = 0), each boot.
void SeedSetupVariables();

// Whether "MotherBoardHealth" exists, and its 16 bytes when it does.
bool ReportMotherBoardHealth(const char *when);
// Creates "MotherBoardHealth" zeroed: the platform's first boot on a new store, which the
// driver only ever updates.
void CreateMotherBoardHealth();

// What the store answers QueryVariableInfo for hardware-error records (attributes 0xF).
void ReportHardwareErrorStore();

// HwErrRec0000, a boot error record of the board's memory test (a processor-generic section,
// not a type the driver owns), on the first boot of a store.
void WriteOtherProducersErrorRecord();

// "LastUpdateTime" of the system firmware image under its image type GUID, when missing.
void SeedLastUpdateTime();

}  // namespace loader
