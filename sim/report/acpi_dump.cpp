/*
 * Gives each table image of the log a file name made from its signature, and no files at all when
 * the log holds no tables.
 */
#include "sim/report/acpi_dump.h"

#include <cctype>
#include <map>

namespace sim::report {

std::vector<std::pair<std::string, std::vector<uint8_t>>> AcpiDumpFiles(const AcpiLog &log) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  if (!log.Present) return files;
  files.push_back({"rsdp.dat", log.Rsdp});
  std::map<std::string, unsigned> count, seen;
  // Counted before naming, since the first of two SSDTs must already become "ssdt1.dat" when it is
  // reached.
  for (const AcpiTableImage &t : log.Tables) ++count[t.Signature];
  for (const AcpiTableImage &t : log.Tables) {
    std::string name;
    for (char c : t.Signature) name += char(std::tolower(static_cast<unsigned char>(c)));
    if (count[t.Signature] > 1) name += std::to_string(++seen[t.Signature]);
    files.push_back({name + ".dat", t.Bytes});
  }
  return files;
}

}  // namespace sim::report
