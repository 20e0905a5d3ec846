// The end of boot services and the move to virtual addresses: ExitBootServices as firmware
// runs it for the OS loader, the boot-services memory it reclaims, SetVirtualAddressMap and
// the one window in which ConvertPointer converts.
#include <algorithm>
#include <cstring>

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/known_guids.h"

namespace sim {

namespace {

// EFI_PROGRESS_CODE; software class, EFI boot-service subclass, exit-boot-services operation.
constexpr uint32_t kProgressCode = 0x00000001;
constexpr uint32_t kExitBootServicesCode = 0x03101019;

constexpr UINTN kOptionalPointer = 0x1;  // EFI_OPTIONAL_PTR

bool IsBootServicesMemory(EFI_MEMORY_TYPE type) {
  return type == EfiBootServicesCode || type == EfiBootServicesData;
}

bool IsRuntimeType(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

}  // namespace

const char *ConversionVerdictText(ConversionVerdict verdict) {
  switch (verdict) {
    case ConversionVerdict::Converted:
      return "converted (runtime memory)";
    case ConversionVerdict::OptionalNull:
      return "left null (optional pointer)";
    case ConversionVerdict::NoPointer:
      return "refused: no address of a pointer";
    case ConversionVerdict::NullPointer:
      return "refused: a null pointer";
    case ConversionVerdict::OutsideVirtualMap:
      return "refused: SetVirtualAddressMap was not running";
    case ConversionVerdict::NotRuntimeMemory:
      return "refused: not runtime memory";
  }
  return "?";
}

// These are the two verdicts for which ConvertPointerImpl returns EFI_SUCCESS.
bool ConversionAllowed(ConversionVerdict verdict) {
  return verdict == ConversionVerdict::Converted || verdict == ConversionVerdict::OptionalNull;
}

// ---- ExitBootServices -------------------------------------------------------------------

EFI_STATUS Firmware::ExitBootServices() {
  if (boot_services_end_.Ended) return EFI_INVALID_PARAMETER;
  // The start is reported and the group signalled while boot services still work, but the
  // memory map is being handed over: what runs now may not allocate or free memory.
  {
    ScopedValue<bool> exiting(in_exit_boot_services_, true);
    if (status_code_reporter_) status_code_reporter_(kProgressCode, kExitBootServicesCode);
    SignalEventGroup(KnownGuidOf("exit boot services"));
  }
  Stamp(boot_services_end_);
  boot_services_end_.Ended = true;
  ReclaimBootServicesMemory();
  // Firmware clears the boot-services pointer of the system table.
  system_table_.BootServices = nullptr;
  RefreshSystemTable();
  return EFI_SUCCESS;
}

// The OS owns boot-services memory from now on. The simulator keeps the host memory so that
// a late read shows poison instead of crashing the host.
void Firmware::ReclaimBootServicesMemory() {
  // Blocks are filled and copied to the reclaimed list but stay in pool_, so later lookups still
  // find them.
  for (auto &[address, block] : pool_) {
    if (!IsBootServicesMemory(block.Type)) continue;
    std::memset(address, kReclaimedPoison, block.Size);
    boot_services_end_.ReclaimedPool.push_back(block);
  }
  // The walk above follows the container's order of addresses, which the host chooses. Sorting by
  // serial makes the list independent of that placement.
  std::sort(boot_services_end_.ReclaimedPool.begin(), boot_services_end_.ReclaimedPool.end(),
            [](const PoolBlock &a, const PoolBlock &b) { return a.Serial < b.Serial; });
  for (const PageBlock &block : HeldPages()) {
    if (!IsBootServicesMemory(block.Type)) continue;
    // The length is in bytes: 3 pages of 4096 bytes fill 12288.
    std::memset(reinterpret_cast<void *>(block.Address), kReclaimedPoison,
                block.Pages * EFI_PAGE_SIZE);
    boot_services_end_.ReclaimedPages.push_back(block);
  }
}

// ---- Virtual addresses ------------------------------------------------------------------

EFI_STATUS Firmware::SetVirtualAddressMap() {
  // Allowed once, and only after ExitBootServices has succeeded.
  if (!boot_services_end_.Ended || virtual_mode_) return EFI_UNSUPPORTED;
  {
    // The flag is set just for this scope. A handler whose TPL is not above the current one stays
    // queued, runs after the window has closed, and has its conversions refused.
    ScopedValue<bool> window(in_virtual_map_, true);
    SignalEventGroup(KnownGuidOf("virtual-address change"));
  }
  virtual_mode_ = true;
  return EFI_SUCCESS;
}

// Looks in pool blocks, page blocks and GCD ranges in turn; one match is enough. The first two are
// judged by memory type, the GCD ranges by their runtime attribute.
bool Firmware::IsRuntimeMemory(uint64_t address) const {
  auto inside = [&](uint64_t base, uint64_t length) {
    // Subtracting the base avoids the overflow that base + length could cause. With base 0x1000
    // and length 0x100, 0x10FF is inside and 0x1100 is not. A zero length counts as one, so the
    // base address itself still matches.
    return address >= base && address - base < std::max<uint64_t>(length, 1);
  };
  for (const auto &[start, block] : pool_)
    if (IsRuntimeType(block.Type) && inside(reinterpret_cast<uintptr_t>(start), block.Size))
      return true;
  for (const auto &[start, block] : pages_)
    if (IsRuntimeType(block.Type) && inside(start, block.Pages * EFI_PAGE_SIZE)) return true;
  for (const auto &range : gcd_)
    if ((range.Attributes & EFI_MEMORY_RUNTIME) != 0 && inside(range.BaseAddress, range.Length))
      return true;
  return false;
}

// A pointer the driver named for the runtime, or a place inside memory it allocated.
bool Firmware::HoldsDriverPointer(const void *address) const {
  if (runtime_pointers_.count(address) != 0) return true;
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (const auto &[start, block] : pool_)
    if (at >= reinterpret_cast<uintptr_t>(start) &&
        at + sizeof(void *) <= reinterpret_cast<uintptr_t>(start) + block.Size)
      return true;
  for (const auto &[start, block] : pages_)
    if (at >= start && at + sizeof(void *) <= start + block.Pages * EFI_PAGE_SIZE) return true;
  return false;
}

EFI_STATUS Firmware::ConvertPointerImpl(UINTN disposition, void **address) {
  PointerConversion record;
  Stamp(record);
  record.DebugDisposition = disposition;
  record.Address = address;
  record.Handler = running_handler_;
  record.AtDriverPointer = address != nullptr && HoldsDriverPointer(address);
  auto verdict = [&] {
    if (address == nullptr) return ConversionVerdict::NoPointer;
    record.OldValue = reinterpret_cast<uintptr_t>(*address);
    record.NewValue = record.OldValue;
    if (!in_virtual_map_) return ConversionVerdict::OutsideVirtualMap;
    if (*address == nullptr)
      return (disposition & kOptionalPointer) != 0 ? ConversionVerdict::OptionalNull
                                                   : ConversionVerdict::NullPointer;
    if (!IsRuntimeMemory(record.OldValue)) return ConversionVerdict::NotRuntimeMemory;
    return ConversionVerdict::Converted;
  };
  record.Verdict = verdict();
  switch (record.Verdict) {
    case ConversionVerdict::Converted:
      record.NewValue = record.OldValue + virtual_offset_;
      *address = reinterpret_cast<void *>(record.NewValue);
      record.Status = EFI_SUCCESS;
      break;
    case ConversionVerdict::OptionalNull:
      record.Status = EFI_SUCCESS;
      break;
    case ConversionVerdict::NoPointer:
    case ConversionVerdict::NullPointer:
      record.Status = EFI_INVALID_PARAMETER;
      break;
    case ConversionVerdict::OutsideVirtualMap:
    case ConversionVerdict::NotRuntimeMemory:
      record.Status = EFI_NOT_FOUND;
      break;
  }
  conversions_.push_back(record);
  return record.Status;
}

}  // namespace sim
