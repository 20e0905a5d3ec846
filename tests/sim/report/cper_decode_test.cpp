// The report's CPER decoder: a sound record decoded field by field, damaged ones decoded as
// far as their bytes go with the damage named, and nothing read outside the bytes given
// (each record is decoded from a block of exactly its size, which the address sanitizer
// guards).
#include "sim/report/cper_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Stores the low `width` bytes of `v` at offset `at`, lowest byte first, so 0x0101FF in a width of
// 2 becomes FF 01. There is no bounds check: `at + width` must lie within `b`, and `width` may be
// at most 8, the bytes of `v`.
void Put(Bytes &b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A GUID's stored bytes from its text.
void PutGuid(Bytes &b, size_t at, const char *text) {
  // `%2x` writes a whole unsigned int, so the last eight bytes are read into unsigned values and
  // narrowed afterwards. The text must be a complete GUID, since a field that does not match would
  // stay unset.
  unsigned d1, d2, d3, d4[8];
  std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &d4[0], &d4[1], &d4[2],
              &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]);
  // The first three fields are stored lowest byte first and the last eight bytes in text order:
  // 93A41C2F becomes 2F 1C A4 93, while AC1F stays AC 1F.
  Put(b, at, d1, 4);
  Put(b, at + 4, d2, 2);
  Put(b, at + 6, d3, 2);
  for (int i = 0; i < 8; ++i) b[at + 8 + i] = uint8_t(d4[i]);
}

// These texts are both written into the record and compared with what the decoder prints, so they
// must keep its form: upper-case digits with dashes.
constexpr char kBoardHealth[] = "93A41C2F-A09F-E7C2-AC1F-F2488F03EEC3";
constexpr char kSmbiosUuid[] = "4C4C4544-0042-3510-8052-B4C04F4B4D32";

// A record as the platform's telemetry writes one: header, one section descriptor, a body of
// the 28-byte telemetry header and the UCS-2 text "PciRoot(0x0)" with its terminator.
Bytes TelemetryRecord() {
  // The text has 12 characters, so the body is 28 + 13 * 2 = 54 bytes and the record 254, numbers
  // that the damaged cases below spell out in their expected problems. The vector starts as zeros,
  // so every field not set here, and the text's terminator, reads as zero.
  const std::u16string text = u"PciRoot(0x0)";
  const size_t dataOffset = 28 + (text.size() + 1) * 2;
  Bytes r(200 + dataOffset);
  std::memcpy(r.data(), "CPER", 4);
  Put(r, 4, 0x0101, 2);
  Put(r, 6, 0xFFFFFFFF, 4);
  Put(r, 10, 1, 2);
  Put(r, 12, 3, 4);
  // Only bit 0 is set, which declares the platform ID alone as valid. The partition ID at byte 48
  // is left zero to match.
  Put(r, 16, 1, 4);
  Put(r, 20, r.size(), 4);
  // Seconds, minutes, hours, the precise flag, day, month, year and century, as plain binary: 0x0E
  // is 14 hours, 0x18 is year 24, and century 0x15 is the 21st, giving (21 - 1) * 100 + 24 = 2024.
  const uint8_t stamp[8] = {0x09, 0x07, 0x0E, 0x00, 0x05, 0x03, 0x18, 0x15};
  std::memcpy(r.data() + 24, stamp, 8);
  PutGuid(r, 32, kSmbiosUuid);
  PutGuid(r, 64, kSmbiosUuid);
  PutGuid(r, 80, "3D61A466-AB40-409A-A698-F362D464B38F");
  Put(r, 96, 2, 8);
  // The single descriptor takes bytes 128 to 199, so the body starts at 200. Section offsets count
  // from the start of the record.
  Put(r, 128, 200, 4);
  Put(r, 132, dataOffset, 4);
  Put(r, 136, 0x0100, 2);
  Put(r, 140, 1, 4);
  PutGuid(r, 144, kBoardHealth);
  Put(r, 176, 3, 4);
  // 0x77 is 119, not the body's 54 bytes, and the sound-record test still expects no problem: the
  // decoder shows this length but does not hold it against the body.
  Put(r, 200, 0x77, 2);  // the telemetry record's own length
  r[202] = 1;
  r[207] = 0;  // not healthy
  PutGuid(r, 208, kBoardHealth);
  // This offset counts from the start of the body, not of the record. At 54 it points just past
  // the terminator, so the text lies between byte 28 and this offset.
  Put(r, 224, dataOffset, 4);
  for (size_t i = 0; i < text.size(); ++i) Put(r, 228 + 2 * i, text[i], 2);
  return r;
}

