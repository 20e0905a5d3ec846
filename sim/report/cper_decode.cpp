/*
 * Decodes the bytes of a CPER record into JSON and prints that JSON as indented text. DecodeCper
 * reads the header through a table of field offsets, settles how far the record may be read, and
 * then decodes one section per descriptor, with an extra step for telemetry bodies. Damage does
 * not stop the work: a field that does not fit is left out of its object, and a sentence goes to a
 * shared list of problems. Code that uses a field therefore has to test that it is there. CperText
 * works from the JSON alone and needs the shape DecodeCper gives it.
 */
#include "sim/report/cper_decode.h"

#include <cstring>
#include <vector>

#include "sim/firmware/guid_text.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"

namespace sim::report {

namespace {

using nlohmann::json;

// These sizes equal the ends of the layout tables below: 116 + 12 = 128, 52 + 20 = 72 and 24 + 4 =
// 28. A change to a layout needs the same change here and in the messages that spell out 128 and
// 28.
constexpr size_t kHeaderSize = 128;
constexpr size_t kDescriptorSize = 72;
constexpr size_t kTelemetryHeaderSize = 28;

// The bytes of the record that may be read: [0, Size).
struct View {
  // Borrowed, so the caller's buffer must stay alive while the view is used.
  const uint8_t *Data;
  size_t Size;

