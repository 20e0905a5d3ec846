// Decoders of the BIOS (type 0), system (1), base board (2), chassis (3), processor (4) and
// cache (7) records. Offsets and
// value tables are those of the published SMBIOS structures; the texts are dmidecode's.
#include "sim/report/smbios_decode.h"

#include <cstdio>

#include "sim/report/hex.h"
#include "sim/report/report_text.h"

namespace sim::report {

namespace {

// Little-endian reads inside the formatted area; a field past the record's Length reads 0
// (each decoder checks the Length before the fields that need it).
uint32_t Read(const SmbiosRecord &r, size_t offset, size_t width) {
  // Each byte is tested on its own, against both the Length the record claims and the bytes it
  // really holds, so a field cut off midway keeps its low bytes. The width may be at most 4, the
  // size of the result. Bytes 34 12 read as 0x1234.
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i)
    if (offset + i < r.Length() && offset + i < r.Bytes.size())
      v |= uint32_t(r.Bytes[offset + i]) << (8 * i);
  return v;
}
uint8_t Byte(const SmbiosRecord &r, size_t offset) {
  return uint8_t(Read(r, offset, 1));
}
uint16_t Word(const SmbiosRecord &r, size_t offset) {
  return uint16_t(Read(r, offset, 2));
}

// The link is left empty; DecodeProcessor fills it in afterwards for the cache handles.
void Put(SmbiosFields &fields, std::string name, std::string value) {
  fields.push_back({std::move(name), std::move(value), {}, false, {}});
}
// The flag marks the entry as a list, which an empty `items` alone could not show.
void PutList(SmbiosFields &fields, std::string name, std::vector<std::string> items) {
  fields.push_back({std::move(name), {}, std::move(items), true, {}});
}
// The byte at `offset` is not text but the 1-based number of a string stored behind the formatted
// area.
void PutString(SmbiosFields &fields, const SmbiosRecord &r, const char *name, size_t offset) {
  Put(fields, name, SmbiosStringField(r, Byte(r, offset)));
}

// The name of `value` in a table indexed from `first`, or dmidecode's out-of-range text.
template <size_t N>
std::string Named(const char *const (&names)[N], unsigned value, unsigned first = 1) {
  // The lower bound must be tested first: the subtraction is unsigned and would wrap for a value
  // below `first`. With `first` 1, value 3 gives names[2].
  if (value >= first && value - first < N) return names[value - first];
  return "<OUT OF SPEC>";
}

// The names of the bits set in `bits`, bit `first` naming names[0].
template <size_t N>
std::vector<std::string> Flags(const char *const (&names)[N], uint64_t bits, unsigned first = 0) {
  // Set bits outside the table are dropped without a trace, so callers that print "None" mask the
  // word themselves. The 64-bit constant lets the shift reach the upper half of the BIOS
  // characteristics.
  std::vector<std::string> items;
  for (size_t i = 0; i < N; ++i)
    if (bits & (1ull << (first + i))) items.push_back(names[i]);
  return items;
}

std::string Decimal(uint64_t v) {
  return std::to_string(v);
}
std::string MHz(uint16_t v) {
  return v == 0 ? "Unknown" : Decimal(v) + " MHz";
}

// ---- Type 0: BIOS information ----

constexpr const char *kBiosCharacteristics[] = {
    "ISA is supported",
    "MCA is supported",
    "EISA is supported",
    "PCI is supported",
    "PC Card (PCMCIA) is supported",
    "PNP is supported",
    "APM is supported",
    "BIOS is upgradeable",
    "BIOS shadowing is allowed",
    "VLB is supported",
    "ESCD support is available",
    "Boot from CD is supported",
    "Selectable boot is supported",
    "BIOS ROM is socketed",
    "Boot from PC Card (PCMCIA) is supported",
    "EDD is supported",
    "Japanese floppy for NEC 9800 1.2 MB is supported (int 13h)",
    "Japanese floppy for Toshiba 1.2 MB is supported (int 13h)",
    "5.25\"/360 kB floppy services are supported (int 13h)",
    "5.25\"/1.2 MB floppy services are supported (int 13h)",
    "3.5\"/720 kB floppy services are supported (int 13h)",
    "3.5\"/2.88 MB floppy services are supported (int 13h)",
    "Print screen service is supported (int 5h)",
    "8042 keyboard services are supported (int 9h)",
    "Serial services are supported (int 14h)",
    "Printer services are supported (int 17h)",
    "CGA/mono video services are supported (int 10h)",
    "NEC PC-98",
};  // bits 4-31
// Entry i names bit i of the first extension byte, so the order must not change.
constexpr const char *kBiosExtension1[] = {
    "ACPI is supported",
    "USB legacy is supported",
    "AGP is supported",
    "I2O boot is supported",
    "LS-120 boot is supported",
    "ATAPI Zip drive boot is supported",
    "IEEE 1394 boot is supported",
    "Smart battery is supported",
};
constexpr const char *kBiosExtension2[] = {
    "BIOS boot specification is supported",
    "Function key-initiated network boot is supported",
    "Targeted content distribution is supported",
    "UEFI is supported",
    "System is a virtual machine",
};

// The byte counts 64 kB blocks less one: 0x0F gives 16 * 64 = 1024 kB, shown as "1 MB". 0xFF
// refers to the extended word, but only if the record is long enough to have it; otherwise it is
// read as an ordinary code, 256 * 64 kB, "16 MB".
std::string BiosRomSize(const SmbiosRecord &r) {
  const uint8_t code = Byte(r, 0x09);
  if (code != 0xFF || r.Length() < 0x1A) return SmbiosSizeText((uint64_t(code) + 1) * 64);
  // The upper two bits choose the unit and the lower 14 hold the amount: 0x0020 is 32 MB, 0x4001
  // is 1 GB. The shifts convert to kB, the unit SmbiosSizeText takes.
  const uint16_t extended = Word(r, 0x18);
  const uint64_t value = extended & 0x3FFF;
  switch (extended >> 14) {
    case 0:
      return SmbiosSizeText(value << 10);
    case 1:
      return SmbiosSizeText(value << 20);
    default:
      return "<OUT OF SPEC>";
  }
}

void DecodeBios(const SmbiosRecord &r, const SmbiosTableView &, SmbiosFields &f) {
  // A record too short for the basic fields adds nothing at all; later length tests only cut off
  // the fields at the end.
  if (r.Length() < 0x12) return;
  PutString(f, r, "Vendor", 0x04);
  PutString(f, r, "Version", 0x05);
  PutString(f, r, "Release Date", 0x08);
  const uint16_t segment = Word(r, 0x06);
  // A zero segment leaves out both the address and the runtime size.
  if (segment != 0) {
    Put(f, "Address", Hex(uint32_t(segment) << 4, 5));
    // The runtime area reaches from the segment up to 1 MB. Segment 0xE000 is address 0xE0000 and
    // leaves 0x2000 paragraphs, 0x20000 bytes, shown as "128 kB". A size that is no whole number
    // of kB, such as 16 bytes for segment 0xFFFF, is given in bytes so that the shift does not
    // round it away.
    const uint32_t runtime = (0x10000u - segment) << 4;
    Put(f, "Runtime Size",
        runtime & 0x3FF ? Decimal(runtime) + " bytes" : SmbiosSizeText(runtime >> 10));
  }
  Put(f, "ROM Size", BiosRomSize(r));
  // Two reads, since Read returns only 32 bits; the upper one is widened before it is shifted.
  const uint64_t characteristics = uint64_t(Read(r, 0x0A, 4)) | uint64_t(Read(r, 0x0E, 4)) << 32;
  std::vector<std::string> items;
  // Bit 3 replaces the names from this field only; the extension bytes below are still added to
  // the same list.
  if (characteristics & (1u << 3)) {
    items.push_back("BIOS characteristics not supported");
  } else {
    items = Flags(kBiosCharacteristics, characteristics, 4);
  }
  // Each extension byte has its own length test, because a record may end after the first.
  if (r.Length() >= 0x13)
    for (auto &s : Flags(kBiosExtension1, Byte(r, 0x12))) items.push_back(s);
  if (r.Length() >= 0x14)
    for (auto &s : Flags(kBiosExtension2, Byte(r, 0x13))) items.push_back(s);
  PutList(f, "Characteristics", items);
  if (r.Length() < 0x18) return;
  // 0xFF in either half means there is no release number, and the line is left out.
  if (Byte(r, 0x14) != 0xFF && Byte(r, 0x15) != 0xFF)
    Put(f, "BIOS Revision", Decimal(Byte(r, 0x14)) + "." + Decimal(Byte(r, 0x15)));
  // The embedded controller's firmware release, 0xFF when there is none.
  if (Byte(r, 0x16) != 0xFF && Byte(r, 0x17) != 0xFF)
    Put(f, "Firmware Revision", Decimal(Byte(r, 0x16)) + "." + Decimal(Byte(r, 0x17)));
}

// ---- Type 1: system information ----

constexpr const char *kWakeUpTypes[] = {"Reserved",     "Other",      "Unknown",
                                        "APM Timer",    "Modem Ring", "LAN Remote",
                                        "Power Switch", "PCI PME#",   "AC Power Restored"};

// From version 2.6 on, the first three fields are little-endian.
std::string Uuid(const SmbiosRecord &r, const SmbiosTableView &t) {
  // The two special values are tested on the raw bytes, which is enough as reordering equal bytes
  // changes nothing. They must be caught before formatting, or they would be printed as ordinary
  // identifiers.
  uint8_t u[16];
  bool allFF = true, allZero = true;
  for (int i = 0; i < 16; ++i) {
    u[i] = Byte(r, 0x08 + i);
    allFF = allFF && u[i] == 0xFF;
    allZero = allZero && u[i] == 0;
  }
  if (allFF) return "Not Present";
  if (allZero) return "Not Settable";
  const bool swapped = t.Major > 2 || (t.Major == 2 && t.Minor >= 6);
  // order[i] is the record byte printed at place i. Stored bytes 33 22 11 00 are thus printed as
  // 00112233; the last eight bytes keep their order in both forms.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string text;
  char digits[3];
  for (int i = 0; i < 16; ++i) {
    // The places count printed bytes, not digits, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(digits, sizeof(digits), "%02x", u[swapped ? order[i] : i]);
    text += digits;
  }
  return text;
}

// Each length test ends the decoding where a shorter record ends, so the fields it does have are
// still reported.
void DecodeSystem(const SmbiosRecord &r, const SmbiosTableView &t, SmbiosFields &f) {
  if (r.Length() < 0x08) return;
  PutString(f, r, "Manufacturer", 0x04);
  PutString(f, r, "Product Name", 0x05);
  PutString(f, r, "Version", 0x06);
  PutString(f, r, "Serial Number", 0x07);
  if (r.Length() < 0x19) return;
  Put(f, "UUID", Uuid(r, t));
  // This table starts at value 0, unlike the other tables read through Named.
  Put(f, "Wake-up Type", Named(kWakeUpTypes, Byte(r, 0x18), 0));
  if (r.Length() < 0x1B) return;
  PutString(f, r, "SKU Number", 0x19);
  PutString(f, r, "Family", 0x1A);
}

// ---- Type 7: cache information ----

constexpr const char *kOperationalModes[] = {"Write Through", "Write Back",
                                             "Varies With Memory Address", "Unknown"};
// Indexed directly with a two-bit value, so all four entries must be present, the unassigned one
// included.
constexpr const char *kCacheLocations[] = {"Internal", "External", "<OUT OF SPEC>", "Unknown"};
// Ordered by bit number for Flags, whereas the three tables after it are ordered by value,
// starting at 1, for Named.
constexpr const char *kSramTypes[] = {"Other",          "Unknown",     "Non-burst",   "Burst",
                                      "Pipeline Burst", "Synchronous", "Asynchronous"};
constexpr const char *kErrorCorrectionTypes[] = {"Other",  "Unknown",        "None",
                                                 "Parity", "Single-bit ECC", "Multi-bit ECC"};
constexpr const char *kSystemCacheTypes[] = {"Other", "Unknown", "Instruction", "Data", "Unified"};
constexpr const char *kAssociativities[] = {"Other",
                                            "Unknown",
                                            "Direct Mapped",
                                            "2-way Set-associative",
                                            "4-way Set-associative",
                                            "Fully Associative",
                                            "8-way Set-associative",
                                            "16-way Set-associative",
                                            "12-way Set-associative",
                                            "24-way Set-associative",
                                            "32-way Set-associative",
                                            "48-way Set-associative",
                                            "64-way Set-associative",
                                            "20-way Set-associative"};

// A 16-bit size (bit 15: 64 kB units) or a 32-bit one (bit 31: 64 kB units), in kB.
uint64_t CacheKilobytes(uint32_t code, bool wide) {
  // The top bit doubles as the mask: one less than it covers the amount bits. In the 16-bit form
  // 0x0200 is 512 kB, while 0x8010 is 16 units of 64 kB, 1024 kB.
  const uint32_t granularity = wide ? 0x80000000u : 0x8000u;
  const uint64_t units = code & (granularity - 1);
  // The units are held in 64 bits, since a 32-bit size times 64 would overflow.
  return code & granularity ? units * 64 : units;
}
std::string CacheSize(uint64_t kilobytes) {
  return kilobytes == 0 ? "None" : SmbiosSizeText(kilobytes);
}

// The level is stored less one. 0x0180 gives "Enabled, Not Socketed, Level 1", and DecodeCache
// reads "Write Back" and "Internal" from the same word.
std::string CacheConfiguration(uint16_t config) {
  return std::string(config & 0x80 ? "Enabled" : "Disabled") + ", " +
         (config & 0x08 ? "Socketed" : "Not Socketed") + ", Level " + Decimal((config & 7) + 1);
}

void DecodeCache(const SmbiosRecord &r, const SmbiosTableView &, SmbiosFields &f) {
  if (r.Length() < 0x0F) return;
  PutString(f, r, "Socket Designation", 0x04);
  const uint16_t config = Word(r, 0x05);
  Put(f, "Configuration", CacheConfiguration(config));
  // The masks keep both indexes within 0-3, so these tables need no range check.
  Put(f, "Operational Mode", kOperationalModes[(config >> 8) & 3]);
  Put(f, "Location", kCacheLocations[(config >> 5) & 3]);
  // The 32-bit sizes of the 27-byte form replace the 16-bit ones.
  const bool wide = r.Length() >= 0x1B;
  Put(f, "Installed Size",
      CacheSize(wide ? CacheKilobytes(Read(r, 0x17, 4), true)
                     : CacheKilobytes(Word(r, 0x09), false)));
  Put(f, "Maximum Size",
      CacheSize(wide ? CacheKilobytes(Read(r, 0x13, 4), true)
                     : CacheKilobytes(Word(r, 0x07), false)));
  // Only the seven named bits are kept, so a word with nothing but higher bits set is reported as
  // "None" and not as an empty list.
  const uint16_t supported = Word(r, 0x0B) & 0x7F, installed = Word(r, 0x0D) & 0x7F;
  if (supported == 0)
    Put(f, "Supported SRAM Types", "None");
  else
    PutList(f, "Supported SRAM Types", Flags(kSramTypes, supported));
  // Installed types are joined into one value with spaces, while the supported ones form a list.
  std::string installedText;
  for (const auto &s : Flags(kSramTypes, installed))
    installedText += (installedText.empty() ? "" : " ") + s;
  Put(f, "Installed SRAM Type", installed == 0 ? "None" : installedText);
  if (r.Length() < 0x13) return;
  // Zero means the speed is not known, not an instant cache.
  Put(f, "Speed", Byte(r, 0x0F) == 0 ? "Unknown" : Decimal(Byte(r, 0x0F)) + " ns");
  Put(f, "Error Correction Type", Named(kErrorCorrectionTypes, Byte(r, 0x10)));
  Put(f, "System Type", Named(kSystemCacheTypes, Byte(r, 0x11)));
  Put(f, "Associativity", Named(kAssociativities, Byte(r, 0x12)));
}

// ---- Type 4: processor information ----

constexpr const char *kProcessorTypes[] = {"Other",          "Unknown",       "Central Processor",
                                           "Math Processor", "DSP Processor", "Video Processor"};
// Indexed directly with three bits, so it needs all eight entries.
constexpr const char *kProcessorStatus[] = {"Unknown",          "Enabled", "Disabled By User",
                                            "Disabled By BIOS", "Idle",    "<OUT OF SPEC>",
                                            "<OUT OF SPEC>",    "Other"};
constexpr const char *kProcessorCharacteristics[] = {
    "64-bit capable",          "Multi-Core",
    "Hardware Thread",         "Execute Protection",
    "Enhanced Virtualization", "Power/Performance Control",
    "128-bit Capable"};  // bits 2-8

// The families and upgrades the boards use; others are shown by number.
struct NamedValue {
  uint16_t Value;
  const char *Name;
};
// Only the generic families: the others are product names, shown by number.
constexpr NamedValue kFamilies[] = {{0x01, "Other"}, {0x02, "Unknown"}};
constexpr NamedValue kUpgrades[] = {{0x01, "Other"},
                                    {0x02, "Unknown"},
                                    {0x03, "Daughter Board"},
                                    {0x04, "ZIF Socket"},
                                    {0x05, "Replaceable Piggy Back"},
                                    {0x06, "None"},
                                    {0x07, "LIF Socket"}};
// `digits` only sets the width of the fallback: an unlisted 0x24 with 2 digits is shown as "0x24
// (not in the report's table)".
template <size_t N>
std::string Lookup(const NamedValue (&table)[N], uint16_t value, int digits) {
  for (const NamedValue &n : table)
    if (n.Value == value) return n.Name;
  return Hex(value, digits) + " (not in the report's table)";
}

std::string Voltage(uint8_t v) {
  // With bit 7 set the rest is the voltage in tenths: 0x8C is 12 tenths, "1.2 V".
  if (v & 0x80) {
    char text[16];
    std::snprintf(text, sizeof(text), "%.1f V", (v & 0x7F) / 10.0);
    return text;
  }
  // With bit 7 clear the low three bits are flags and several may be set: 0x06 gives "3.3 V 2.9
  // V".
  static const char *const legacy[] = {"5.0 V", "3.3 V", "2.9 V"};
  std::string text;
  for (const auto &s : Flags(legacy, v)) text += (text.empty() ? "" : " ") + s;
  return text.empty() ? "Unknown" : text;
}

// Follows a processor's cache handle to its record and describes what is found there. Mismatches
// are returned as text, not as errors, so the report shows a broken link beside the handle. The
// first record with the handle decides.
std::string CacheLink(const SmbiosTableView &t, uint16_t handle, unsigned level) {
  // Tested before the search, so that the "none" value is never matched against a record.
  if (handle == 0xFFFF) return "no cache record";
  for (const SmbiosRecord &c : t.Records) {
    if (c.Handle != handle) continue;
    if (c.Type() != 7)
      return "a type " + Decimal(c.Type()) + " record, not a cache (level " + Decimal(level) +
             " missing)";
    // The same level bits as in CacheConfiguration. A cache record too short to hold them reads as
    // 0 and so counts as level 1.
    const unsigned linked = (Word(c, 0x05) & 7) + 1;
    return "cache \"" + SmbiosStringField(c, Byte(c, 0x04)) + "\", level " + Decimal(linked) +
           (linked == level ? "" : " (expected level " + Decimal(level) + ")");
  }
  return "no record with this handle";
}

// A count byte, or the 16-bit count beside it when the byte says 0xFF.
void PutCount(SmbiosFields &f, const SmbiosRecord &r, const char *name, size_t byteAt,
              size_t wordAt) {
  // Zero leaves the line out. 0xFF takes the word if the record reaches that far; otherwise it is
  // shown as 255.
  const uint8_t count = Byte(r, byteAt);
  if (count == 0) return;
  Put(f, name, Decimal(count == 0xFF && r.Length() >= wordAt + 2 ? Word(r, wordAt) : count));
}

// Decodes in stages that follow the record's length: the basic fields, the cache handles, three
// strings, then the counts and characteristics. A record that ends between two stages keeps what
// came before.
void DecodeProcessor(const SmbiosRecord &r, const SmbiosTableView &t, SmbiosFields &f) {
  if (r.Length() < 0x1A) return;
  PutString(f, r, "Socket Designation", 0x04);
  Put(f, "Type", Named(kProcessorTypes, Byte(r, 0x05)));
  // 0xFE says the family is in the word at 0x28. A record too short for that word keeps 0xFE,
  // which Lookup then shows as a number.
  const uint16_t family =
      Byte(r, 0x06) == 0xFE && r.Length() >= 0x2A ? Word(r, 0x28) : Byte(r, 0x06);
  Put(f, "Family", Lookup(kFamilies, family, family > 0xFF ? 4 : 2));
  PutString(f, r, "Manufacturer", 0x07);
  std::string id;
  // Hex puts "0x" in front, which substr removes; the bytes stay in record order, separated by
  // spaces.
  for (int i = 0; i < 8; ++i) id += (i ? " " : "") + Hex(Byte(r, 0x08 + i), 2).substr(2);
  Put(f, "ID", id);
  PutString(f, r, "Version", 0x10);
  Put(f, "Voltage", Voltage(Byte(r, 0x11)));
  Put(f, "External Clock", MHz(Word(r, 0x12)));
  Put(f, "Max Speed", MHz(Word(r, 0x14)));
  Put(f, "Current Speed", MHz(Word(r, 0x16)));
  const uint8_t status = Byte(r, 0x18);
  // Bit 6 says whether the socket is filled; only then are the low three bits shown. 0x41 gives
  // "Populated, Enabled".
  Put(f, "Status",
      status & 0x40 ? "Populated, " + std::string(kProcessorStatus[status & 7]) : "Unpopulated");
  Put(f, "Upgrade", Lookup(kUpgrades, Byte(r, 0x19), 2));
  if (r.Length() < 0x20) return;
  for (unsigned level = 1; level <= 3; ++level) {
    // The handles are consecutive words: 0x1A for L1, 0x1C for L2 and 0x1E for L3.
    const uint16_t handle = Word(r, 0x1A + 2 * (level - 1));
    Put(f, "L" + Decimal(level) + " Cache Handle",
        handle == 0xFFFF ? "Not Provided" : Hex(handle, 4));
    // Must directly follow its Put, as back() is the entry just added.
    f.back().Link = CacheLink(t, handle, level);
  }
  if (r.Length() < 0x23) return;
  PutString(f, r, "Serial Number", 0x20);
  PutString(f, r, "Asset Tag", 0x21);
  PutString(f, r, "Part Number", 0x22);
  if (r.Length() < 0x28) return;
  // The 16-bit counts lie beyond the length tested above, so PutCount checks for each of them
  // itself.
  PutCount(f, r, "Core Count", 0x23, 0x2A);
  PutCount(f, r, "Core Enabled", 0x24, 0x2C);
  PutCount(f, r, "Thread Count", 0x25, 0x2E);
  const uint16_t characteristics = Word(r, 0x26);
  // The mask is bits 2-8, exactly those the table names; other bits alone still give "None".
  if ((characteristics & 0x01FC) == 0)
    Put(f, "Characteristics", "None");
  else
    PutList(f, "Characteristics", Flags(kProcessorCharacteristics, characteristics, 2));
}

// ---- Type 2: base board information ----

constexpr const char *kBoardFeatures[] = {
    "Board is a hosting board", "Board requires at least one daughter board",
    "Board is removable",       "Board is replaceable",
    "Board is hot swappable",
};
constexpr const char *kBoardTypes[] = {
    "Unknown",
    "Other",
    "Server Blade",
    "Connectivity Switch",
    "System Management Module",
    "Processor Module",
    "I/O Module",
    "Memory Module",
    "Daughter Board",
    "Motherboard",
    "Processor+Memory Module",
    "Processor+I/O Module",
    "Interconnect Board",
};

void DecodeBaseBoard(const SmbiosRecord &r, const SmbiosTableView &, SmbiosFields &f) {
  if (r.Length() < 0x08) return;
  PutString(f, r, "Manufacturer", 0x04);
  PutString(f, r, "Product Name", 0x05);
  PutString(f, r, "Version", 0x06);
  PutString(f, r, "Serial Number", 0x07);
  if (r.Length() < 0x09) return;
  PutString(f, r, "Asset Tag", 0x08);
  if (r.Length() < 0x0A) return;
  std::vector<std::string> features = Flags(kBoardFeatures, Byte(r, 0x09));
  if (features.empty()) features.push_back("None");
  PutList(f, "Features", std::move(features));
  if (r.Length() < 0x0E) return;
  PutString(f, r, "Location In Chassis", 0x0A);
  Put(f, "Chassis Handle", Hex(Word(r, 0x0B), kHexDigits16));
  Put(f, "Type", Named(kBoardTypes, Byte(r, 0x0D)));
  if (r.Length() < 0x0F) return;
  Put(f, "Contained Object Handles", Decimal(Byte(r, 0x0E)));
}

// ---- Type 3: system enclosure or chassis ----

constexpr const char *kChassisTypes[] = {
    "Other",
    "Unknown",
    "Desktop",
    "Low Profile Desktop",
    "Pizza Box",
    "Mini Tower",
    "Tower",
    "Portable",
    "Laptop",
    "Notebook",
    "Hand Held",
    "Docking Station",
    "All In One",
    "Sub Notebook",
    "Space-saving",
    "Lunch Box",
    "Main Server Chassis",
    "Expansion Chassis",
    "Sub Chassis",
    "Bus Expansion Chassis",
    "Peripheral Chassis",
    "RAID Chassis",
    "Rack Mount Chassis",
    "Sealed-case PC",
    "Multi-system",
    "CompactPCI",
    "AdvancedTCA",
    "Blade",
    "Blade Enclosing",
    "Tablet",
    "Convertible",
    "Detachable",
    "IoT Gateway",
    "Embedded PC",
    "Mini PC",
    "Stick PC",
};
constexpr const char *kChassisStates[] = {"Other",   "Unknown",  "Safe",
                                          "Warning", "Critical", "Non-recoverable"};
constexpr const char *kChassisSecurity[] = {
    "Other", "Unknown", "None", "External Interface Locked Out", "External Interface Enabled"};

void DecodeChassis(const SmbiosRecord &r, const SmbiosTableView &, SmbiosFields &f) {
  if (r.Length() < 0x09) return;
  PutString(f, r, "Manufacturer", 0x04);
  Put(f, "Type", Named(kChassisTypes, Byte(r, 0x05) & 0x7F));
  Put(f, "Lock", (Byte(r, 0x05) & 0x80) != 0 ? "Present" : "Not Present");
  PutString(f, r, "Version", 0x06);
  PutString(f, r, "Serial Number", 0x07);
  PutString(f, r, "Asset Tag", 0x08);
  if (r.Length() < 0x0D) return;
  Put(f, "Boot-up State", Named(kChassisStates, Byte(r, 0x09)));
  Put(f, "Power Supply State", Named(kChassisStates, Byte(r, 0x0A)));
  Put(f, "Thermal State", Named(kChassisStates, Byte(r, 0x0B)));
  Put(f, "Security Status", Named(kChassisSecurity, Byte(r, 0x0C)));
  if (r.Length() < 0x11) return;
  Put(f, "OEM Information", Hex(Read(r, 0x0D, 4), kHexDigits32));
  if (r.Length() < 0x13) return;
  Put(f, "Height", Byte(r, 0x11) == 0 ? "Unspecified" : Decimal(Byte(r, 0x11)) + " U");
  Put(f, "Number Of Power Cords", Byte(r, 0x12) == 0 ? "Unspecified" : Decimal(Byte(r, 0x12)));
  if (r.Length() < 0x15) return;
  const unsigned count = Byte(r, 0x13), size = Byte(r, 0x14);
  Put(f, "Contained Elements", Decimal(count));
  // The SKU number's string follows the contained elements.
  const size_t sku = 0x15 + size_t(count) * size;
  if (r.Length() > sku) PutString(f, r, "SKU Number", sku);
}

constexpr SmbiosDecoder kDecoders[] = {
    {0, "BIOS Information", DecodeBios},
    {1, "System Information", DecodeSystem},
    {2, "Base Board Information", DecodeBaseBoard},
    {3, "Chassis Information", DecodeChassis},
    {4, "Processor Information", DecodeProcessor},
    {7, "Cache Information", DecodeCache},
};

}  // namespace

