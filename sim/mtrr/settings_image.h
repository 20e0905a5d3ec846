// The driver's register image (MtrrSettings) as the registers of a simulated processor, and
// back: the one conversion the tools, the platforms and the tests share.
#pragma once

#include "driver/mtrr/mtrr.h"
#include "sim/machine/machine.h"
#include "sim/machine/mtrr_model.h"
#include "sim/mtrr/oracle.h"

namespace sim::mtrr {

// The registers of a processor with `addressBits` address bits and `vcnt` variable pairs
// that holds `settings`: IA32_MTRRCAP gives VCNT and FIX, the eleven fixed registers, pairs
// 0 .. vcnt-1 (at most the 32 a settings value holds) and IA32_MTRR_DEF_TYPE as stored.
MtrrRegisterImage ImageFromSettings(const MtrrSettings &settings, unsigned addressBits,
                                    unsigned vcnt);
// The same registers in the oracle's form.
RegisterImage OracleImageFromSettings(const MtrrSettings &settings, unsigned addressBits,
                                      unsigned vcnt);

// The settings value a capture of these registers gives: the fixed registers, the pairs the
// processor has (at most 32; the others zero) and IA32_MTRR_DEF_TYPE.
MtrrSettings SettingsFromImage(const MtrrRegisterImage &image);

// Whether the registers hold `settings`: IA32_MTRR_DEF_TYPE, the eleven fixed registers and
// every pair the processor has. Pairs of `settings` beyond those mean nothing and are not
// compared.
bool ImageHoldsSettings(const MtrrRegisterImage &image, const MtrrSettings &settings);

// Puts `settings` into the registers of `cpu` (IA32_MTRR_DEF_TYPE, the fixed registers and
// pairs 0 .. vcnt-1) directly, without the processor's write checks or the update checker.
void LoadSettings(Processor &cpu, const MtrrSettings &settings, unsigned vcnt);

}  // namespace sim::mtrr