  // The width is compared with what is left after the offset, because offset + width could wrap.
  // With a Size of 128, 4 bytes at 124 fit and 4 bytes at 125 do not.
  bool Has(size_t offset, size_t width) const { return offset <= Size && width <= Size - offset; }
  // Least significant byte first: the bytes 2C 01 give 0x012C, or 300. Reading byte by byte needs
  // no alignment. The range is not checked here, so call Has first or know the bounds, and keep
  // the width to 8 or less.
  uint64_t Number(size_t offset, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(Data[offset + i]) << (8 * i);
    return v;
  }
};

std::string GuidAt(const uint8_t *p) {
  // Copied, because a GUID inside a record can lie at any address and a cast pointer could be
  // misaligned. The GUID's integer fields are taken in the host's byte order, which has to be
  // little-endian as the record's is.
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return GuidToString(g);
}

// GUIDs a record names, as the UEFI specification's CPER appendix and this platform's
// telemetry give them.
struct NamedGuid {
  // Compared character by character with what GuidToString returns, so an entry must use the same
  // upper-case form or it will not match.
  const char *Text;
  const char *Name;
};
constexpr NamedGuid kNotificationTypes[] = {
    {"2DCE8BB1-BDD7-450E-B9AD-9CF4EBD4F890", "corrected machine check"},
    {"4E292F96-D843-4A55-A8C2-D481F27EBEEE", "corrected platform error"},
    {"E8F56FFE-919C-4CC5-BA88-65ABE14913BB", "machine check exception"},
    {"CF93C01F-1A16-4DFC-B8BC-9C4DAF67C104", "PCI Express error"},
    {"CC5263E8-9308-454A-89D0-340BD39BC98E", "INIT record"},
    {"5BAD89FF-B7E6-42C9-814A-CF2485D6E98A", "non-maskable interrupt"},
    {"3D61A466-AB40-409A-A698-F362D464B38F", "boot error record"},
};
// The platform's telemetry device information types: their bodies are decoded.
constexpr NamedGuid kTelemetryTypes[] = {
    {"93A41C2F-A09F-E7C2-AC1F-F2488F03EEC3", "telemetry: board health"},
    {"A30DFF09-56BF-4622-A9E7-399B0A79E7C7", "telemetry device type 2"},
    {"46B29808-06F0-4CA0-9F92-5C4967829278", "telemetry device type 3"},
    {"24721FC5-2760-4391-AA5A-5C0324BE9419", "telemetry device type 4"},
};
constexpr NamedGuid kSectionTypes[] = {
    {"9876CCAD-47B4-4BDB-B65E-16F193C4F3DB", "processor generic"},
    {"DC3EA0B0-A144-4797-B95B-53FA242B6E1D", "IA32/X64 processor"},
    {"E19E3D16-BC11-11E4-9CAA-C2051D5D46B0", "ARM processor"},
    {"A5BC1114-6F64-4EDE-B863-3E83ED7C83B1", "platform memory"},
    {"D995E954-BBC1-430F-AD91-B44DCB3C6F35", "PCI Express"},
    {"81212A96-09ED-4996-9471-8D729C8E69ED", "firmware error record reference"},
    {"C5753963-3B84-4095-BF78-EDDAD3F9C9DD", "PCI/PCI-X bus"},
    {"EB5E4685-CA66-4769-B6A2-26068B001326", "PCI/PCI-X component"},
};

// Null means that the GUID is not listed; callers then leave the name out and still show the GUID.
template <size_t N>
const char *NameIn(const NamedGuid (&table)[N], const std::string &guid) {
  for (const NamedGuid &g : table)
    if (guid == g.Text) return g.Name;
  return nullptr;
}

const char *SectionTypeName(const std::string &guid) {
  if (const char *name = NameIn(kTelemetryTypes, guid)) return name;
  return NameIn(kSectionTypes, guid);
}

// A value that names its bits: the names of the set bits that have one.
struct BitName {
  // A mask, not a bit position: the third bit is written as 4.
  uint64_t Bit;
  const char *Name;
};
constexpr BitName kHeaderValidation[] = {{1, "platform ID"}, {2, "timestamp"}, {4, "partition ID"}};
constexpr BitName kHeaderFlags[] = {{1, "recovered"}, {2, "previous error"}, {4, "simulated"}};
constexpr BitName kSectionValidation[] = {{1, "FRU ID"}, {2, "FRU text"}};
constexpr BitName kSectionFlags[] = {{1, "primary"},
                                     {2, "containment warning"},
                                     {4, "reset"},
                                     {8, "threshold exceeded"},
                                     {16, "resource not accessible"},
                                     {32, "latent error"},
                                     {64, "propagated"},
                                     {128, "overflow"}};

// The value 5 against kHeaderValidation gives "platform ID" and "partition ID". A set bit without
// an entry adds no name; it shows only in the hex value that the report keeps beside the names.
template <size_t N>
json BitNames(const BitName (&table)[N], uint64_t value) {
  json names = json::array();
  for (const BitName &b : table)
    if (value & b.Bit) names.push_back(b.Name);
  return names;
}

const char *SeverityName(uint64_t severity) {
  // The codes are not in order of gravity (1 is fatal, 0 recoverable, 2 corrected), so severities
  // cannot be compared by size.
  switch (severity) {
    case 0:
      return "recoverable";
    case 1:
      return "fatal";
    case 2:
      return "corrected";
    case 3:
      return "informational";
    default:
      return "unknown";
  }
}

// One field of a layout: where it is and how the report shows it.
enum class CperFieldKind { Number, Hex, Guid, Ascii, Bytes, Timestamp };
// Offset counts from the start of the structure, whose place in the record DecodeFields gets as
// its base. Key is also the name by which the later steps and CperText look the field up, so a
// renamed key must be changed there too. Number and Hex take at most 8 bytes, Guid needs 16 and
// Timestamp 8.
struct FieldSpec {
  const char *Key;
  size_t Offset;
  size_t Width;
  CperFieldKind As;
};

// The fields are packed, each starting where the one before it ends. That puts the 4-byte
// signature_end at offset 6, where a plain struct would insert padding, hence a table of offsets.
constexpr FieldSpec kHeaderFields[] = {
    {"signature_start", 0, 4, CperFieldKind::Ascii},
    {"revision", 4, 2, CperFieldKind::Hex},
    {"signature_end", 6, 4, CperFieldKind::Hex},
    {"section_count", 10, 2, CperFieldKind::Number},
    {"error_severity", 12, 4, CperFieldKind::Number},
    {"validation_bits", 16, 4, CperFieldKind::Hex},
    {"record_length", 20, 4, CperFieldKind::Number},
    {"timestamp", 24, 8, CperFieldKind::Timestamp},
    {"platform_id", 32, 16, CperFieldKind::Guid},
    {"partition_id", 48, 16, CperFieldKind::Guid},
    {"creator_id", 64, 16, CperFieldKind::Guid},
    {"notification_type", 80, 16, CperFieldKind::Guid},
    {"record_id", 96, 8, CperFieldKind::Hex},
    {"flags", 104, 4, CperFieldKind::Hex},
    {"persistence_information", 108, 8, CperFieldKind::Hex},
    {"reserved", 116, 12, CperFieldKind::Bytes},
};

// section_offset counts from the start of the record, not from the descriptor.
constexpr FieldSpec kDescriptorFields[] = {
    {"section_offset", 0, 4, CperFieldKind::Number},
    {"section_length", 4, 4, CperFieldKind::Number},
    {"revision", 8, 2, CperFieldKind::Hex},
    {"validation_bits", 10, 1, CperFieldKind::Hex},
    {"reserved", 11, 1, CperFieldKind::Hex},
    {"flags", 12, 4, CperFieldKind::Hex},
    {"section_type", 16, 16, CperFieldKind::Guid},
    {"fru_id", 32, 16, CperFieldKind::Guid},
    {"section_severity", 48, 4, CperFieldKind::Number},
    {"fru_text", 52, 20, CperFieldKind::Ascii},
};

// data_offset counts from the start of the telemetry body, so the text that follows this header
// ends there.
constexpr FieldSpec kTelemetryFields[] = {
    {"length", 0, 2, CperFieldKind::Number},  {"revision", 2, 1, CperFieldKind::Number},
    {"reserved", 3, 4, CperFieldKind::Bytes}, {"health", 7, 1, CperFieldKind::Number},
    {"type", 8, 16, CperFieldKind::Guid},     {"data_offset", 24, 4, CperFieldKind::Number},
};

// Byte 3 holds no part of the date; its lowest bit is the precise flag. "date" is always set, to
// null when the bytes give no date, and only then is there a "why".
json TimestampJson(const uint8_t *bytes) {
  json t = {{"bytes", HexBytes(std::vector<uint8_t>(bytes, bytes + 8))},
            {"precise", (bytes[3] & 1) != 0}};
  std::string why;
  const std::string date = CperTimestampDate(bytes, why);
  if (date.empty()) {
    t["date"] = nullptr;
    t["why"] = why;
  } else {
    t["date"] = date;
  }
  return t;
}

// The fields of `layout` at `base` that lie wholly inside the view; the others are left out.
template <size_t N>
json DecodeFields(const View &v, size_t base, const FieldSpec (&layout)[N]) {
  json out = json::object();
  for (const FieldSpec &f : layout) {
    // A record cut at 100 bytes keeps everything up to notification_type, which ends at 96, and
    // loses record_id (96 to 104) and all fields after it.
    if (!v.Has(base + f.Offset, f.Width)) continue;
    const uint8_t *p = v.Data + base + f.Offset;
    switch (f.As) {
      case CperFieldKind::Number:
        out[f.Key] = v.Number(base + f.Offset, f.Width);
        break;
      case CperFieldKind::Hex:
        // Two digits per byte give each field a fixed width. DecodeCper relies on this form when
        // it compares signature_end with "0xFFFFFFFF", and when it reads the flag masks back from
        // the text.
        out[f.Key] = Hex(v.Number(base + f.Offset, f.Width), int(2 * f.Width));
        break;
      case CperFieldKind::Guid:
        out[f.Key] = GuidAt(p);
        break;
      case CperFieldKind::Ascii: {
        std::string text;
        // A text that fills its field has no terminator, so the width ends the loop as well. Bytes
        // outside printable ASCII become dots, which keeps the JSON valid UTF-8 and the text on
        // one line.
        for (size_t i = 0; i < f.Width && p[i] != 0; ++i)
          text += p[i] >= 0x20 && p[i] < 0x7F ? char(p[i]) : '.';
        out[f.Key] = text;
        break;
      }
      case CperFieldKind::Bytes:
        out[f.Key] = HexBytes(std::vector<uint8_t>(p, p + f.Width));
        break;
      case CperFieldKind::Timestamp:
        out[f.Key] = TimestampJson(p);
        break;
    }
  }
  return out;
}

// Adds the name under the key with "_name" appended, the place where Fields looks for it. An
// absent field or an unlisted GUID adds nothing.
void NameGuid(json &object, const char *key, const char *(*name)(const std::string &)) {
  if (!object.contains(key)) return;
  if (const char *n = name(object[key].get<std::string>())) object[std::string(key) + "_name"] = n;
}

const char *NotificationName(const std::string &guid) {
  return NameIn(kNotificationTypes, guid);
}

// The UCS-2 text of a telemetry body: from byte 28 to its terminator, inside [28, end).
std::string TelemetryText(const View &body, size_t end, bool &terminated) {
  std::u16string text;
  terminated = false;
  // A last odd byte is not read: with an end of 33, units are taken at 28 and 30, and 32 + 2 is
  // too far. The end must not lie past the body, since Number does not check; DecodeTelemetryBody
  // sees to that.
  for (size_t at = kTelemetryHeaderSize; at + 2 <= end; at += 2) {
    const char16_t c = char16_t(body.Number(at, 2));
    if (c == 0) {
      terminated = true;
      break;
    }
    text += c;
  }
  return Utf16ToUtf8(text);
}

json DecodeTelemetryBody(const View &body, const std::string &where, json &problems) {
  json t = DecodeFields(body, 0, kTelemetryFields);
  // Past this check the whole header is inside the body, so health and data_offset are sure to be
  // there for the lines below.
  if (body.Size < kTelemetryHeaderSize) {
    problems.push_back(where + ": the telemetry body ends at byte " + std::to_string(body.Size) +
                       ", inside its 28-byte header");
    return t;
  }
  t["health_ok"] = t["health"].get<uint64_t>() != 0;
  // The text runs from byte 28 up to the data offset, never past the body.
  const uint64_t dataOffset = t["data_offset"].get<uint64_t>();
  // Stays the body's end unless the data offset is usable. An offset of 40 leaves bytes 28 to 39,
  // six units with the terminator. An offset of exactly 28 is accepted but leaves no text, and is
  // then reported as having no terminator.
  size_t end = body.Size;
  if (dataOffset < kTelemetryHeaderSize) {
    problems.push_back(where + ": data offset " + std::to_string(dataOffset) +
                       " lies inside the 28-byte header; the text is read to the body's end");
  } else if (dataOffset > body.Size) {
    problems.push_back(where + ": data offset " + std::to_string(dataOffset) +
                       " is past the body's " + std::to_string(body.Size) +
                       " bytes; the text is read to the body's end");
  } else {
    end = size_t(dataOffset);
  }
  bool terminated = false;
  t["text"] = TelemetryText(body, end, terminated);
  if (!terminated)
    problems.push_back(where + ": the text has no terminator before byte " + std::to_string(end));
  return t;
}

json DecodeSection(const View &record, size_t index, json &problems) {
  // Descriptors follow the header back to back: section 0 is at 128, section 1 at 200, section 2
  // at 272.
  const size_t base = kHeaderSize + kDescriptorSize * index;
  const std::string where = "section " + std::to_string(index);
  json s = DecodeFields(record, base, kDescriptorFields);
  s["index"] = index;
  s["descriptor_offset"] = base;
  // A cut descriptor is reported but not dropped; the fields that fit are still shown, which is
  // why each use below tests for its key.
  if (!record.Has(base, kDescriptorSize)) {
    problems.push_back(where + ": the record ends at byte " + std::to_string(record.Size) +
                       ", inside its descriptor (bytes " + std::to_string(base) + " to " +
                       std::to_string(base + kDescriptorSize) + ")");
  }
  NameGuid(s, "section_type", SectionTypeName);
  if (s.contains("section_severity"))
    s["section_severity_name"] = SeverityName(s["section_severity"].get<uint64_t>());
  if (s.contains("validation_bits"))
    s["validation_names"] =
        BitNames(kSectionValidation, std::stoull(s["validation_bits"].get<std::string>(), 0, 16));
  if (s.contains("flags"))
    s["flag_names"] = BitNames(kSectionFlags, std::stoull(s["flags"].get<std::string>(), 0, 16));
  // Set before the early returns, so that every section has a "body" key and CperText can test it
  // for null.
  s["body"] = nullptr;
  if (!s.contains("section_offset") || !s.contains("section_length")) return s;

  // Offsets and lengths are 32 bits; their sum is taken in 64 so that it cannot wrap.
  const uint64_t offset = s["section_offset"].get<uint64_t>();
  const uint64_t length = s["section_length"].get<uint64_t>();
  // A body that starts exactly at the record's end passes; nothing is left there, so any length
  // above zero is reported below as running past the end.
  if (offset > record.Size) {
    problems.push_back(where + ": its body at byte " + std::to_string(offset) +
                       " starts past the record's " + std::to_string(record.Size) + " bytes");
    return s;
  }
  // The part of the body that is really there. In a record of 300 bytes, a body of 64 bytes at 272
  // has 300 - 272 = 28 left, so 28 are decoded and the loss is reported.
  uint64_t present = length;
  if (length > record.Size - offset) {
    present = record.Size - offset;
    problems.push_back(where + ": its body of " + std::to_string(length) + " bytes at byte " +
                       std::to_string(offset) + " runs past the record's " +
                       std::to_string(record.Size) + " bytes; " + std::to_string(present) +
                       " decoded");
  }
  const View body{record.Data + offset, size_t(present)};
  json b = {{"offset", offset},
            {"size", present},
            {"bytes", HexBytes(std::vector<uint8_t>(body.Data, body.Data + body.Size))}};
  // Only the listed telemetry types have a known body layout; other bodies are kept as bytes
  // alone.
  if (s.contains("section_type") &&
      NameIn(kTelemetryTypes, s["section_type"].get<std::string>()) != nullptr)
    b["telemetry"] = DecodeTelemetryBody(body, where, problems);
  s["body"] = std::move(b);
  return s;
}

}  // namespace

// Returns the date, or an empty string with the reason in `why`. Byte 3 is not part of the date
// but counts in the test for all zero: if it alone is set, the stamp goes on to the range checks
// and fails as "day 0 out of range".
std::string CperTimestampDate(const uint8_t bytes[8], std::string &why) {
  const unsigned second = bytes[0], minute = bytes[1], hour = bytes[2], day = bytes[4],
                 month = bytes[5], yearInCentury = bytes[6], century = bytes[7];
  // Cleared first, because a text in it after the range checks is what marks the stamp as bad.
  why.clear();
  bool zero = true;
  for (int i = 0; i < 8; ++i) zero &= bytes[i] == 0;
  if (zero) {
    why = "all zero: no time was taken";
    return "";
  }
  // The chain stops at the first value out of range, so a stamp with several bad bytes names only
  // one.
  if (second > 59)
    why = "seconds " + std::to_string(second);
  else if (minute > 59)
    why = "minutes " + std::to_string(minute);
  else if (hour > 23)
    why = "hours " + std::to_string(hour);
  else if (day < 1 || day > 31)
    why = "day " + std::to_string(day);
  else if (month < 1 || month > 12)
    why = "month " + std::to_string(month);
  else if (yearInCentury > 99)
    why = "year " + std::to_string(yearInCentury);
  else if (century < 1 || century > 100)
    why = "century " + std::to_string(century);
  if (!why.empty()) {
    why += " out of range";
    return "";
  }
  char text[32];
  // Centuries count from 1: century 21 and year 5 give (21 - 1) * 100 + 5 = 2005. The highest
  // accepted pair, 100 and 99, gives 9999, so the year always fits its four digits.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
                (century - 1) * 100 + yearInCentury, month, day, hour, minute, second);
  return text;
}

