// MTRR register access: feature test, address width, the register formats, reading and
// writing one processor's complete register set, and the cache-disable/-enable sequences
// that bracket every change. Stateless: every call reads the hardware afresh.
#pragma once

#include "driver/mtrr/mtrr.h"

bool MtrrFeaturePresent();
AddressMasks GetAddressMasks();
// VCNT of IA32_MTRRCAP, limited to the pairs MtrrSettings holds.
UINT32 VariablePairCount();

void BeginMtrrUpdate(CacheControlState *state);
void EndMtrrUpdate(const CacheControlState &state);

// Pairs 0..n-1 from `settings` when given, else from the registers.
MtrrVariablePair *ReadVariablePairs(const MtrrSettings *settings, UINT32 n,
                                    MtrrVariablePair *pairs);
// Decodes n pairs into out[0..31] (index preserving; pairs not in use stay empty); returns
// the number of pairs in use.
UINT32 DecodeVariablePairs(const MtrrVariablePair *pairs, UINT32 n, UINT64 widthMask,
                           UINT64 frameMask, TypedRange out[kMtrrMaxVariablePairs]);
// Writes pairs 0..VCNT-1, base then mask, in ascending order.
void WriteVariablePairs(const MtrrVariablePair *pairs);

MtrrSettings *CaptureMtrrSettings(MtrrSettings *settings);
const MtrrSettings *RestoreMtrrSettings(const MtrrSettings *settings);
