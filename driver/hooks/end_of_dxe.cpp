#include "driver/hooks/end_of_dxe.h"

#include "driver/board/board.h"
#include "driver/core/context.h"
#include "driver/core/primitives.h"
#include "driver/cpu/cpu.h"
#include "driver/hooks/hooks.h"
#include "uefi/protocols/s3_save_state.h"
#include "uefi/protocols/tcg.h"
#include "uefi/protocols/tcg2.h"

constinit BOOLEAN BootScriptRecorded = FALSE;

namespace {

// Bits 3, 6, 14 and 17 of the masked register are recorded cleared.
constexpr UINT32 kScriptClearedBits = (1u << 3) | (1u << 6) | (1u << 14) | (1u << 17);
static_assert(~kScriptClearedBits == 0xFFFDBFB7);
constexpr UINT16 kScriptStatusValue = 0x0010;

// The action measured when DMA protection is off in setup: 23 bytes, no terminating zero.
constexpr CHAR8 kDmaProtectionDisabled[] = "DMA Protection Disabled";
constexpr UINT32 kDmaActionLength = sizeof(kDmaProtectionDisabled) - 1;
static_assert(kDmaActionLength == 23);
constexpr TCG_PCRINDEX kDmaActionPcr = 7;

constexpr UINT32 kTcg2EventSize = offsetof(EFI_TCG2_EVENT, Event) + kDmaActionLength;
static_assert(kTcg2EventSize == 41);
constexpr UINTN kTcgEventSize = offsetof(TCG_PCR_EVENT, Event) + kDmaActionLength;
constexpr UINTN kEventStorageSize = kTcg2EventSize > kTcgEventSize ? kTcg2EventSize : kTcgEventSize;

// The one event storage of both protocol paths, filled in the layout of the protocol called.
alignas(8) constinit UINT8 gTpmEventStorage[kEventStorageSize] = {};

EFI_PHYSICAL_ADDRESS DmaActionAddress() {
  return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kDmaProtectionDisabled);
}

EFI_TCG2_EVENT *FillTcg2Event() {
  ZeroBytes(gTpmEventStorage, sizeof gTpmEventStorage);
  auto *event = reinterpret_cast<EFI_TCG2_EVENT *>(gTpmEventStorage);
  event->Size = kTcg2EventSize;
  event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  event->Header.PCRIndex = kDmaActionPcr;
  event->Header.EventType = EV_EFI_ACTION;
  gDriver.BootServices->CopyMem(event->Event, const_cast<CHAR8 *>(kDmaProtectionDisabled),
                                kDmaActionLength);
  return event;
}

// The digest is left for the protocol to fill.
TCG_PCR_EVENT *FillTcgEvent() {
  ZeroBytes(gTpmEventStorage, sizeof gTpmEventStorage);
  auto *event = reinterpret_cast<TCG_PCR_EVENT *>(gTpmEventStorage);
  event->PCRIndex = kDmaActionPcr;
  event->EventType = EV_EFI_ACTION;
  event->EventSize = kDmaActionLength;
  gDriver.BootServices->CopyMem(event->Event, const_cast<CHAR8 *>(kDmaProtectionDisabled),
                                kDmaActionLength);
  return event;
}

template <class Protocol>
Protocol *LocateTpmProtocol(const EFI_GUID &guid) {
  void *iface = nullptr;
  if (EFI_ERROR(gDriver.BootServices->LocateProtocol(&guid, nullptr, &iface))) return nullptr;
  return static_cast<Protocol *>(iface);
}

}  // namespace

// The entries only take effect when the script is replayed on resume; the ports are not
// written now.
EFIAPI void EndOfDxeBootScript(EFI_EVENT event, void *) {
  gDriver.BootServices->CloseEvent(event);
  if (BootScriptRecorded) return;
  UINT32 masked = cpu::In32(board::kPmScriptMaskedPort) & ~kScriptClearedBits;
  if (EFI_S3_SAVE_STATE_PROTOCOL *s3 = gDriver.S3SaveState) {
    s3->Write(s3, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint32,
              UINT64(board::kPmScriptMaskedPort), UINTN(1), &masked);
    UINT16 status = kScriptStatusValue;
    s3->Write(s3, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint16,
              UINT64(board::kPmScriptStatusPort), UINTN(1), &status);
  }
  BootScriptRecorded = TRUE;
}

// Through the TPM 2.0 protocol when it measures; otherwise through the TPM 1.2 protocol,
// whose status is the last word.
EFIAPI void LogDmaProtectionDisabled(EFI_EVENT, void *) {
  if (auto *tcg2 = LocateTpmProtocol<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID)) {
    const EFI_STATUS status =
        tcg2->HashLogExtendEvent(tcg2, 0, DmaActionAddress(), kDmaActionLength, FillTcg2Event());
    if (!EFI_ERROR(status)) return;
  }
  auto *tcg = LocateTpmProtocol<EFI_TCG_PROTOCOL>(EFI_TCG_PROTOCOL_GUID);
  if (tcg == nullptr) return;
  UINT32 eventNumber = 0;
  EFI_PHYSICAL_ADDRESS lastEntry = 0;
  tcg->HashLogExtendEvent(tcg, DmaActionAddress(), kDmaActionLength, TPM_ALG_SHA, FillTcgEvent(),
                          &eventNumber, &lastEntry);
}

void EndOfDxeModuleReset() {
  BootScriptRecorded = FALSE;
  ZeroBytes(gTpmEventStorage, sizeof gTpmEventStorage);
}