// The result always has "size", "header", "sections" and "problems", however short the input is;
// CperText reads these four without testing for them.
json DecodeCper(const uint8_t *data, size_t size) {
  json record = {{"size", size}, {"header", nullptr}, {"sections", json::array()}};
  json problems = json::array();
  const View all{data, size};
  if (size < kHeaderSize)
    problems.push_back("the record ends at byte " + std::to_string(size) +
                       ", inside its 128-byte header");
  // Not even the signature fits, so the header stays null. From 4 to 127 bytes the header is
  // decoded as far as it goes.
  if (size < 4) {
    record["problems"] = problems;
    return record;
  }
  json header = DecodeFields(all, 0, kHeaderFields);
  // A wrong signature is only noted; the other fields are decoded all the same.
  if (header["signature_start"] != "CPER") problems.push_back("Signature Start is not \"CPER\"");
  if (header.contains("signature_end") && header["signature_end"] != "0xFFFFFFFF")
    problems.push_back("Signature End is " + header["signature_end"].get<std::string>() +
                       ", not 0xFFFFFFFF");
  if (header.contains("error_severity"))
    header["error_severity_name"] = SeverityName(header["error_severity"].get<uint64_t>());
  if (header.contains("validation_bits"))
    header["validation_names"] = BitNames(
        kHeaderValidation, std::stoull(header["validation_bits"].get<std::string>(), 0, 16));
  if (header.contains("flags"))
    header["flag_names"] =
        BitNames(kHeaderFlags, std::stoull(header["flags"].get<std::string>(), 0, 16));
  NameGuid(header, "notification_type", NotificationName);

  // Sections are read inside the Record Length when it is a sound one, else inside the bytes
  // there are.
  size_t limit = size;
  // With 400 bytes given, a Record Length of 300 sets the limit to 300 and reports 100 bytes after
  // it. A length of 500 or of 64 is reported and the limit stays at 400.
  if (header.contains("record_length")) {
    const uint64_t length = header["record_length"].get<uint64_t>();
    if (length > size) {
      problems.push_back("Record Length " + std::to_string(length) + " is more than the " +
                         std::to_string(size) + " bytes there are; decoded up to byte " +
                         std::to_string(size));
    } else if (length < kHeaderSize) {
      problems.push_back("Record Length " + std::to_string(length) +
                         " is shorter than the 128-byte header");
    } else {
      if (length < size)
        problems.push_back(std::to_string(size - length) + " bytes follow the Record Length of " +
                           std::to_string(length));
      limit = size_t(length);
    }
  }
  // Moved, so from here on the header is read through the record.
  record["header"] = std::move(header);

  const View inside{data, limit};
  const uint64_t count = record["header"].contains("section_count")
                             ? record["header"]["section_count"].get<uint64_t>()
                             : 0;
  uint64_t decoded = 0;
  // A section is decoded when its descriptor at least starts inside the limit, whatever the count
  // claims. With a limit of 300, the starts 128, 200 and 272 pass and 344 does not, so at most
  // three are decoded, the third one cut short. A record without a full header gets none.
  for (; decoded < count && kHeaderSize + kDescriptorSize * decoded < limit; ++decoded)
    record["sections"].push_back(DecodeSection(inside, size_t(decoded), problems));
  if (decoded < count)
    problems.push_back("Section Count " + std::to_string(count) + ", but the record's " +
                       std::to_string(limit) + " bytes hold " + std::to_string(decoded) +
                       " descriptor(s)");
  record["problems"] = std::move(problems);
  return record;
}

