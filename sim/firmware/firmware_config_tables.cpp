// Configuration tables, and the HOB list installed as one of them.
#include <algorithm>
#include <cstring>

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/known_guids.h"

namespace sim {

// Keeps at most one entry per GUID: a null table removes the entry, a non-null one replaces the
// pointer of a match or is appended. Removing a GUID that has no entry returns before the refresh
// and the signal.
EFI_STATUS Firmware::InstallConfigurationTable(const EFI_GUID &guid, void *table) {
  auto it =
      std::find_if(config_tables_.begin(), config_tables_.end(),
                   [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEqual(e.VendorGuid, guid); });
  if (table == nullptr) {
    if (it == config_tables_.end()) return EFI_NOT_FOUND;
    config_tables_.erase(it);
  } else if (it != config_tables_.end()) {
    it->VendorTable = table;
  } else {
    config_tables_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  }
  // Refreshed before the signal, so a notification that the signal runs finds the system table up
  // to date.
  RefreshSystemTable();
  SignalEventGroup(guid);
  return EFI_SUCCESS;
}

void *Firmware::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &entry : config_tables_)
    if (GuidEqual(entry.VendorGuid, guid)) return entry.VendorTable;
  return nullptr;
}

const void *Firmware::InstallHobList(const std::vector<uint8_t> &list) {
  auto memory = std::make_unique<uint8_t[]>(list.size());
  std::copy(list.begin(), list.end(), memory.get());
  uint8_t *base = memory.get();
  uint64_t start = reinterpret_cast<uintptr_t>(base);
  uint64_t end = start + list.size();

  // End-of-list HOB, found by a walk that stops at anything it cannot step over.
  uint64_t endOfList = end;
  // With a 56-byte handoff HOB followed by an 8-byte end HOB, the walk stops at offset 56:
  // endOfList is start + 56 and end is start + 64.
  for (size_t offset = 0; offset + sizeof(EFI_HOB_GENERIC_HEADER) <= list.size();) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, base + offset, sizeof header);
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      endOfList = start + offset;
      break;
    }
    // A zero length would leave offset where it is and loop forever.
    if (header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    offset += header.HobLength;
  }
  if (list.size() >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    EFI_HOB_HANDOFF_INFO_TABLE phit;
    std::memcpy(&phit, base, sizeof phit);
    if (phit.Header.HobType == EFI_HOB_TYPE_HANDOFF &&
        phit.Header.HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
      // These fields must describe the copy, not the caller's buffer. Free bottom and top both
      // equal end, which leaves an empty free range.
      phit.EfiMemoryBottom = start;
      phit.EfiMemoryTop = end;
      phit.EfiFreeMemoryBottom = end;
      phit.EfiFreeMemoryTop = end;
      phit.EfiEndOfHobList = endOfList;
      std::memcpy(base, &phit, sizeof phit);
    }
  }
  hob_lists_.push_back(std::move(memory));
  InstallConfigurationTable(KnownGuidOf("HOB list"), base);
  return base;
}

}  // namespace sim
