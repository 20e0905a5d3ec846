// The "PTDT" telemetry table as a reader outside the driver sees it, decoded from its
// published layout: the ACPI header, then records back to back, each starting with a 16-bit
// type, a 16-bit length and an 8-bit revision. Item records (type 0) carry 40 body bytes and
// a UCS-2 name; device records (type 1) a health flag, an information type, a UCS-2 device
// text and device data from their data offset on. The board-health record's data starts with
// the average and last boot times and the boot count.
//
// The walk reads only inside the table: it stops at a record length below 5 or one that runs
// past the table, and a record whose own fields run past its length is shown as damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim::report {

struct PtdtBoardHealth {
  uint64_t AverageNs = 0;
  uint64_t LastBootNs = 0;
  uint16_t BootCount = 0;
};

struct PtdtRecord {
  size_t Offset = 0;  // in the table
  uint16_t Type = 0;
  uint16_t Length = 0;
  uint8_t Revision = 0;
  std::string Damage;  // empty when the record's fields lie inside it
  // Item records.
  std::vector<uint8_t> Body;
  std::u16string Name;
  // Device records.
  uint8_t HealthOk = 0;
  EFI_GUID InfoType{};
  uint32_t DataOffset = 0;
  std::u16string Text;
  std::vector<uint8_t> Data;
  std::optional<PtdtBoardHealth> BoardHealth;  // the board-health type, with room for it
};

struct PtdtTable {
  bool Present = false;
  uint32_t Length = 0;
  uint8_t Revision = 0;
  bool ChecksumValid = false;
  std::string OemId, OemTableId, CreatorId;
  uint32_t OemRevision = 0, CreatorRevision = 0;
  std::vector<PtdtRecord> Records;
  std::string WalkEnd;  // why the walk stopped before the table's end, or empty
};

// The board-health information type.
const EFI_GUID &BoardHealthType();

PtdtTable DecodePtdt(const std::vector<uint8_t> &table);

// UCS-2 text as the report prints it (characters above 0x7E as \uXXXX).
std::string PrintableUcs2(const std::u16string &text);

}  // namespace sim::report
