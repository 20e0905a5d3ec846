// The SMBIOS table as the OS finds it after ExitBootServices, as a binary dump in the layout
// `dmidecode --dump-bin` writes and `dmidecode --from-dump` reads: a 64-bit ("_SM3_") entry
// point at offset 0 whose table address is 0x20, the table at 0x20.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/protocols/smbios.h"

namespace sim::report {

// Where the table starts in the dump.
constexpr uint64_t kSmbiosDumpTableOffset = 0x20;

// Why the boot left no table the OS would see ("" when it did): no SMBIOS protocol, or the
// boot ended before ExitBootServices closed the table.
std::string SmbiosDumpMissing(const SmbiosLog &log);
// The dump: entry point with the protocol's version, the table's size and address, checksum.
std::vector<uint8_t> SmbiosDump(const SmbiosLog &log);

}  // namespace sim::report
