/*
 * Hashes measurements into PCR banks, writes event records in the TCG binary layouts, and handles
 * the scenario and report sides of a TPM section. Measure digests the data and extends the banks;
 * its caller then completes the event and appends it with the record writer for its log format.
 * Record sizes can be computed before a record exists, so the size functions and the writers must
 * agree byte for byte. Reporting has two stages: the text functions read only the JSON that the
 * JSON functions build, so a key renamed in one must be renamed in the other.
 */
#include "sim/protocols/tpm_event_log.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/scenario_names.h"

namespace sim::tpm {

namespace {

// A failed hash, or a digest whose length is not N, ends the process, so callers have no error to
// handle.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD *md, const uint8_t *data, size_t size) {
  std::array<uint8_t, N> out{};
  unsigned length = 0;
  // An empty vector's data() may be null, so empty input is hashed from this byte with size 0,
  // which gives the digest of the empty message.
  static const uint8_t kNothing = 0;
  if (EVP_Digest(size == 0 ? &kNothing : data, size, out.data(), &length, md, nullptr) != 1 ||
      length != N) {
    std::fprintf(stderr, "platinit simulator: OpenSSL could not compute a digest\n");
    std::abort();
  }
  return out;
}

// The old value comes first and the new digest second; swapping them would give PCR values that no
// real TPM produces. SHA-1 hashes 40 bytes here, SHA-256 64.
template <size_t N>
void Extend(std::array<uint8_t, N> &pcr, const std::array<uint8_t, N> &digest,
            std::array<uint8_t, N> (*hash)(const uint8_t *, size_t)) {
  uint8_t both[2 * N];
  std::memcpy(both, pcr.data(), N);
  std::memcpy(both + N, digest.data(), N);
  pcr = hash(both, sizeof both);
}

struct TypeName {
  uint32_t Type;
  const char *Name;
};
// Serves both lookups, which return the first match, so a repeated number or name would hide the
// later row. A type without a row is reported by number and must be given by number in a scenario.
constexpr TypeName kTypeNames[] = {
    {0x00000000, "EV_PREBOOT_CERT"},
    {0x00000001, "EV_POST_CODE"},
    {0x00000003, "EV_NO_ACTION"},
    {0x00000004, "EV_SEPARATOR"},
    {0x00000005, "EV_ACTION"},
    {0x00000006, "EV_EVENT_TAG"},
    {0x00000007, "EV_S_CRTM_CONTENTS"},
    {0x00000008, "EV_S_CRTM_VERSION"},
    {0x00000009, "EV_CPU_MICROCODE"},
    {0x0000000A, "EV_PLATFORM_CONFIG_FLAGS"},
    {0x0000000B, "EV_TABLE_OF_DEVICES"},
    {0x0000000C, "EV_COMPACT_HASH"},
    {0x0000000D, "EV_IPL"},
    {0x0000000E, "EV_IPL_PARTITION_DATA"},
    {0x0000000F, "EV_NONHOST_CODE"},
    {0x00000010, "EV_NONHOST_CONFIG"},
    {0x00000011, "EV_NONHOST_INFO"},
    {0x00000012, "EV_OMIT_BOOT_DEVICE_EVENTS"},
    {0x80000001, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
    {0x80000002, "EV_EFI_VARIABLE_BOOT"},
    {0x80000003, "EV_EFI_BOOT_SERVICES_APPLICATION"},
    {0x80000004, "EV_EFI_BOOT_SERVICES_DRIVER"},
    {0x80000005, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
    {0x80000006, "EV_EFI_GPT_EVENT"},
    {0x80000007, "EV_EFI_ACTION"},
    {0x80000008, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
    {0x80000009, "EV_EFI_HANDOFF_TABLES"},
    {0x80000010, "EV_EFI_HCRTM_EVENT"},
    {0x800000E0, "EV_EFI_VARIABLE_AUTHORITY"},
};

// Writes the low byte first whatever the host's byte order: 2 becomes 02 00 00 00.
void Put32(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
void Put16(std::vector<uint8_t> &out, uint16_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}
template <size_t N>
void PutBytes(std::vector<uint8_t> &out, const std::array<uint8_t, N> &bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// TPM_ALG_ID values of the two banks.
constexpr uint16_t kAlgSha1 = 0x0004;
constexpr uint16_t kAlgSha256 = 0x000B;

}  // namespace

Sha1Digest Sha1(const uint8_t *data, size_t size) {
  return Digest<20>(EVP_sha1(), data, size);
}

Sha256Digest Sha256(const uint8_t *data, size_t size) {
  return Digest<32>(EVP_sha256(), data, size);
}

std::string EventTypeName(uint32_t type) {
  for (const TypeName &t : kTypeNames)
    if (t.Type == type) return t.Name;
  return {};
}

// An unknown name gives nullopt, not 0, because 0 is itself a type in the table.
std::optional<uint32_t> EventTypeByName(const std::string &name) {
  for (const TypeName &t : kTypeNames)
    if (name == t.Name) return t.Type;
  return std::nullopt;
}

// The index is not checked here: pcr must be below kPcrCount, so callers validate it first.
void PcrBanks::ExtendSha1(unsigned pcr, const Sha1Digest &digest) {
  // The tpm:: prefix is needed because inside PcrBanks the plain name Sha1 means the member array,
  // not the hash function.
  Extend(Sha1[pcr], digest, tpm::Sha1);
  Extended[pcr] = true;
}

void PcrBanks::ExtendSha256(unsigned pcr, const Sha256Digest &digest) {
  Extend(Sha256[pcr], digest, tpm::Sha256);
  // Both banks share this flag, so it tells that a PCR was extended but not in which bank.
  Extended[pcr] = true;
}

// Data stays empty in the result because the bytes hashed and the bytes logged may differ. Without
// withSha256 the SHA-256 bank is left alone and Sha256Value stays unset, which later keeps that
// digest out of the JSON.
LogEvent Measure(PcrBanks &banks, uint32_t pcr, uint32_t type, const uint8_t *data, size_t size,
                 bool withSha256) {
  LogEvent e;
  e.Pcr = pcr;
  e.Type = type;
  e.Sha1Value = Sha1(data, size);
  banks.ExtendSha1(pcr, e.Sha1Value);
  if (withSha256) {
    e.Sha256Value = Sha256(data, size);
    banks.ExtendSha256(pcr, *e.Sha256Value);
  }
  return e;
}

// TCG_EfiSpecIDEventStruct: signature, platform class 0 (client), specification 2.0 errata 0,
// UINTN of 8 bytes (2), the two algorithms with their digest sizes, no vendor information.
std::vector<uint8_t> SpecIdEventData() {
  // The 15 characters and their terminating zero fill the 16 bytes exactly. SpecIdJson relies on
  // that zero to find the end of the signature.
  static const char kSignature[16] = "Spec ID Event03";
  std::vector<uint8_t> data(kSignature, kSignature + sizeof kSignature);
  Put32(data, 0);
  // These land at offsets 20 to 23, after the 16-byte signature and the 4-byte class; SpecIdJson
  // reads the version and UINTN size back from there.
  data.insert(data.end(), {0, 2, 0, 2});  // minor, major, errata, uintnSize
  // The algorithm count must match the number of identifier and size pairs that follow.
  Put32(data, 2);
  Put16(data, kAlgSha1);
  Put16(data, 20);
  Put16(data, kAlgSha256);
  Put16(data, 32);
  data.push_back(0);  // vendorInfoSize
  return data;
}

// Uses the SHA-1 layout because a reader must be able to parse this record before it knows the
// log's algorithms. PCR and digest keep their zero defaults, and nothing is extended. With 37
// bytes of event data the record is 69 bytes long.
std::vector<uint8_t> SpecIdRecord() {
  LogEvent spec;
  spec.Type = kEvNoAction;
  spec.Data = SpecIdEventData();
  std::vector<uint8_t> record;
  AppendEvent1Record(record, spec);
  return record;
}

// The fixed part is 72 bytes, each digest counted with its 2-byte algorithm identifier, so 10
// bytes of data make an 82-byte record. Change this together with AppendEvent2Record.
size_t Event2RecordSize(size_t dataSize) {
  return 4 + 4 + 4 + (2 + 20) + (2 + 32) + 4 + dataSize;
}

// TCG_PCR_EVENT2: PCR index, event type, TPML_DIGEST_VALUES (count, then each algorithm and
// its digest), event size, event data.
void AppendEvent2Record(std::vector<uint8_t> &log, const LogEvent &event) {
  Put32(log, event.Pcr);
  Put32(log, event.Type);
  Put32(log, 2);
  Put16(log, kAlgSha1);
  PutBytes(log, event.Sha1Value);
  Put16(log, kAlgSha256);
  // An event without a SHA-256 digest gets 32 zero bytes, so the record still has the length
  // Event2RecordSize gives.
  PutBytes(log, event.Sha256Value.value_or(Sha256Digest{}));
  Put32(log, uint32_t(event.Data.size()));
  log.insert(log.end(), event.Data.begin(), event.Data.end());
}

// The fixed part is 32 bytes, so 10 bytes of data make a 42-byte record. Change this together with
// AppendEvent1Record.
size_t Event1RecordSize(size_t dataSize) {
  return 4 + 4 + 20 + 4 + dataSize;
}

// TCG_PCR_EVENT: PCR index, event type, SHA-1 digest, event size, event data.
void AppendEvent1Record(std::vector<uint8_t> &log, const LogEvent &event) {
  Put32(log, event.Pcr);
  Put32(log, event.Type);
  PutBytes(log, event.Sha1Value);
  Put32(log, uint32_t(event.Data.size()));
  log.insert(log.end(), event.Data.begin(), event.Data.end());
}

namespace {

FirmwareEvent ParseEvent(const Field &f) {
  f.OnlyKeys({"pcr", "type", "data", "text", "comment"});
  FirmwareEvent e;
  e.Pcr = uint32_t(f["pcr"].Unsigned(kPcrCount - 1));
  const Field type = f["type"];
  // Only strings starting with EV_ are looked up by name; any other value goes to Unsigned. The
  // dereference below relies on Fail not returning.
  if (type.Raw().is_string() && type.String().rfind("EV_", 0) == 0) {
    const auto known = EventTypeByName(type.String());
    if (!known) type.Fail("unknown event type name; give its number instead");
    e.Type = *known;
  } else {
    e.Type = uint32_t(type.Unsigned(0xFFFFFFFF));
  }
  // Tested after the type is resolved, so the name and the plain number 3 are both refused.
  if (e.Type == kEvNoAction)
    type.Fail("EV_NO_ACTION is not measured; the log's one is the Spec ID event the TPM writes");
  // The two are equal when both keys are given or both are missing, and either case is refused.
  if (f.Has("data") == f.Has("text")) f.Fail("needs one of \"data\" and \"text\"");
  if (f.Has("data")) {
    e.Data = f["data"].Bytes(kMaxEventData);
  } else {
    const std::string text = f["text"].String();
    if (text.size() > kMaxEventData) f["text"].Fail("longer than one event holds");
    e.Data.assign(text.begin(), text.end());
  }
  return e;
}

}  // namespace

// Every path resets spec first, so nothing from an earlier parse survives. A plain true gives a
// TPM with the defaults: a 65536-byte log, no scenario error and no firmware events.
void ParseTpmSection(const Field &section, TpmSpec &spec, size_t (*recordSize)(size_t),
                     size_t firstRecord) {
  if (section.Raw().is_boolean()) {
    spec = {};
    spec.present = section.Bool();
    return;
  }
  if (section.Off()) {
    spec = {};
    return;
  }
  section.OnlyKeys({"status", "log_size", "events", "comment"});
  spec = {};
  spec.present = true;
  if (section.Has("status")) spec.status = ParseErrorStatus(section["status"]);
  if (section.Has("log_size")) {
    spec.logSize = section["log_size"].Unsigned(kMaxLogSize);
    // The log must at least hold its opening bytes: with a 69-byte first record, 68 is refused and
    // 69 accepted.
    if (spec.logSize < firstRecord)
      section["log_size"].Fail("at least " + std::to_string(firstRecord) +
                               " bytes, what the log starts with");
  }
  // Runs after log_size is read, since each event is checked against it. With a 69-byte first
  // record, 72 fixed bytes per event and a log_size of 160, an event with 10 data bytes brings the
  // total to 151 and fits; a second one without data needs 223 and is the one reported.
  size_t used = firstRecord;
  if (section.Has("events")) {
    const Field events = section["events"];
    for (size_t i = 0; i < events.Size(); ++i) {
      spec.events.push_back(ParseEvent(events.At(i)));
      used += recordSize(spec.events.back().Data.size());
      if (used > spec.logSize)
        events.At(i).Fail("the firmware's events need " + std::to_string(used) +
                          " bytes of log; log_size is " + std::to_string(spec.logSize));
    }
  }
}

namespace {

using nlohmann::json;

// Empty data counts as not printable, so its text is null in the JSON instead of an empty string.
// One byte outside 0x20 to 0x7E, such as a newline or a trailing zero, is enough to make the whole
// event show as hex.
bool Printable(const std::vector<uint8_t> &data) {
  if (data.empty()) return false;
  for (uint8_t c : data)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

template <size_t N>
std::string HexOf(const std::array<uint8_t, N> &digest) {
  return report::HexBytes(std::vector<uint8_t>(digest.begin(), digest.end()));
}

// Takes only data that SpecIdEventData built: it indexes up to byte 23 without a length check. The
// algorithm list is fixed here, not parsed, so a change of banks there must be repeated here.
json SpecIdJson(const std::vector<uint8_t> &d) {
  // The layout SpecIdEventData writes; read back for the report.
  return {{"signature", std::string(reinterpret_cast<const char *>(d.data()))},
          {"spec_version", std::to_string(d[21]) + "." + std::to_string(d[20])},
          {"uintn_size", d[23]},
          {"algorithms", json::array({{{"algorithm", "sha1"}, {"digest_size", 20}},
                                      {{"algorithm", "sha256"}, {"digest_size", 32}}})}};
}

}  // namespace

json EventsJson(const std::vector<LogEvent> &events) {
  json list = json::array();
  for (size_t i = 0; i < events.size(); ++i) {
    const LogEvent &e = events[i];
    const std::string name = EventTypeName(e.Type);
    json digests = {{"sha1", HexOf(e.Sha1Value)}};
    if (e.Sha256Value) digests["sha256"] = HexOf(*e.Sha256Value);
    // The number is the position in the log, from 0. An unnamed type has a null name but still
    // carries type_value, and firmware events have no phase because they precede the driver.
    json j = {{"number", i},
              {"pcr", e.Pcr},
              {"type", name.empty() ? json(nullptr) : json(name)},
              {"type_value", report::Hex(e.Type, report::kHexDigits32)},
              {"logged_by", e.ByFirmware ? "firmware" : "driver"},
              {"phase", e.ByFirmware ? json(nullptr) : json(e.Phase)},
              {"digests", digests},
              {"data", report::HexBytes(e.Data)},
              {"text", Printable(e.Data) ? json(std::string(e.Data.begin(), e.Data.end()))
                                         : json(nullptr)}};
    if (e.SpecId) j["spec_id"] = SpecIdJson(e.Data);
    list.push_back(j);
  }
  return list;
}

json PcrsJson(const PcrBanks &banks, bool withSha256) {
  json list = json::array();
  for (unsigned pcr = 0; pcr < kPcrCount; ++pcr) {
    // Skips by the flag, not by value, so a PCR that was never extended is left out instead of
    // being listed as zeros.
    if (!banks.Extended[pcr]) continue;
    json j = {{"pcr", pcr}, {"sha1", HexOf(banks.Sha1[pcr])}};
    if (withSha256) j["sha256"] = HexOf(banks.Sha256[pcr]);
    list.push_back(j);
  }
  return list;
}

namespace {

void EventsText(std::ostream &out, const json &events) {
  using report::S;
  for (const json &e : events) {
    out << "    #" << e["number"].get<size_t>() << " PCR " << e["pcr"].get<unsigned>() << " "
        << (e["type"].is_null() ? S(e["type_value"]) : S(e["type"])) << ", by the "
        << S(e["logged_by"]);
    if (!e["phase"].is_null()) out << " in " << S(e["phase"]);
    // The Spec ID event takes a single line; the continue skips its digests, which are zeros.
    if (e.contains("spec_id")) {
      const json &spec = e["spec_id"];
      out << ": \"" << S(spec["signature"]) << "\", version " << S(spec["spec_version"])
          << ", banks sha1 and sha256\n";
      continue;
    }
    out << (e["text"].is_null() ? "" : ": \"" + S(e["text"]) + "\"") << "\n";
    // The JSON object iterates its keys in sorted order, so sha1 precedes sha256; the padding
    // lines up the two digests.
    for (const auto &[bank, digest] : e["digests"].items())
      out << "        " << bank << (bank == "sha1" ? "   " : " ") << S(digest) << "\n";
    if (e["text"].is_null()) {
      // The JSON holds all of it; the text shows the first 64 bytes.
      const std::string data = S(e["data"]);
      // Two hex digits stand for one byte, so 128 characters are 64 bytes. A 100-byte event has
      // 200 digits: the first 128 are shown, then "... (100 bytes)".
      out << "        data   " << data.substr(0, 128)
          << (data.size() > 128 ? "... (" + std::to_string(data.size() / 2) + " bytes)" : "")
          << "\n";
    }
  }
}

void PcrsText(std::ostream &out, const json &pcrs) {
  using report::S;
  if (pcrs.empty()) out << "    none extended\n";
  for (const json &p : pcrs) {
    char label[16];
    // Padding the number to two places makes every label 11 characters wide for PCRs 0 to 23, the
    // same as the indent of the sha256 line below.
    std::snprintf(label, sizeof label, "    PCR %-2u ", p["pcr"].get<unsigned>());
    out << label << "sha1   " << S(p["sha1"]) << "\n";
    if (p.contains("sha256")) out << "           sha256 " << S(p["sha256"]) << "\n";
  }
}

}  // namespace

// SectionHeadText compares against the word "measures", so the two must change together. A status
// that is not an error also gives "measures".
std::string AnswersName(EFI_STATUS scenarioStatus) {
  return EFI_ERROR(scenarioStatus) ? report::StatusName(scenarioStatus) : "measures";
}

bool SectionHeadText(std::ostream &out, const char *title, const char *logName,
                     const json &section) {
  using report::S;
  report::Title(out, title);
  // An absent TPM's section holds only this key, so the return must come before the others are
  // read.
  if (!section["present"].get<bool>()) {
    out << "  not present\n";
    return false;
  }
  const std::string answers = S(section["answers"]);
  out << "  HashLogExtendEvent " << (answers == "measures" ? answers : "fails with " + answers)
      << "; " << logName << " of " << section["events"].size() << " event(s), "
      << section["log_bytes"].get<size_t>() << " of " << section["log_capacity"].get<uint64_t>()
      << " bytes\n";
  return true;
}

// The text opens with a closing parenthesis because the caller has already printed the call and
// its arguments.
std::string CallOutcomeText(const json &call) {
  using report::S;
  std::string text = ") = " + S(call["status"]);
  if (!call["why"].is_null()) text += " (" + S(call["why"]) + ")";
  if (call["logged"].get<bool>()) return text + ": extended and logged";
  // Reached only when the event was not logged, as with an extend-only call or a full log. A call
  // without an "extended" key counts as not extended.
  if (call.value("extended", false)) return text + ": extended, not logged";
  return text;
}

// Expects the section of a TPM that is present. The banks argument is only wording for the
// heading; which digests appear depends on the JSON.
void SectionLogText(std::ostream &out, const json &section, const char *banks) {
  out << "  event log:\n";
  if (section["events"].empty()) out << "    empty\n";
  EventsText(out, section["events"]);
  out << "  PCRs extended (the simulated " << banks << "):\n";
  PcrsText(out, section["pcrs"]);
}

}  // namespace sim::tpm
