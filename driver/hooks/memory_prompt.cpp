// The console prompt that holds the boot when the earlier phase found an invalid DIMM
// population: Y or y lets the boot go on, N or n powers the machine off, every other key is
// ignored, and there is no time-out.
#include "driver/core/context.h"
#include "driver/hooks/hooks.h"
#include "uefi/protocols/simple_text_input.h"
#include "uefi/protocols/simple_text_output.h"

namespace {

// Written one after the other with no line break: they run on from the cursor.
constexpr const CHAR16 *kPromptTexts[] = {
    u"Error...! Invalid DIMM Population.",
    u"Slot 0 can't be populated when Slot 1 is not populated on the same channel",
    u"Press <Y> to Continue. <N> to Shutdown",
};

bool IsKey(const EFI_INPUT_KEY &key, CHAR16 upper, CHAR16 lower) {
  return key.UnicodeChar == upper || key.UnicodeChar == lower;
}

}  // namespace

EFIAPI void MemoryPopulationPrompt(EFI_EVENT event, void *) {
  EFI_SYSTEM_TABLE *st = gDriver.SystemTable;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = st->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = st->ConIn;
  // Without consoles the event stays armed for a later installation.
  if (out == nullptr || in == nullptr) return;
  EFI_BOOT_SERVICES *bs = gDriver.BootServices;
  bs->CloseEvent(event);
  for (const CHAR16 *text : kPromptTexts) out->OutputString(out, text);

  // Busy polling: the handler runs at TPL_CALLBACK, where WaitForEvent may not be used.
  for (;;) {
    if (bs->CheckEvent(in->WaitForKey) != EFI_SUCCESS) continue;
    EFI_INPUT_KEY key = {};
    if (EFI_ERROR(in->ReadKeyStroke(in, &key))) continue;
    if (IsKey(key, u'Y', u'y')) return;
    // A shutdown that returns leaves the prompt waiting for another key.
    if (IsKey(key, u'N', u'n'))
      gDriver.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  }
}
