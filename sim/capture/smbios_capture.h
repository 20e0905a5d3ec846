// The SMBIOS table the board's firmware built, as a capture reads it
// (/sys/firmware/dmi/tables/smbios_entry_point and DMI), and what the scenario makes of it:
// the firmware's records (every type but the cache and processor records and the end of
// the table) under their own handles, and cache and processor HOBs built from its type 7 and
// type 4 records, so that the driver rebuilds those as the board's earlier phase would have
// handed them over. Serial numbers, asset tags and the system UUID identify one machine: a
// capture replaces them by placeholders unless told to keep them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/capture/capture_source.h"
#include "sim/capture/findings.h"

namespace sim::capture {

struct SmbiosEntryPoint {
  unsigned generation = 3;  // 2: "_SM_", 3: "_SM3_"
  uint8_t major = 0, minor = 0;
  uint64_t tableSize = 0;   // the table's length (2.x) or its maximum size (3.x)
  unsigned structures = 0;  // 2.x: the number of structures; 0 when not given
};

struct SmbiosStructure {
  size_t offset = 0;  // in the table
  uint8_t type = 0;
  uint16_t handle = 0;
  std::vector<uint8_t> bytes;  // formatted area and string set with its double zero
};

// Throws CaptureError naming `file` for an entry point no firmware writes: no anchor, a
// length too short, a checksum that does not add up.
SmbiosEntryPoint ParseSmbiosEntryPoint(const std::string &file, const std::string &bytes);
// The structures up to the end-of-table record (type 127, not included). Throws naming
// `file` where a length lies: a Length below 4, a record or string set running past the
// table, a table shorter than the entry point says, a handle given twice or reserved.
std::vector<SmbiosStructure> ParseSmbiosTable(const std::string &file, const std::string &bytes,
                                              const SmbiosEntryPoint &entry);
// Replaces the identifiers of one machine (serial numbers, asset tags, the system UUID) in
// `table` by placeholders of the same length; returns how many were replaced.
unsigned ReplaceIdentifiers(std::vector<SmbiosStructure> &structures, std::string &table);

struct SmbiosCapture {
  nlohmann::ordered_json firmware;  // the scenario's firmware.smbios
  nlohmann::ordered_json captured;  // captured.smbios: the firmware's type 4 and 7 records
  nlohmann::ordered_json hobs;      // cache HOBs, then processor HOBs
  std::string product;              // "maker product" of the system record, or ""
};

// Reads the table; nullopt when the system has none to read (no files, or root needed).
std::optional<SmbiosCapture> CaptureSmbios(CaptureSource &source, bool keepIdentifiers,
                                           Findings &findings);

}  // namespace sim::capture