// Declared ahead because the empty-body test uses it before its definition.
Bytes Cut(Bytes r, size_t size);

// Decodes from a block of exactly the record's bytes.
json Decode(const Bytes &bytes) {
  // A vector that was cut down can keep its larger capacity, and a read past its end could then go
  // unnoticed, hence the copy into a block of its own. An empty record still gets one byte, and
  // the copy is skipped because the data pointer of an empty vector may be null.
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return sim::report::DecodeCper(block.get(), bytes.size());
}

// The text is made from the decoded JSON, not from the bytes, so it can show only what Decode
// found.
std::string Text(const json &record) {
  std::ostringstream out;
  sim::report::CperText(out, record, "");
  return out.str();
}

TEST(CperDecode, ASoundTelemetryRecordFieldByField) {
  const Bytes r = TelemetryRecord();
  const json d = Decode(r);
  EXPECT_EQ(d["problems"], json::array()) << d["problems"].dump();
  const json &h = d["header"];
  EXPECT_EQ(h["signature_start"], "CPER");
  EXPECT_EQ(h["revision"], "0x0101");
  EXPECT_EQ(h["signature_end"], "0xFFFFFFFF");
  EXPECT_EQ(h["section_count"], 1);
  EXPECT_EQ(h["error_severity"], 3);
  EXPECT_EQ(h["error_severity_name"], "informational");
  EXPECT_EQ(h["validation_bits"], "0x00000001");
  EXPECT_EQ(h["validation_names"], json::array({"platform ID"}));
  EXPECT_EQ(h["record_length"], r.size());
  EXPECT_EQ(h["timestamp"]["bytes"], "09070E0005031815");
  EXPECT_EQ(h["timestamp"]["date"], "2024-03-05 14:07:09");
  EXPECT_EQ(h["timestamp"]["precise"], false);
  EXPECT_EQ(h["platform_id"], kSmbiosUuid);
  EXPECT_EQ(h["creator_id"], kSmbiosUuid);
  EXPECT_EQ(h["partition_id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(h["notification_type"], "3D61A466-AB40-409A-A698-F362D464B38F");
  EXPECT_EQ(h["notification_type_name"], "boot error record");
  EXPECT_EQ(h["record_id"], "0x0000000000000002");
  EXPECT_EQ(h["flags"], "0x00000000");

  ASSERT_EQ(d["sections"].size(), 1u);
  const json &s = d["sections"][0];
  EXPECT_EQ(s["section_offset"], 200);
  EXPECT_EQ(s["section_length"], r.size() - 200);
  EXPECT_EQ(s["revision"], "0x0100");
  EXPECT_EQ(s["flags"], "0x00000001");
  EXPECT_EQ(s["flag_names"], json::array({"primary"}));
  EXPECT_EQ(s["section_type"], kBoardHealth);
  EXPECT_EQ(s["section_type_name"], "telemetry: board health");
  EXPECT_EQ(s["section_severity"], 3);
  EXPECT_EQ(s["fru_text"], "");
  const json &t = s["body"]["telemetry"];
  EXPECT_EQ(s["body"]["size"], r.size() - 200);
  // Eight digits are the first four bytes of the body: 77 00 is the length, 01 the revision, and
  // 00 the byte after it.
  EXPECT_EQ(s["body"]["bytes"].get<std::string>().substr(0, 8), "77000100");
  EXPECT_EQ(t["length"], 0x77);
  EXPECT_EQ(t["revision"], 1);
  // Zero means not healthy, so the number and the flag read the opposite way to a status code
  // where zero is success.
  EXPECT_EQ(t["health"], 0);
  EXPECT_EQ(t["health_ok"], false);
  EXPECT_EQ(t["type"], kBoardHealth);
  EXPECT_EQ(t["data_offset"], r.size() - 200);
  EXPECT_EQ(t["text"], "PciRoot(0x0)");

  const std::string text = Text(d);
  for (const char *line :
       {"CPER record, 254 bytes\n", "timestamp 09070E0005031815: 2024-03-05 14:07:09, not precise",
        "notification type 3D61A466-AB40-409A-A698-F362D464B38F (boot error record)",
        "flags 0x00000001 (primary)", "text \"PciRoot(0x0)\"", "(not healthy)"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Searching for "damage" also catches "damaged", so neither the summary wording nor a single
  // problem line may appear for a sound record.
  EXPECT_EQ(text.find("damage"), std::string::npos) << text;
}

// A section of no bytes may end the record.
TEST(CperDecode, AnEmptyBodyAtTheEndIsSound) {
  // The body offset of 200 now equals the record's size, which is allowed only with a length of
  // zero. Record Length must be lowered too, or 254 would be reported as more than the bytes
  // given. The type is changed because an empty telemetry body would be too short for its 28-byte
  // header.
  Bytes r = Cut(TelemetryRecord(), 200);
  Put(r, 20, 200, 4);
  Put(r, 132, 0, 4);
  PutGuid(r, 144, "A5BC1114-6F64-4EDE-B863-3E83ED7C83B1");
  const json d = Decode(r);
  EXPECT_EQ(d["problems"], json::array()) << d["problems"].dump();
  EXPECT_EQ(d["sections"][0]["body"]["size"], 0);
  Put(r, 132, 1, 4);  // one byte it does not have
  EXPECT_EQ(Decode(r)["problems"],
            json::array({"section 0: its body of 1 bytes at byte 200 runs past the record's 200 "
                         "bytes; 0 decoded"}));
}

// A section of a type that is not telemetry's is shown as bytes only.
TEST(CperDecode, OtherSectionTypesAreBytes) {
  Bytes r = TelemetryRecord();
  // Only the type in the descriptor changes; the body still holds the telemetry GUID at byte 208.
  // The descriptor alone must decide how the body is decoded.
  PutGuid(r, 144, "A5BC1114-6F64-4EDE-B863-3E83ED7C83B1");
  const json d = Decode(r);
  const json &s = d["sections"][0];
  EXPECT_EQ(s["section_type_name"], "platform memory");
  EXPECT_FALSE(s["body"].contains("telemetry"));
  EXPECT_EQ(s["body"]["size"], r.size() - 200);
  EXPECT_EQ(d["problems"], json::array());
}

// Timestamps as the platform writes them: plain numbers, byte 7 the ordinal century.
TEST(CperDecode, TimestampDates) {
  // Each row with a bad range has one wrong field, so the reason is unambiguous. The all-zero row
  // also has day 0 and month 0, so that check has to come before the range checks. In the third
  // row the precise flag is 1 and leaves the date as it is.
  const struct {
    uint8_t Bytes[8];
    const char *Date;  // empty: not a date
    const char *Why;
  } cases[] = {
      {{0x09, 0x07, 0x0E, 0x00, 0x05, 0x03, 0x18, 0x15}, "2024-03-05 14:07:09", ""},
      {{0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x16}, "2100-01-01 00:00:00", ""},
      {{0x3B, 0x3B, 0x17, 0x01, 0x1F, 0x0C, 0x63, 0x15}, "2099-12-31 23:59:59", ""},
      {{0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x15}, "2000-01-01 00:00:00", ""},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "", "all zero: no time was taken"},
      {{0, 0, 0, 0, 0, 1, 0, 0x15}, "", "day 0 out of range"},
      {{0x3C, 0, 0, 0, 1, 1, 0, 0x15}, "", "seconds 60 out of range"},
      {{0, 0, 0, 0, 1, 13, 0, 0x15}, "", "month 13 out of range"},
      {{0, 0, 0, 0, 1, 1, 100, 0x15}, "", "year 100 out of range"},
      {{0, 0, 0, 0, 1, 1, 0, 0}, "", "century 0 out of range"},
  };
  for (const auto &c : cases) {
    // Fresh for each row, so a valid date must leave it empty and no reason can carry over from
    // the row before.
    std::string why;
    EXPECT_EQ(sim::report::CperTimestampDate(c.Bytes, why), c.Date) << c.Date << c.Why;
    EXPECT_EQ(why, c.Why);
  }
}

// One damaged record and what must still come out of it. A section whose descriptor or body is cut
// short counts as decoded, so `Sections` can be 1 although little of it was readable.
struct DamagedCase {
  const char *Label;
  Bytes Record;
  std::vector<std::string> Problems;  // each a part of one problem's text, in order
  size_t Sections;                    // section objects decoded
};

Bytes Cut(Bytes r, size_t size) {
  r.resize(size);
  return r;
}
// Builds a fresh sound record and lets `change` edit it in place, so each case differs from the
// sound one only by the edit shown.
template <typename F>
Bytes With(F change) {
  Bytes r = TelemetryRecord();
  change(r);
  return r;
}

TEST(CperDecode, DamagedRecordsAreDecodedAsFarAsTheyGo) {
  // The limit for reading is the smaller of the bytes given and Record Length: a length of 210
  // leaves 10 body bytes. A length of 100, below the header, is reported but not used, so the
  // section still decodes in full. In the lying count, section 1 starts at 128 + 72 = 200, and its
  // offset is the body's bytes 77 00 01 00, or 65655.
  const DamagedCase cases[] = {
      {"empty", {}, {"ends at byte 0, inside its 128-byte header"}, 0},
      {"signature only", Cut(TelemetryRecord(), 4), {"ends at byte 4, inside"}, 0},
      {"header cut in the timestamp",
       Cut(TelemetryRecord(), 30),
       {"ends at byte 30", "Record Length 254 is more than the 30 bytes",
        "Section Count 1, but the record's 30 bytes hold 0 descriptor(s)"},
       0},
      {"header only, one section counted",
       Cut(TelemetryRecord(), 128),
       {"Record Length 254 is more than the 128 bytes", "Section Count 1, but the record's 128"},
       0},
      {"descriptor cut",
       Cut(TelemetryRecord(), 150),
       {"Record Length 254 is more than the 150",
        "section 0: the record ends at byte 150, inside its descriptor",
        "section 0: its body at byte 200 starts past the record's 150 bytes"},
       1},
      {"body cut",
       Cut(TelemetryRecord(), 220),
       {"Record Length 254 is more than the 220",
        "section 0: its body of 54 bytes at byte 200 runs "
        "past the record's 220 bytes; 20 decoded",
        "section 0: the telemetry body ends at byte 20, inside its 28-byte header"},
       1},
      {"text cut before its terminator",
       Cut(TelemetryRecord(), 240),
       {"Record Length 254", "its body of 54 bytes", "data offset 54 is past the body's 40 bytes",
        "the text has no terminator before byte 40"},
       1},
      {"wrong signatures",
       With([](Bytes &r) {
         // Wrong signatures are reported but do not stop the decoding, so the section is still
         // expected.
         r[0] = 'X';
         Put(r, 6, 0, 4);
       }),
       {"Signature Start is not \"CPER\"", "Signature End is 0x00000000"},
       1},
      {"record length below the header",
       With([](Bytes &r) { Put(r, 20, 100, 4); }),
       {"Record Length 100 is shorter than the 128-byte header"},
       1},
      {"record length short of the bytes",
       With([](Bytes &r) { Put(r, 20, 210, 4); }),
       {"44 bytes follow the Record Length of 210",
        "section 0: its body of 54 bytes at byte 200 "
        "runs past the record's 210 bytes; 10 decoded",
        "the telemetry body ends at byte 10"},
       1},
      {"section count that lies",
       With([](Bytes &r) { Put(r, 10, 0xFFFF, 2); }),
       // The second descriptor starts inside the body: its fields are the body's bytes.
       {"section 1: the record ends at byte 254, inside its descriptor",
        "section 1: its body at byte 65655 starts past the record's 254 bytes",
        "Section Count 65535, but the record's 254 bytes hold 2 descriptor(s)"},
       2},
      {"section offset past the end",
       With([](Bytes &r) { Put(r, 128, 0xFFFFFFF0, 4); }),
       {"section 0: its body at byte 4294967280 starts past the record's 254 bytes"},
       1},
      // 32-bit offset and length whose sum wraps in 32 bits: no wrap, no read past the end.
      {"offset and length that wrap",
       With([](Bytes &r) {
         // 250 + 0xFFFFFF10 is 0x10000000A, which is 10 in 32 bits and would pass a check against
         // 254. Only the 4 bytes from 250 to 253 may be read.
         Put(r, 128, 250, 4);
         Put(r, 132, 0xFFFFFF10, 4);
       }),
       {"section 0: its body of 4294967056 bytes at byte 250 runs past the record's 254 bytes; 4 "
        "decoded",
        "telemetry body ends at byte 4"},
       1},
      {"data offset inside the telemetry header",
       With([](Bytes &r) { Put(r, 224, 4, 4); }),
       {"data offset 4 lies inside the 28-byte header"},
       1},
      {"data offset past the body",
       With([](Bytes &r) {
         Put(r, 224, 0x10000, 4);
         Put(r, 252, 0x41, 2);  // the terminator overwritten: the text runs to the body's end
       }),
       {"data offset 65536 is past the body's 54 bytes",
        "the text has no terminator before byte 54"},
       1},
  };
  for (const DamagedCase &c : cases) {
    SCOPED_TRACE(c.Label);
    const json d = Decode(c.Record);
    // The count must match exactly, so an extra problem fails as well as a missing one. ASSERT
    // stops the test here, which keeps the indexing below within both lists.
    ASSERT_EQ(d["problems"].size(), c.Problems.size()) << d["problems"].dump(1);
    for (size_t i = 0; i < c.Problems.size(); ++i)
      EXPECT_NE(d["problems"][i].get<std::string>().find(c.Problems[i]), std::string::npos)
          << d["problems"][i];
    EXPECT_EQ(d["sections"].size(), c.Sections);
    // `size` is the number of bytes given, whatever the record claims in Record Length.
    EXPECT_EQ(d["size"], c.Record.size());
    const std::string text = Text(d);
    EXPECT_NE(text.find("damaged: decoded as far as it goes"), std::string::npos) << text;
    EXPECT_NE(text.find("damage: " + d["problems"][0].get<std::string>()), std::string::npos);
  }
}

// What a damaged record still shows: the fields whose bytes are there.
TEST(CperDecode, APartialHeaderKeepsTheFieldsItHas) {
  // Byte 40 falls inside the platform ID, while Record Length at byte 20 and the timestamp at 24
  // to 31 are whole. The length therefore still reads 254, the value before the cut.
  const json d = Decode(Cut(TelemetryRecord(), 40));
  const json &h = d["header"];
  EXPECT_EQ(h["signature_start"], "CPER");
  EXPECT_EQ(h["record_length"], 254);
  EXPECT_EQ(h["timestamp"]["date"], "2024-03-05 14:07:09");
  // A field that is cut is left out, not shown in part or as null. `contains` is needed because
  // indexing a const json object with a missing key is undefined.
  EXPECT_FALSE(h.contains("platform_id"));  // bytes 32 to 47: cut at 40
  EXPECT_FALSE(h.contains("notification_type"));
  EXPECT_TRUE(d["sections"].empty());
}

}  // namespace