// The span refers to a constant with static lifetime, so callers may keep it.
std::span<const SmbiosDecoder> SmbiosDecoders() {
  return kDecoders;
}

// Returns a pointer into the table, not owned by the caller, or null for a type without a decoder.
const SmbiosDecoder *FindSmbiosDecoder(uint8_t type) {
  for (const SmbiosDecoder &d : kDecoders)
    if (d.Type == type) return &d;
  return nullptr;
}

std::string SmbiosStringField(const SmbiosRecord &record, uint8_t number) {
  if (number == 0) return "Not Specified";
  unsigned count = 0;
  for (size_t at = record.Length(); at < record.Bytes.size() && record.Bytes[at] != 0; ++count)
    while (at < record.Bytes.size() && record.Bytes[at++] != 0) {
    }
  if (number > count) return "<BAD INDEX>";
  return Printable(record.String(number));
}

std::string SmbiosSizeText(uint64_t kilobytes) {
  static const char *const units[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
  // The highest 1024-unit with a value; one unit lower when that one has a value too.
  uint64_t split[7];
  // Ten bits per unit; the last shift is 60, still within the 64-bit value.
  for (int i = 0; i < 7; ++i) split[i] = (kilobytes >> (10 * i)) & 0x3FF;
  int i = 6;
  while (i > 0 && split[i] == 0) --i;
  // 1536 kB splits into 1 MB and 512 kB and is shown as "1536 kB", while 2048 kB has no remainder
  // and becomes "2 MB". Only the next lower unit is looked at: 1 GB plus 5 kB is shown as "1 GB".
  // Zero ends at the lowest unit as "0 kB".
  if (i > 0 && split[i - 1] != 0)
    return Decimal(split[i - 1] + (split[i] << 10)) + " " + units[i - 1];
  return Decimal(split[i]) + " " + units[i];
}

}  // namespace sim::report