namespace {

// "key value" for each key the object has, joined with ", "; absent (damaged) fields are left
// out.
std::string Fields(const json &o,
                   std::initializer_list<std::pair<const char *, const char *>> keys) {
  // An error_severity of 1 comes out as "severity 1 (fatal)": the label, the value, then the name
  // stored beside it.
  std::string line;
  for (const auto &[key, label] : keys) {
    if (!o.contains(key) || o[key].is_null()) continue;
    if (!line.empty()) line += ", ";
    line += std::string(label) + " " + S(o[key]);
    const std::string name = std::string(key) + "_name";
    if (o.contains(name)) line += " (" + S(o[name]) + ")";
    // The keys are C strings, so they are turned into std::string to compare their characters and
    // not their addresses. The names are used only for the two keys that have them.
    const std::string bits = key == std::string("flags") ? "flag_names" : "validation_names";
    if ((key == std::string("flags") || key == std::string("validation_bits")) &&
        o.contains(bits) && !o[bits].empty()) {
      std::string names;
      for (const auto &n : o[bits]) names += (names.empty() ? "" : ", ") + S(n);
      line += " (" + names + ")";
    }
  }
  return line;
}

// Nothing is written for an empty text, so a group whose fields are all missing leaves no blank
// line.
void Line(std::ostream &out, const std::string &indent, const std::string &text) {
  if (!text.empty()) out << indent << text << "\n";
}

}  // namespace

