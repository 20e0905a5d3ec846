// The ACPI tables as the OS finds them, one binary file per table named as acpixtract and
// `acpidump -b` name theirs: the signature in lower case with ".dat" ("facp.dat"), numbered
// from 1 where a signature comes more than once ("ssdt1.dat", "ssdt2.dat"), and the RSDP as
// "rsdp.dat". `iasl -d FILE` disassembles each.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/protocols/acpi_tables.h"

namespace sim::report {

// File names and contents, the RSDP first, then the tables in the order the OS finds them.
std::vector<std::pair<std::string, std::vector<uint8_t>>> AcpiDumpFiles(const AcpiLog &log);

}  // namespace sim::report
