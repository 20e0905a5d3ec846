/*
 * Turns the firmware's SMBIOS table into the records and HOBs a scenario states. CaptureSmbios
 * parses the entry point, uses its version and size to split the table into structures, and
 * replaces identifying values unless told to keep them, before anything is derived from the
 * structures. Cache and processor records are then set apart and rebuilt as HOB payloads, with the
 * originals kept for comparison, while other records pass through as hex. The helpers rely on what
 * ParseSmbiosTable ensures: a structure's bytes run from its header through the double zero after
 * its strings, and its Length byte lies within them.
 */
#include "sim/capture/smbios_capture.h"

#include <algorithm>
#include <map>
#include <set>

#include "sim/report/hex.h"

namespace sim::capture {

namespace {

using nlohmann::ordered_json;
using report::Hex;

constexpr const char *kEntryFile = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char *kTableFile = "/sys/firmware/dmi/tables/DMI";
// The HOBs the driver turns into cache and processor records, as docs/scenario.md lists them.
constexpr const char *kCacheHob = "D805B74E-1460-4755-BB36-1E8C8AD678D7";
constexpr const char *kProcessorHob = "E6D73D92-FF56-4146-AFAC-1C18817D6871";
// Types 4 and 7 go into HOBs; type 127 ends the parse and is not returned as a structure.
constexpr uint8_t kProcessorType = 4, kCacheType = 7, kEndOfTable = 127;
constexpr uint16_t kNoCache = 0xFFFF;
constexpr uint16_t kFirstReservedHandle = 0xFF00;
// More structures than any table holds; and the most firmware records a scenario states.
constexpr size_t kMaxStructures = 4096, kMaxFirmwareRecords = 256;
// A table larger than this is none a firmware builds (and no scenario could state it).
constexpr size_t kMaxTableSize = 1 << 20;
// The longest string set a record is taken with: more than any firmware writes, and short
// enough that a processor HOB of two of its strings stays within a HOB's 64 KiB.
constexpr size_t kMaxStringSet = 0x7000;

// Adds modulo 256, so a block with a right checksum gives 0. The caller makes sure that the range
// lies inside `bytes`.
uint8_t Sum(const std::string &bytes, size_t from, size_t count) {
  uint8_t sum = 0;
  for (size_t i = from; i < from + count; ++i) sum = uint8_t(sum + uint8_t(bytes[i]));
  return sum;
}

// Field of a record, 0 when the record is too short to have it.
uint64_t Field(const SmbiosStructure &s, size_t at, int count) {
  // The bound is the formatted length and not the size of `bytes`, because the strings follow
  // directly and would otherwise be read as fields. A two-byte field at 0x1A of a record with
  // Length 0x1A gives 0.
  const size_t length = s.bytes[1];
  if (at + count > length) return 0;
  uint64_t v = 0;
  for (int i = count - 1; i >= 0; --i) v = (v << 8) | s.bytes[at + i];
  return v;
}

// Writes little-endian in place and does not grow the vector, so the payload must already have its
// full fixed size.
void Put(std::vector<uint8_t> &bytes, size_t at, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

std::string HexText(const std::vector<uint8_t> &bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  // Each byte becomes its digits without the "0x" that Hex puts in front.
  for (uint8_t b : bytes) text += Hex(b, report::kHexDigits8).substr(2);
  return text;
}

// String n (from 1) of a structure, and where it sits in its bytes.
struct StringAt {
  size_t offset = 0, length = 0;
};
std::optional<StringAt> FindString(const SmbiosStructure &s, unsigned n) {
  // Number 0 in a string field means that the field has no string.
  if (n == 0) return std::nullopt;
  // Strings start right after the formatted area, and an empty one marks the end of the set. With
  // Length 4 and the set "AB", "C", string 2 is at offset 7 with length 1, and string 3 is not
  // found.
  size_t at = s.bytes[1];
  for (unsigned index = 1; at < s.bytes.size() && s.bytes[at] != 0; ++index) {
    size_t end = at;
    while (end < s.bytes.size() && s.bytes[end] != 0) ++end;
    if (index == n) return StringAt{at, end - at};
    at = end + 1;
  }
  return std::nullopt;
}

// Gives an empty string both for number 0 and for a number beyond the set.
std::string String(const SmbiosStructure &s, unsigned n) {
  const std::optional<StringAt> at = FindString(s, n);
  if (!at) return {};
  return std::string(s.bytes.begin() + long(at->offset),
                     s.bytes.begin() + long(at->offset + at->length));
}

// The string set after the formatted area, with its double zero.
std::vector<uint8_t> StringSet(const SmbiosStructure &s) {
  return std::vector<uint8_t>(s.bytes.begin() + s.bytes[1], s.bytes.end());
}

std::string Quoted(const std::string &s) {
  return "\"" + Printable(s) + "\"";
}

// The fields that identify one machine, by type: string numbers, or the 16-byte system UUID.
struct IdentifierField {
  // `offset` is the place in the formatted area: of the string's number, or of the first UUID byte
  // when `uuid` is set.
  uint8_t type;
  uint8_t offset;
  bool uuid;
};
constexpr IdentifierField kIdentifiers[] = {
    {1, 0x07, false},  {1, 0x08, true},    // system: serial number, UUID
    {2, 0x07, false},  {2, 0x08, false},   // baseboard: serial number, asset tag
    {3, 0x07, false},  {3, 0x08, false},   // chassis: serial number, asset tag
    {4, 0x20, false},  {4, 0x21, false},   // processor: serial number, asset tag
    {17, 0x18, false}, {17, 0x19, false},  // memory device: serial number, asset tag
    {22, 0x07, false},                     // portable battery: serial number
    {39, 0x08, false}, {39, 0x09, false},  // power supply: serial number, asset tag
};

}  // namespace

SmbiosEntryPoint ParseSmbiosEntryPoint(const std::string &file, const std::string &bytes) {
  SmbiosEntryPoint ep;
  // compare() clips at the end of `bytes`, so an empty or very short file matches neither anchor
  // and reaches the final throw.
  if (bytes.compare(0, 5, "_SM3_") == 0) {
    if (bytes.size() < 0x18)
      throw CaptureError(file, "an SMBIOS 3 entry point of 24 bytes is cut short");
    const size_t length = uint8_t(bytes[6]);
    if (length < 0x18 || length > bytes.size())
      throw CaptureError(file, "its length byte says " + std::to_string(length) +
                                   "; an SMBIOS 3 entry point has 24 bytes");
    // The sum covers the length just checked against the file's size, so it cannot read past the
    // end.
    if (Sum(bytes, 0, length) != 0) throw CaptureError(file, "its checksum does not add up to 0");
    ep.generation = 3;
    ep.major = uint8_t(bytes[7]);
    ep.minor = uint8_t(bytes[8]);
    // For generation 3 this is an upper bound on the table; for generation 2, below, it is the
    // exact length. ParseSmbiosTable treats the two differently.
    ep.tableSize = LittleEndian(bytes, 0x0C, 4);
    return ep;
  }
  if (bytes.compare(0, 4, "_SM_") == 0) {
    if (bytes.size() < 0x1F)
      throw CaptureError(file, "an SMBIOS 2 entry point of 31 bytes is cut short");
    const size_t length = uint8_t(bytes[5]);
    // 0x1E: the length SMBIOS 2.1 gave by mistake, which firmware of that time writes.
    if ((length != 0x1F && length != 0x1E) || length > bytes.size())
      throw CaptureError(file, "its length byte says " + std::to_string(length) +
                                   "; an SMBIOS 2 entry point has 31 bytes");
    if (Sum(bytes, 0, length) != 0) throw CaptureError(file, "its checksum does not add up to 0");
    if (bytes.compare(0x10, 5, "_DMI_") != 0)
      throw CaptureError(file, "no \"_DMI_\" anchor at offset 0x10");
    // The part from "_DMI_" on has its own checksum over 15 bytes, 0x10 to 0x1E, besides the one
    // over the whole entry point.
    if (Sum(bytes, 0x10, 15) != 0)
      throw CaptureError(file, "its intermediate checksum does not add up to 0");
    ep.generation = 2;
    ep.major = uint8_t(bytes[6]);
    ep.minor = uint8_t(bytes[7]);
    ep.tableSize = LittleEndian(bytes, 0x16, 2);
    // Only this generation gives a number of structures, which can end the parse before the
    // table's bytes do.
    ep.structures = unsigned(LittleEndian(bytes, 0x1C, 2));
    return ep;
  }
  throw CaptureError(file, "no SMBIOS entry point (\"_SM_\" or \"_SM3_\")");
}

std::vector<SmbiosStructure> ParseSmbiosTable(const std::string &file, const std::string &bytes,
                                              const SmbiosEntryPoint &entry) {
  const auto fail = [&](size_t at, const std::string &why) {
    throw CaptureError(file, "record at offset " + Hex(at) + ": " + why);
  };
  size_t size = bytes.size();
  // A generation 2 table must hold at least the stated bytes, and what follows them is ignored. A
  // generation 3 table may be shorter than its maximum but not longer.
  if (entry.generation == 2) {
    if (size < entry.tableSize)
      throw CaptureError(file, "holds " + std::to_string(size) + " bytes; the entry point says " +
                                   std::to_string(entry.tableSize));
    size = entry.tableSize;
  } else if (size > entry.tableSize) {
    throw CaptureError(file, "holds " + std::to_string(size) +
                                 " bytes, more than the entry point's maximum of " +
                                 std::to_string(entry.tableSize));
  }
  std::vector<SmbiosStructure> list;
  std::set<uint16_t> handles;
  size_t at = 0;
  while (at < size) {
    // A count of 0 is taken as not given; the parse then runs to the end-of-table record or the
    // end of the bytes.
    if (entry.generation == 2 && entry.structures != 0 && list.size() == entry.structures) break;
    // These checks build on each other: the header must fit before Length is read, and Length must
    // fit before the search for the strings starts behind it.
    if (size - at < 4) fail(at, "the table ends inside its 4-byte header");
    const size_t length = uint8_t(bytes[at + 1]);
    if (length < 4) fail(at, "its Length " + std::to_string(length) + " is below 4");
    if (length > size - at)
      fail(at, "its Length " + std::to_string(length) + " runs past the table's end");
    // The search starts at the first byte after the formatted area, so a record without strings,
    // which has just two zeros there, ends at once.
    size_t end = at + length;
    while (end + 1 < size && !(bytes[end] == 0 && bytes[end + 1] == 0)) ++end;
    if (end + 1 >= size) fail(at, "its string set does not end (two zero bytes) inside the table");
    if (end + 2 - (at + length) > kMaxStringSet)
      fail(at, "its string set of " + std::to_string(end + 2 - (at + length)) +
                   " bytes is longer than any record's (" + std::to_string(kMaxStringSet) + ")");
    SmbiosStructure s;
    s.offset = at;
    s.type = uint8_t(bytes[at]);
    s.handle = uint16_t(LittleEndian(bytes, at + 2, 2));
    // Keeps the double zero as well, which FindString and StringSet count on.
    s.bytes.assign(bytes.begin() + long(at), bytes.begin() + long(end + 2));
    at = end + 2;
    // Comes before the handle checks, so the end-of-table record may carry a reserved or repeated
    // handle.
    if (s.type == kEndOfTable) break;
    if (s.handle >= kFirstReservedHandle)
      fail(s.offset, "handle " + Hex(s.handle, report::kHexDigits16) + " is reserved");
    // Handles must be unique because caches are later matched to processors by handle alone.
    if (!handles.insert(s.handle).second)
      fail(s.offset, "handle " + Hex(s.handle, report::kHexDigits16) + " is given twice");
    if (list.size() == kMaxStructures)
      throw CaptureError(file, "more than " + std::to_string(kMaxStructures) + " records");
    list.push_back(std::move(s));
  }
  return list;
}

// Edits each structure and copies it back to its offset in `table`, which must be the text the
// structures were parsed from. No replacement changes a length, so offsets, string numbers and
// later records stay valid. Returns how many fields were replaced.
unsigned ReplaceIdentifiers(std::vector<SmbiosStructure> &structures, std::string &table) {
  unsigned replaced = 0;
  for (SmbiosStructure &s : structures) {
    for (const IdentifierField &id : kIdentifiers) {
      if (s.type != id.type || id.offset >= s.bytes[1]) continue;
      if (id.uuid) {
        if (id.offset + 16u > s.bytes[1]) continue;
        const auto first = s.bytes.begin() + id.offset;
        // A UUID of all zeros or all ones means that none is set, so it identifies nothing and is
        // neither changed nor counted.
        const bool unset = std::all_of(first, first + 16, [](uint8_t b) { return b == 0; }) ||
                           std::all_of(first, first + 16, [](uint8_t b) { return b == 0xFF; });
        if (unset) continue;
        std::fill(first, first + 16, 0);
        ++replaced;
      } else {
        const std::optional<StringAt> at = FindString(s, s.bytes[id.offset]);
        if (!at) continue;
        // Cut or padded to the old length: a 3-character serial number becomes "RED", a
        // 12-character one "REDACTED0000".
        static const std::string kPlaceholder = "REDACTED";
        for (size_t i = 0; i < at->length; ++i)
          s.bytes[at->offset + i] = uint8_t(i < kPlaceholder.size() ? kPlaceholder[i] : '0');
        ++replaced;
      }
    }
    std::copy(s.bytes.begin(), s.bytes.end(), table.begin() + long(s.offset));
  }
  return replaced;
}

std::optional<SmbiosCapture> CaptureSmbios(CaptureSource &source, bool keepIdentifiers,
                                           Findings &findings) {
  const FileRead entryFile = source.Read(kEntryFile, 64);
  const FileRead tableFile = source.Read(kTableFile, kMaxTableSize);
  // With neither file readable the board simply has no SMBIOS capture; with just one of them, the
  // capture is inconsistent and fails.
  if (!entryFile.Ok() && !tableFile.Ok()) return std::nullopt;
  if (!entryFile.Ok())
    throw CaptureError(kEntryFile, "missing, while the table " + std::string(kTableFile) +
                                       " is there: the table's version and size come from it");
  if (!tableFile.Ok()) throw CaptureError(kTableFile, "missing, while its entry point is there");
  const SmbiosEntryPoint ep = ParseSmbiosEntryPoint(kEntryFile, entryFile.bytes);
  std::string table = tableFile.bytes;
  std::vector<SmbiosStructure> structures = ParseSmbiosTable(kTableFile, table, ep);
  // Has to happen before records and HOBs are built, as both copy the structures' bytes and
  // strings.
  if (!keepIdentifiers) {
    if (unsigned n = ReplaceIdentifiers(structures, table); n != 0) {
      findings.Remark(kTableFile, std::to_string(n) +
                                      " serial number(s), asset tag(s) and UUID(s) replaced by "
                                      "placeholders (--keep-identifiers keeps them)");
      // Hands the edited table to the source too, under the same path, so that it matches the
      // structures used from here on.
      source.ReplaceKept(kTableFile, table);
    }
  }

  SmbiosCapture out;
  const std::string version = std::to_string(ep.major) + "." + std::to_string(ep.minor);
  ordered_json records = ordered_json::array(), rebuilt = ordered_json::array();
  // These point into `structures`, which must not grow or be reordered from here on.
  std::vector<const SmbiosStructure *> processors, caches;
  for (const SmbiosStructure &s : structures) {
    const std::string handle = Hex(s.handle, report::kHexDigits16);
    // The first system record that yields a name wins. The Length tests keep string bytes from
    // being taken as string numbers in a short record.
    if (s.type == 1 && out.product.empty()) {
      const std::string maker = String(s, s.bytes[1] > 4 ? s.bytes[4] : 0),
                        product = String(s, s.bytes[1] > 5 ? s.bytes[5] : 0);
      out.product = Printable(maker + (maker.empty() || product.empty() ? "" : " ") + product);
    }
    if (s.type == kProcessorType || s.type == kCacheType) {
      (s.type == kProcessorType ? processors : caches).push_back(&s);
      rebuilt.push_back({{"comment", "type " + std::to_string(s.type) + ", the firmware's handle " +
                                         handle + "; the driver rebuilds it from a HOB"},
                         {"handle", handle},
                         {"record", HexText(s.bytes)}});
      continue;
    }
    records.push_back({{"comment", "type " + std::to_string(s.type) + ", handle " + handle +
                                       ", from the DMI table at offset " + Hex(s.offset)},
                       {"handle", handle},
                       {"record", HexText(s.bytes)}});
  }
  if (records.size() > kMaxFirmwareRecords)
    throw CaptureError(kTableFile, std::to_string(records.size()) +
                                       " records besides the cache and processor records; a "
                                       "scenario states at most " +
                                       std::to_string(kMaxFirmwareRecords));
  out.firmware = {
      {"comment", "SMBIOS " + version + " from " + std::string(kEntryFile) +
                      "; the firmware's records from " + kTableFile +
                      " under their own handles, but its " + std::to_string(caches.size()) +
                      " cache and " + std::to_string(processors.size()) +
                      " processor record(s), which the driver rebuilds from HOBs"},
      {"major", ep.major},
      {"minor", ep.minor},
      {"records", records}};
  out.captured = {{"comment", "the firmware's cache and processor records, for the comparison"},
                  {"version", version},
                  {"records", rebuilt}};

  // Which processor each cache belongs to: the first processor record that links it.
  std::map<uint16_t, unsigned> owner;
  for (size_t p = 0; p < processors.size(); ++p)
    for (size_t at : {0x1A, 0x1C, 0x1E}) {
      // Field gives 0 when the processor record is too short for this link, so 0 counts as no
      // link, just as 0xFFFF does. emplace keeps the first entry, so a cache that two processors
      // link stays with the lower index.
      const uint16_t h = uint16_t(Field(*processors[p], at, 2));
      if (h != kNoCache && Field(*processors[p], at, 2) != 0) owner.emplace(h, unsigned(p));
    }
  // Caches no processor links go first, so that a linked cache of the same level and
  // processor index, handed over later, is the one the processor record names.
  std::stable_sort(caches.begin(), caches.end(), [&](const auto *a, const auto *b) {
    return owner.count(a->handle) == 0 && owner.count(b->handle) != 0;
  });
  out.hobs = ordered_json::array();
  for (const SmbiosStructure *c : caches) {
    // The fixed part is the processor index in bytes 0 and 1, the record's fields from offset 4 at
    // their own offsets, and two 32-bit sizes from 19. Bytes 2 and 3 stay zero.
    std::vector<uint8_t> payload(27, 0);
    const auto it = owner.find(c->handle);
    // A cache that no processor links is given to processor 0.
    const unsigned index = it == owner.end() ? 0 : it->second;
    Put(payload, 0, index, 2);
    for (size_t at = 4; at < 19; ++at) payload[at] = uint8_t(Field(*c, at, 1));
    // A record of 27 bytes or more has the 32-bit sizes itself, at the same offsets as in the
    // payload.
    if (c->bytes[1] >= 27) {
      for (size_t at = 19; at < 27; ++at) payload[at] = c->bytes[at];
    } else {  // the 32-bit sizes from the 16-bit ones: granularity bit 15 moves to bit 31
      for (size_t at : {7, 9}) {
        const uint64_t size = Field(*c, at, 2);
        // The sizes at 7 and 9 go to 19 and 23. For example 0x8010, which is 16 units of the
        // coarser granularity, becomes 0x80000010.
        Put(payload, at == 7 ? 19 : 23, ((size & 0x8000) << 16) | (size & 0x7FFF), 4);
      }
    }
    const std::vector<uint8_t> strings = StringSet(*c);
    // The whole string set is appended unchanged, so the string numbers copied with the fields
    // still point at the right strings.
    payload.insert(payload.end(), strings.begin(), strings.end());
    const std::string socket = String(*c, c->bytes[1] > 4 ? c->bytes[4] : 0);
    out.hobs.push_back(
        {{"comment", "cache of processor " + std::to_string(index) +
                         ", from SMBIOS type 7 handle " + Hex(c->handle, report::kHexDigits16) +
                         (socket.empty() ? "" : " " + Quoted(socket)) +
                         (it == owner.end() ? "; no processor record links it" : "")},
         {"guid", kCacheHob},
         {"payload", HexText(payload)}});
  }
  for (size_t p = 0; p < processors.size(); ++p) {
    const SmbiosStructure &s = *processors[p];
    std::vector<uint8_t> payload(34, 0);
    // `p` is also the index that `owner` holds, which is what ties a cache HOB to its processor.
    Put(payload, 2, p, 2);
    payload[4] = uint8_t(Field(s, 0x05, 1));
    const uint64_t family = Field(s, 0x06, 1);
    // 0xFE says that the family is in the 16-bit field at 0x28, which a record has only from
    // Length 0x2A on. A shorter record keeps the 0xFE.
    Put(payload, 5, family == 0xFE && s.bytes[1] >= 0x2A ? Field(s, 0x28, 2) : family, 2);
    payload[7] = 1;  // manufacturer first in the HOB's strings
    Put(payload, 8, Field(s, 0x08, 8), 8);
    // The version is string 2, so it must be appended after the manufacturer below.
    payload[16] = 2;
    payload[17] = uint8_t(Field(s, 0x11, 1));
    Put(payload, 18, Field(s, 0x12, 2), 2);
    Put(payload, 20, Field(s, 0x14, 2), 2);
    Put(payload, 22, Field(s, 0x16, 2), 2);
    payload[24] = uint8_t(Field(s, 0x18, 1));
    payload[25] = uint8_t(Field(s, 0x19, 1));
    // The counts past a byte are in the 16-bit fields of SMBIOS 3.0, where the byte says 0xFF.
    const auto count = [&](size_t byteAt, size_t wordAt) {
      const uint64_t b = Field(s, byteAt, 1);
      // The word is used only if the record reaches 0x30, where the last of the three words ends.
      // A byte of 0xFF with a word of 0x0180 gives 384; a byte of 16 gives 16 whatever the word
      // says.
      return b == 0xFF && s.bytes[1] >= 0x30 ? Field(s, wordAt, 2) : b;
    };
    Put(payload, 26, count(0x23, 0x2A), 2);
    Put(payload, 28, count(0x24, 0x2C), 2);
    Put(payload, 30, count(0x25, 0x2E), 2);
    Put(payload, 32, Field(s, 0x26, 2), 2);
    const std::string maker = String(s, unsigned(Field(s, 0x07, 1)));
    const std::string version = String(s, unsigned(Field(s, 0x10, 1)));
    // Just these two strings are carried over, each with its terminating zero, in the order of the
    // numbers 1 and 2 set above. The record's own string numbers do not apply in the HOB.
    payload.insert(payload.end(), maker.begin(), maker.end());
    payload.push_back(0);
    payload.insert(payload.end(), version.begin(), version.end());
    payload.push_back(0);
    out.hobs.push_back(
        {{"comment", "processor " + std::to_string(p) + ", from SMBIOS type 4 handle " +
                         Hex(s.handle, report::kHexDigits16) + " " +
                         Quoted(String(s, unsigned(Field(s, 0x04, 1)))) + ": " + Quoted(version)},
         {"guid", kProcessorHob},
         {"payload", HexText(payload)}});
  }
  return out;
}

}  // namespace sim::capture