// The record is const, and reading a missing key of a const JSON object is an error, not a null.
// Only keys that DecodeCper always sets may be read directly; the others need contains first.
void CperText(std::ostream &out, const json &record, const std::string &indent) {
  out << indent << "CPER record, " << record["size"].get<size_t>() << " bytes";
  if (record["problems"].empty()) {
    out << "\n";
  } else {
    out << " (damaged: decoded as far as it goes)\n";
  }
  const std::string in = indent + "  ";
  if (!record["header"].is_null()) {
    const json &h = record["header"];
    Line(out, in,
         Fields(h, {{"signature_start", "signature"},
                    {"revision", "revision"},
                    {"signature_end", "signature end"},
                    {"section_count", "sections"},
                    {"error_severity", "severity"},
                    {"validation_bits", "validation bits"},
                    {"record_length", "record length"}}));
    if (h.contains("timestamp")) {
      const json &t = h["timestamp"];
      out << in << "timestamp " << S(t["bytes"]) << ": "
          << (t["date"].is_null() ? "not a date (" + S(t["why"]) + ")" : S(t["date"]))
          << (t["precise"].get<bool>() ? ", precise" : ", not precise") << "\n";
    }
    Line(out, in,
         Fields(h, {{"platform_id", "platform ID"},
                    {"partition_id", "partition ID"},
                    {"creator_id", "creator ID"}}));
    Line(out, in, Fields(h, {{"notification_type", "notification type"}}));
    Line(out, in,
         Fields(h, {{"record_id", "record ID"},
                    {"flags", "flags"},
                    {"persistence_information", "persistence information"}}));
  }
  for (const json &s : record["sections"]) {
    out << in << "section " << s["index"].get<size_t>() << " (descriptor at byte "
        << s["descriptor_offset"].get<size_t>() << "): "
        << Fields(s, {{"section_offset", "offset"},
                      {"section_length", "length"},
                      {"revision", "revision"},
                      {"validation_bits", "validation bits"},
                      {"flags", "flags"},
                      {"section_severity", "severity"}})
        << "\n";
    const std::string in2 = in + "  ";
    Line(out, in2, Fields(s, {{"section_type", "type"}}));
    Line(out, in2, Fields(s, {{"fru_id", "FRU ID"}}));
    if (s.contains("fru_text")) out << in2 << "FRU text \"" << S(s["fru_text"]) << "\"\n";
    // Null when the descriptor lacks the offset or length, or when the offset is past the record.
    if (s["body"].is_null()) continue;
    const json &b = s["body"];
    out << in2 << "body, " << b["size"].get<uint64_t>() << " bytes at byte "
        << b["offset"].get<uint64_t>() << ":\n";
    // The JSON holds the body as hex text, so it is turned back into bytes for the dump.
    std::vector<uint8_t> bytes;
    size_t bad = 0;
    ParseHexBytes(S(b["bytes"]), bytes, bad);
    std::string dump = HexDump(bytes.data(), bytes.size());
    // Indents the dump line by line. It relies on a newline at the end of the last line: without
    // one, find gives npos, and npos + 1 is 0, which would start the dump over.
    for (size_t at = 0; at < dump.size();) {
      const size_t end = dump.find('\n', at);
      out << in2 << "  " << dump.substr(at, end - at) << "\n";
      at = end + 1;
    }
    if (b.contains("telemetry")) {
      const json &t = b["telemetry"];
      // Health has to stay the last key here, because "(healthy)" or "(not healthy)" is added
      // straight after its number.
      Line(out, in2,
           "telemetry device: " +
               Fields(
                   t,
                   {{"length", "record length"}, {"revision", "revision"}, {"health", "health"}}) +
               (t.contains("health_ok")
                    ? (t["health_ok"].get<bool>() ? " (healthy)" : " (not healthy)")
                    : ""));
      Line(out, in2 + "  ", Fields(t, {{"type", "type"}, {"data_offset", "data offset"}}));
      if (t.contains("text")) out << in2 << "  text \"" << S(t["text"]) << "\"\n";
    }
  }
  for (const json &p : record["problems"]) out << in << "damage: " << S(p) << "\n";
}

}  // namespace sim::report
