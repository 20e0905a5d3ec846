// The two ACPI tables a capture reads (/sys/firmware/acpi/tables): MCFG for the PCI Express
// configuration window, FACP (the FADT) for the power-management block and the PM timer port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/capture/findings.h"

namespace sim::capture {

struct McfgEntry {
  uint64_t base = 0;
  uint16_t segment = 0;
  uint8_t startBus = 0, endBus = 0;
};

struct FadtPorts {
  bool hardwareReduced = false;       // Flags bit 20: no fixed hardware, so no PM timer
  std::optional<uint64_t> pm1aEvent;  // the PM1a event block: its I/O port
  std::optional<uint64_t> pmTimer;    // the PM timer: its I/O port
  std::string timerNotIo;             // set when a timer is given in a space other than I/O
};

// Each throws CaptureError naming `file` for a table whose lengths lie (a length field that is
// not the file's size, entries that do not fill the table) or that holds nothing to take (an
// MCFG of no entry, a window whose buses run backwards). A checksum that does not add up is
// only remarked, as Linux itself takes such tables.
std::vector<McfgEntry> ParseMcfg(const std::string &file, const std::string &bytes,
                                 Findings &findings);
FadtPorts ParseFadt(const std::string &file, const std::string &bytes, Findings &findings);

}  // namespace sim::capture
