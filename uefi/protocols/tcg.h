// TCG definitions shared by both TPM protocols (PCR index, event type, the event types this
// driver logs) and EFI_TCG_PROTOCOL of a TPM 1.2 with its TCG_PCR_EVENT log record.
#pragma once

#include <stddef.h>

#include "uefi/base.h"

typedef UINT32 TCG_PCRINDEX;
typedef UINT32 TCG_EVENTTYPE;
typedef UINT32 TCG_ALGORITHM_ID;

// Event types: the UEFI ones count up from this base.
constexpr TCG_EVENTTYPE EV_EFI_EVENT_BASE = 0x80000000;
constexpr TCG_EVENTTYPE EV_EFI_ACTION = EV_EFI_EVENT_BASE + 7;

// The TPM 1.2 hash algorithm of HashLogExtendEvent: SHA-1.
constexpr TCG_ALGORITHM_ID TPM_ALG_SHA = 0x00000004;

constexpr UINTN TCG_DIGEST_SIZE = 20;  // SHA-1

#pragma pack(push, 1)
struct TCG_DIGEST {
  UINT8 digest[TCG_DIGEST_SIZE];
};

// One record of the TPM 1.2 event log: the event data follows EventSize.
struct TCG_PCR_EVENT {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  TCG_DIGEST Digest;
  UINT32 EventSize;
  UINT8 Event[1];
};
#pragma pack(pop)
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8);
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);

struct EFI_TCG_PROTOCOL;
struct TCG_EFI_BOOT_SERVICE_CAPABILITY;  // not used by this driver

typedef EFI_STATUS(EFIAPI *EFI_TCG_STATUS_CHECK)(
    EFI_TCG_PROTOCOL *This, TCG_EFI_BOOT_SERVICE_CAPABILITY *ProtocolCapability,
    UINT32 *TCGFeatureFlags, EFI_PHYSICAL_ADDRESS *EventLogLocation,
    EFI_PHYSICAL_ADDRESS *EventLogLastEntry);
typedef EFI_STATUS(EFIAPI *EFI_TCG_HASH_ALL)(EFI_TCG_PROTOCOL *This, UINT8 *HashData,
                                             UINT64 HashDataLen, TCG_ALGORITHM_ID AlgorithmId,
                                             UINT64 *HashedDataLen, UINT8 **HashedDataResult);
typedef EFI_STATUS(EFIAPI *EFI_TCG_LOG_EVENT)(EFI_TCG_PROTOCOL *This, TCG_PCR_EVENT *TCGLogData,
                                              UINT32 *EventNumber, UINT32 Flags);
typedef EFI_STATUS(EFIAPI *EFI_TCG_PASS_THROUGH_TO_TPM)(EFI_TCG_PROTOCOL *This,
                                                        UINT32 TpmInputParameterBlockSize,
                                                        UINT8 *TpmInputParameterBlock,
                                                        UINT32 TpmOutputParameterBlockSize,
                                                        UINT8 *TpmOutputParameterBlock);
// Hashes HashDataLen bytes at HashData with AlgorithmId into TCGLogData's Digest, extends the
// PCR TCGLogData names with it and appends TCGLogData to the event log.
typedef EFI_STATUS(EFIAPI *EFI_TCG_HASH_LOG_EXTEND_EVENT)(
    EFI_TCG_PROTOCOL *This, EFI_PHYSICAL_ADDRESS HashData, UINT64 HashDataLen,
    TCG_ALGORITHM_ID AlgorithmId, TCG_PCR_EVENT *TCGLogData, UINT32 *EventNumber,
    EFI_PHYSICAL_ADDRESS *EventLogLastEntry);

struct EFI_TCG_PROTOCOL {
  EFI_TCG_STATUS_CHECK StatusCheck;
  EFI_TCG_HASH_ALL HashAll;
  EFI_TCG_LOG_EVENT LogEvent;
  EFI_TCG_PASS_THROUGH_TO_TPM PassThroughToTpm;
  EFI_TCG_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
};

constexpr EFI_GUID EFI_TCG_PROTOCOL_GUID = {
    0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};
