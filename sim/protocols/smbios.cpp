/*
 * Simulates the firmware's SMBIOS table: the driver's protocol calls and the scenario's own
 * records both end in one map ordered by handle. Static functions with the protocol's signatures
 * forward to the live model, which checks arguments, copies records and logs the driver's Add
 * calls. Attach fills the table from the scenario before it installs the protocol, the end of
 * ExitBootServices closes it, and Capture copies the state into the boot result. The report
 * functions work from that copy: JSON first, then text and summary from the JSON. Warnings come
 * from the captured log or the scenario.
 */
#include "sim/protocols/smbios.h"

#include <algorithm>
#include <cstring>

#include "sim/firmware/firmware_internal.h"
#include "sim/report/fvi_decode.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/report/smbios_decode.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

// Handles given to records lie in 0 to 0xFEFF: automatic assignment stops here, and a request at
// or above this value is refused unless it is SMBIOS_HANDLE_PI_RESERVED, which asks for any free
// handle.
constexpr EFI_SMBIOS_HANDLE kFirstReservedHandle = 0xFF00;
constexpr uint8_t kEndOfTableType = 127;

// Size of the record at `record` (formatted area plus string set up to and including its
// double zero), reading at most `available` bytes; 0 when it is malformed.
size_t MeasureRecord(const uint8_t *record, size_t available) {
  // The header must be readable before its Length byte is; a Length below the header size would
  // start the string scan inside the header.
  if (available < sizeof(EFI_SMBIOS_TABLE_HEADER)) return 0;
  size_t length = record[1];
  if (length < sizeof(EFI_SMBIOS_TABLE_HEADER)) return 0;
  // The scan stops at the nearer of the readable bytes and the string set bound. With Length 4 and
  // 6 bytes available, zeros at offsets 4 and 5 give a size of 6; if only 5 bytes are available,
  // no pair fits and the result is 0.
  size_t limit = std::min(available, length + SmbiosModel::kMaxStringSetSize);
  for (size_t i = length; i + 1 < limit; ++i)
    if (record[i] == 0 && record[i + 1] == 0) return i + 2;
  return 0;
}

// The protocol's members are plain function pointers without a model argument, so each forwarder
// looks the model up here. The model's methods compare `self` with their own interface themselves.
SmbiosModel &LiveSmbios(const char *member) {
  return LiveModel<SmbiosModel>(member);
}

EFIAPI EFI_STATUS SmbiosAdd(const EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producer,
                            EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TABLE_HEADER *record) {
  return LiveSmbios("EFI_SMBIOS_PROTOCOL.Add").Add(self, producer, handle, record);
}
EFIAPI EFI_STATUS SmbiosUpdateString(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                                     UINTN *number, CHAR8 *text) {
  return LiveSmbios("EFI_SMBIOS_PROTOCOL.UpdateString").UpdateString(self, handle, number, text);
}
EFIAPI EFI_STATUS SmbiosRemove(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE handle) {
  return LiveSmbios("EFI_SMBIOS_PROTOCOL.Remove").Remove(self, handle);
}
EFIAPI EFI_STATUS SmbiosGetNext(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                                EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                                EFI_HANDLE *producer) {
  return LiveSmbios("EFI_SMBIOS_PROTOCOL.GetNext").GetNext(self, handle, type, record, producer);
}

}  // namespace

// Walks the string set after the formatted area, counting from 1 as SMBIOS string references do.
// For the set "A", 0, "BC", 0, 0, number 2 gives "BC"; number 3 meets the closing zero and gives
// an empty string, as does number 0.
std::string SmbiosRecord::String(unsigned n) const {
  if (n == 0 || Bytes.size() < 2) return {};
  size_t at = Length();
  for (unsigned index = 1; at < Bytes.size() && Bytes[at] != 0; ++index) {
    size_t end = at;
    while (end < Bytes.size() && Bytes[end] != 0) ++end;
    if (index == n) return std::string(Bytes.begin() + at, Bytes.begin() + end);
    at = end + 1;
  }
  return {};
}

SmbiosModel::SmbiosModel(Firmware &firmware) : firmware_(firmware) {
  interface_.Add = SmbiosAdd;
  interface_.UpdateString = SmbiosUpdateString;
  interface_.Remove = SmbiosRemove;
  interface_.GetNext = SmbiosGetNext;
  interface_.MajorVersion = 3;
  interface_.MinorVersion = 0;
}

void SmbiosModel::SetVersion(uint8_t major, uint8_t minor) {
  interface_.MajorVersion = major;
  interface_.MinorVersion = minor;
}

// The map is ordered by handle, so the list is in ascending handle order, not in the order of the
// Add calls.
std::vector<SmbiosRecord> SmbiosModel::Records() const {
  std::vector<SmbiosRecord> list;
  for (const auto &[handle, record] : records_) list.push_back(record);
  return list;
}

EFI_STATUS SmbiosModel::AddRecord(const std::vector<uint8_t> &bytes, EFI_SMBIOS_HANDLE *handle) {
  // The host's record is measured inside its own bytes only; the firmware's own records are
  // not Add calls of the driver, so they are not logged.
  const size_t size = MeasureRecord(bytes.data(), bytes.size());
  // Insert is given the measured size, so bytes after the record's double zero are dropped.
  if (size == 0 || handle == nullptr) return EFI_INVALID_PARAMETER;
  return Insert(bytes.data(), size, nullptr, true, handle);
}

// Shared last step of Add and AddRecord. `handle` carries the request in and the assigned handle
// out, and is left unchanged on failure. `bytes` must hold a measured record, because the handle
// field at offsets 2 and 3 is overwritten without a size check.
EFI_STATUS SmbiosModel::Insert(const uint8_t *bytes, size_t size, EFI_HANDLE producer,
                               bool byFirmware, EFI_SMBIOS_HANDLE *handle) {
  EFI_SMBIOS_HANDLE assigned = *handle;
  // Takes the lowest free handle: with 0, 1 and 3 in use, the record gets 2. Handles freed by
  // Remove are therefore used again.
  if (assigned == SMBIOS_HANDLE_PI_RESERVED) {
    assigned = 0;
    while (assigned < kFirstReservedHandle && records_.count(assigned) != 0) ++assigned;
    if (assigned == kFirstReservedHandle) return EFI_OUT_OF_RESOURCES;
  } else if (assigned >= kFirstReservedHandle) {
    return EFI_INVALID_PARAMETER;
  } else if (records_.count(assigned) != 0) {
    // A requested handle that is in use is an error rather than a replacement; the stored record
    // stays as it is.
    return EFI_ALREADY_STARTED;
  }
  SmbiosRecord copy;
  copy.Handle = assigned;
  copy.Producer = producer;
  copy.ByFirmware = byFirmware;
  copy.Bytes.assign(bytes, bytes + size);
  // The stored header must agree with the map key whatever the caller left in it. The field is
  // little-endian: handle 0x1234 is stored as 0x34, 0x12.
  copy.Bytes[2] = uint8_t(assigned);
  copy.Bytes[3] = uint8_t(assigned >> 8);
  records_[assigned] = std::move(copy);
  *handle = assigned;
  return EFI_SUCCESS;
}

EFI_STATUS SmbiosModel::Add(const EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producer,
                            EFI_SMBIOS_HANDLE *handle, const EFI_SMBIOS_TABLE_HEADER *record) {
  SmbiosAddRecord log;
  firmware_.Stamp(log);
  // Every return of Add goes through this lambda, so refused calls are logged too and count
  // towards the number that `failAdd_` is compared with.
  auto done = [&](EFI_STATUS status) {
    log.Status = status;
    adds_.push_back(log);
    return status;
  };
  if (self != &interface_ || handle == nullptr || record == nullptr)
    return done(EFI_INVALID_PARAMETER);
  log.RequestedHandle = *handle;
  log.Type = record->Type;
  // `adds_` holds the calls already finished, so the current one is size + 1: with fail_add 3, the
  // call made when two are logged is refused. Calls refused for null arguments take a number as
  // well, and the scenario's own records do not.
  if (failAdd_ && adds_.size() + 1 == *failAdd_) return done(EFI_OUT_OF_RESOURCES);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
  // The caller's string set must end within the bound; nothing past it is read.
  size_t size = MeasureRecord(bytes, record->Length + kMaxStringSetSize);
  if (size == 0) return done(EFI_INVALID_PARAMETER);
  const EFI_STATUS status = Insert(bytes, size, producer, false, handle);
  // The assigned handle and the size are logged for accepted records only; a refused call keeps
  // the defaults there.
  if (status == EFI_SUCCESS) {
    log.Handle = *handle;
    log.Size = size;
  }
  return done(status);
}

// The end-of-table record is kept apart from `records_`, so GetNext and Remove do not see it. A
// second call changes nothing.
void SmbiosModel::CloseTable() {
  if (endOfTable_) return;
  // One above the highest handle in use, or 0 for an empty table. If the highest is 0xFEFF, the
  // sum is 0xFF00, which is reserved, and the search for a gap takes over.
  EFI_SMBIOS_HANDLE handle = records_.empty() ? 0 : EFI_SMBIOS_HANDLE(records_.rbegin()->first + 1);
  if (handle >= kFirstReservedHandle) {  // the top is taken: the lowest free handle
    handle = 0;
    while (records_.count(handle) != 0) ++handle;
  }
  SmbiosRecord end;
  end.Handle = handle;
  end.ByFirmware = true;
  // Type, Length 4 and the handle make up the header; the two zeros are the empty string set each
  // record needs.
  end.Bytes = {kEndOfTableType, 4, uint8_t(handle), uint8_t(handle >> 8), 0, 0};
  endOfTable_ = std::move(end);
}

EFI_STATUS SmbiosModel::UpdateString(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                                     UINTN *stringNumber, const CHAR8 *text) {
  if (self != &interface_ || handle == nullptr || stringNumber == nullptr || text == nullptr)
    return EFI_INVALID_PARAMETER;
  auto it = records_.find(*handle);
  if (it == records_.end()) return EFI_INVALID_PARAMETER;
  // Looking one character past the maximum tells a string of exactly the maximum length from a
  // longer one without reading the caller's text any further.
  size_t length = strnlen(text, kMaxStringLength + 1);
  if (length > kMaxStringLength) return EFI_UNSUPPORTED;
  if (length == 0) return EFI_INVALID_PARAMETER;  // an empty string would end the set early
  std::vector<uint8_t> &bytes = it->second.Bytes;
  size_t at = bytes[1];
  // Strings are numbered from 1, so a number of 0 matches nothing and ends in EFI_NOT_FOUND, like
  // a number past the last string.
  for (UINTN index = 1; at < bytes.size() && bytes[at] != 0; ++index) {
    size_t end = at;
    while (bytes[end] != 0) ++end;
    if (index == *stringNumber) {
      // Only the characters are replaced; the terminating zero stays, so the later strings keep
      // their numbers. Putting "XYZ" for string 2 of "A", "BC" gives "A", "XYZ". The vector may
      // move, so a pointer handed out earlier by GetNext must not be used afterwards.
      bytes.erase(bytes.begin() + at, bytes.begin() + end);
      bytes.insert(bytes.begin() + at, text, text + length);
      return EFI_SUCCESS;
    }
    at = end + 1;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS SmbiosModel::Remove(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE handle) {
  if (self != &interface_) return EFI_INVALID_PARAMETER;
  return records_.erase(handle) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS SmbiosModel::GetNext(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                                const EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                                EFI_HANDLE *producer) {
  if (self != &interface_ || handle == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  // The reserved handle starts the walk. Otherwise it goes on with the next higher handle, which
  // works even if the record at `*handle` has been removed in the meantime.
  auto it = *handle == SMBIOS_HANDLE_PI_RESERVED ? records_.begin() : records_.upper_bound(*handle);
  for (; it != records_.end(); ++it) {
    if (type != nullptr && it->second.Type() != *type) continue;
    *handle = it->first;
    *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(it->second.Bytes.data());
    if (producer != nullptr) *producer = it->second.Producer;
    return EFI_SUCCESS;
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

// Everything is set before the installation, so whoever finds the protocol sees the final version
// number and the firmware's records. Without the protocol the model stays empty, and Capture
// reports it as not present.
void SmbiosModel::Attach(BootContext &ctx) {
  const SmbiosSpec &spec = ctx.scenario.ModelSpec<SmbiosSpec>();
  if (!spec.present) return;
  SetVersion(spec.major, spec.minor);
  if (spec.failAdd) FailAddNumber(*spec.failAdd);
  // The records that keep their own handle first, then the others in scenario order from
  // the lowest free handle, as the firmware's Add gave them; the loader checked each record
  // and handle, so none is refused.
  for (const auto &[index, kept] : spec.handles) {
    // AddRecord writes the assigned handle back, so it needs a local variable rather than the
    // scenario's value.
    EFI_SMBIOS_HANDLE handle = kept;
    AddRecord(spec.records[index], &handle);
  }
  for (size_t i = 0; i < spec.records.size(); ++i) {
    if (spec.handles.count(i) != 0) continue;
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    AddRecord(spec.records[i], &handle);
  }
  ctx.firmware.InstallProtocol(Guid(), Interface());
}

// Closing at the end of the phase, not at its start, lets records added during ExitBootServices
// take their handles first. A boot that ends earlier leaves the table without an end-of-table
// record, which the report states.
void SmbiosModel::PhaseEnds(BootContext &ctx, const BootPhase &phase) {
  if (phase.Id == PhaseId::ExitBootServices && ctx.scenario.ModelSpec<SmbiosSpec>().present)
    CloseTable();
}

namespace {

// Whether the record is, but for its handle, the payload of one of the board's SMBIOS
// pass-through HOBs (GUID 798E722E-15B2-4E13-8AE9-6BA30FF7F167; a payload may run on past
// the record, padding its HOB).
bool PassedThroughFrom(const SmbiosRecord &r, const Scenario &s) {
  for (const HobSpec &h : s.hobs) {
    // The size tests must come before the comparisons: std::equal reads as many payload bytes as
    // the record has. Requiring 4 record bytes keeps the second range valid.
    if (h.kind != HobSpec::Kind::Guid || !GuidEqual(h.name, KnownGuidOf("SmbiosRecordHob")) ||
        h.data.size() < r.Bytes.size() || r.Bytes.size() < 4)
      continue;
    // Type and Length are compared, then everything from offset 4. The two handle bytes between
    // are skipped because Insert overwrote them.
    if (std::equal(r.Bytes.begin(), r.Bytes.begin() + 2, h.data.begin()) &&
        std::equal(r.Bytes.begin() + 4, r.Bytes.end(), h.data.begin() + 4))
      return true;
  }
  return false;
}

}  // namespace

void SmbiosModel::Capture(BootContext &ctx) {
  SmbiosLog log;
  log.Present = ctx.scenario.ModelSpec<SmbiosSpec>().present;
  log.Major = interface_.MajorVersion;
  log.Minor = interface_.MinorVersion;
  // These are copies, so marking them as passed through leaves the live table alone. Records the
  // firmware added are not marked, even if their bytes match a HOB.
  log.Records = Records();
  for (SmbiosRecord &r : log.Records)
    r.PassedThrough = !r.ByFirmware && PassedThroughFrom(r, ctx.scenario);
  log.Adds = adds_;
  log.EndOfTable = endOfTable_;
  ctx.result.Logs.Put(std::move(log));
}

namespace {

using nlohmann::json;

// More records than any firmware adds before a driver loads.
constexpr size_t kMaxFirmwareRecords = 256;

// One record the firmware added: {"record": bytes} holding exactly one whole record, or
// {"type": T, "fields": bytes (from offset 4), "strings": [...]}.
std::vector<uint8_t> ParseFirmwareRecord(const Field &f) {
  // "handle" is accepted here, but it is ParseSmbios that reads it.
  f.OnlyKeys({"record", "type", "fields", "strings", "handle", "comment"});
  std::vector<uint8_t> bytes;
  if (f.Has("record")) {
    if (f.Has("type") || f.Has("fields") || f.Has("strings"))
      f.Fail("give either \"record\" or \"type\", \"fields\" and \"strings\"");
    bytes = f["record"].Bytes(4 + 255 + SmbiosModel::kMaxStringSetSize);
    const size_t size = MeasureRecord(bytes.data(), bytes.size());
    if (size == 0)
      f["record"].Fail(
          "not a whole SMBIOS record: a Length of at least 4 inside it and a string set "
          "ending in two zero bytes");
    if (size != bytes.size())
      f["record"].Fail(std::to_string(bytes.size() - size) + " byte(s) after the record's end");
    return bytes;
  }
  if (!f.Has("type")) f.Fail("needs \"record\", or \"type\" with \"fields\" and \"strings\"");
  // Length is one byte and counts the 4-byte header, which leaves 251 bytes for the fields. Two
  // bytes of fields give a Length of 6.
  std::vector<uint8_t> fields = f.Has("fields") ? f["fields"].Bytes(251) : std::vector<uint8_t>{};
  // The handle bytes stay zero here; Insert fills them in.
  bytes = {uint8_t(f["type"].Unsigned(0xFF)), uint8_t(4 + fields.size()), 0, 0};
  bytes.insert(bytes.end(), fields.begin(), fields.end());
  size_t count = 0;
  if (f.Has("strings")) {
    const Field strings = f["strings"];
    for (size_t i = 0; i < strings.Size(); ++i) {
      const std::string text = strings.At(i).String();
      if (text.empty()) strings.At(i).Fail("an empty string would end the string set");
      // An embedded zero would split the text in two and shift the numbers of the strings after
      // it.
      if (text.find('\0') != std::string::npos) strings.At(i).Fail("holds a zero byte");
      bytes.insert(bytes.end(), text.begin(), text.end());
      bytes.push_back(0);
      ++count;
    }
  }
  // The set must end in two zeros. After a last string "A" its own terminator is the first of
  // them, so one more is added; without strings both are added here.
  if (count == 0) bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

void ParseSmbios(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("smbios")) return;
  Field sm = root["firmware"]["smbios"];
  SmbiosSpec &spec = s.ModelSpec<SmbiosSpec>();
  if (sm.Off()) {
    spec.present = false;
    return;
  }
  sm.OnlyKeys({"major", "minor", "records", "fail_add"});
  spec.present = true;
  if (sm.Has("major")) spec.major = uint8_t(sm["major"].Unsigned(0xFF));
  if (sm.Has("minor")) spec.minor = uint8_t(sm["minor"].Unsigned(0xFF));
  if (sm.Has("fail_add")) {
    spec.failAdd = sm["fail_add"].Unsigned();
    if (*spec.failAdd == 0) sm["fail_add"].Fail("Add calls are counted from 1");
  }
  // A section that is present replaces the record list completely, so leaving out "records" means
  // a table with no firmware records.
  spec.records.clear();
  spec.handles.clear();
  if (sm.Has("records")) {
    const Field records = sm["records"];
    if (records.Size() > kMaxFirmwareRecords)
      records.Fail("at most " + std::to_string(kMaxFirmwareRecords) + " records");
    for (size_t i = 0; i < records.Size(); ++i) {
      spec.records.push_back(ParseFirmwareRecord(records.At(i)));
      // A reader of the table stops at the end-of-table record: any record after it is lost.
      if (spec.records.back()[0] == kEndOfTableType && i + 1 < records.Size())
        records.At(i).Fail("an end-of-table record (type 127) must be the last record; " +
                           std::to_string(records.Size() - i - 1) +
                           " more follow it, which a reader of the table would never see");
      // Without "handle" the record has no entry in `spec.handles`, and Attach gives it the lowest
      // free one.
      if (!records.At(i).Has("handle")) continue;
      const Field h = records.At(i)["handle"];
      const auto handle = EFI_SMBIOS_HANDLE(h.Unsigned(kFirstReservedHandle - 1));
      // Duplicates are stopped at load time because Insert would refuse the second record during
      // Attach, where the status is not looked at.
      for (const auto &[other, taken] : spec.handles)
        if (taken == handle)
          h.Fail("handle " + report::Hex(handle, report::kHexDigits16) + " is also records[" +
                 std::to_string(other) + "]'s");
      spec.handles[i] = handle;
    }
  }
}

// A list goes under "values" and a single value under "value"; FieldText tells the two apart by
// which key exists.
json DecodedFields(const SmbiosRecord &r, const report::SmbiosTableView &table,
                   const report::SmbiosDecoder &decoder) {
  report::SmbiosFields fields;
  decoder.Decode(r, table, fields);
  json list = json::array();
  for (const auto &f : fields) {
    json field = {{"name", f.Name}};
    if (f.IsList)
      field["values"] = f.Items;
    else
      field["value"] = f.Value;
    if (!f.Link.empty()) field["links_to"] = f.Link;
    list.push_back(field);
  }
  return list;
}

void SmbiosJson(const BootResult &boot, json &report) {
  const SmbiosLog &log = boot.Log<SmbiosLog>();
  const std::vector<SmbiosRecord> table = log.Table();
  const report::SmbiosTableView view{table, log.Major, log.Minor};
  json records = json::array();
  for (const auto &r : table) {
    json strings = json::array();
    // A string set cannot hold an empty string, so the first empty result marks its end. String
    // numbers are one byte, hence the limit of 255.
    for (unsigned n = 1; n <= 255; ++n) {
      std::string s = r.String(n);
      if (s.empty()) break;
      strings.push_back(s);
    }
    json record = {{"handle", report::Hex(r.Handle, report::kHexDigits16)},
                   {"type", r.Type()},
                   {"length", r.Length()},
                   {"added_by", r.ByFirmware ? "firmware" : "driver"},
                   {"passed_through", r.PassedThrough},
                   {"strings", strings}};
    // A record of a type without a decoder gets no "title" and no "fields"; the text then lists
    // its raw strings instead.
    if (const report::SmbiosDecoder *decoder = report::FindSmbiosDecoder(r.Type())) {
      record["title"] = decoder->Title;
      record["fields"] = DecodedFields(r, view, *decoder);
    }
    record["bytes"] = report::HexBytes(r.Bytes);
    if (r.Type() == 221) record["fvi"] = report::FviRecordJson(r.Bytes);
    records.push_back(record);
  }
  report["smbios_records"] = records;
  size_t refused = 0;
  // The comparison adds 1 for each call that did not succeed, including those failed on purpose by
  // "fail_add".
  for (const auto &add : log.Adds) refused += add.Status != EFI_SUCCESS;
  report["smbios_table"] = {
      {"present", log.Present},
      {"version", std::to_string(log.Major) + "." + std::to_string(log.Minor)},
      {"end_of_table", log.EndOfTable.has_value()},
      {"add_calls", log.Adds.size()},
      {"add_calls_refused", refused}};
}

void FieldText(std::ostream &out, const json &field) {
  out << "      " << report::S(field["name"]) << ":";
  if (field.contains("values")) {
    out << "\n";
    for (const auto &v : field["values"]) out << "        " << report::S(v) << "\n";
    return;
  }
  out << " " << report::S(field["value"]);
  if (field.contains("links_to")) out << " -> " << report::S(field["links_to"]);
  out << "\n";
}

void SmbiosText(std::ostream &out, const json &j) {
  report::Title(out, "SMBIOS records");
  const json &t = j["smbios_table"];
  if (!t["present"].get<bool>()) {
    out << "  no EFI_SMBIOS_PROTOCOL: no table\n";
    return;
  }
  out << "  SMBIOS " << report::S(t["version"]) << "; " << j["smbios_records"].size()
      << " record(s) in the table"
      << (t["end_of_table"].get<bool>() ? ", closed at ExitBootServices"
                                        : ", not closed: the boot ended before ExitBootServices")
      << "; " << t["add_calls"].get<size_t>() << " Add call(s), "
      << t["add_calls_refused"].get<size_t>() << " refused\n";
  for (const auto &r : j["smbios_records"]) {
    out << "  handle " << report::S(r["handle"]) << ", type " << r["type"].get<unsigned>()
        << ", length " << r["length"].get<unsigned>() << ", by the " << report::S(r["added_by"])
        << (r["passed_through"].get<bool>() ? " (passed through from a HOB)" : "");
    // The decoded fields take the place of the string list and of the "fvi" text, so those are
    // printed only for records without a title.
    if (r.contains("title")) {
      out << ": " << report::S(r["title"]) << "\n";
      for (const auto &field : r["fields"]) FieldText(out, field);
      continue;
    }
    for (const auto &str : r["strings"]) out << ", \"" << report::S(str) << "\"";
    out << "\n";
    if (r.contains("fvi")) out << report::FviRecordText(r["fvi"]);
  }
}

// The table's records by who added them, every record counted once: the firmware's before
// the driver loaded and its end-of-table record; the driver's by kind.
std::string SmbiosSummary(const json &j) {
  const json &t = j["smbios_table"];
  if (!t["present"].get<bool>()) return "SMBIOS: no protocol, no table";
  size_t early = 0, end = 0, passed = 0, cache = 0, processor = 0, versions = 0, other = 0;
  for (const auto &r : j["smbios_records"]) {
    const unsigned type = r["type"].get<unsigned>();
    // The tests go from adder to passed through to type, so each record lands in one counter: a
    // processor record passed through from a HOB counts as passed through, not as processor.
    if (r["added_by"] == "firmware") {
      (type == 127 ? end : early) += 1;
    } else if (r["passed_through"].get<bool>()) {
      ++passed;
    } else {
      (type == 7 ? cache : type == 4 ? processor : type == 221 ? versions : other) += 1;
    }
  }
  const auto n = [](size_t v) { return std::to_string(v); };
  // The sums must use the same counters as the details. Two early firmware records, an
  // end-of-table record, one passed through and two cache records read as 6 records, 3 by the
  // firmware and 3 by the driver.
  std::string line = "SMBIOS: " + n(j["smbios_records"].size()) + " record(s): " + n(early + end) +
                     " by the firmware (" + n(early) + " before the driver, " + n(end) +
                     " end-of-table), " + n(passed + cache + processor + versions + other) +
                     " by the driver (" + n(passed) + " passed through, " + n(cache) + " cache, " +
                     n(processor) + " processor, " + n(versions) + " firmware-version";
  // "Other" records are already in the driver's total, so the details add up only if they are
  // named here when there are some.
  if (other != 0) line += ", " + n(other) + " other";
  return line + "); " + n(t["add_calls_refused"].get<size_t>()) + " Add call(s) refused";
}

// A LAN PHY version of 0 or 0xFFFF in a firmware-version record: the PHY identifier was not
// read (0) or no PHY answered (all ones); the OS sees it as the version.
void WarnLanPhy(const BootResult &boot, std::vector<std::string> &warnings) {
  for (const SmbiosRecord &r : boot.Log<SmbiosLog>().Records) {
    if (r.Type() != 221 || r.ByFirmware) continue;
    const nlohmann::json fvi = report::FviRecordJson(r.Bytes);
    for (const auto &c : fvi["components"]) {
      // A component that was not captured is skipped, since its build number says nothing about
      // the PHY.
      if (c["label"] != "Lan Phy Version" || !c["captured"].get<bool>()) continue;
      const unsigned build = c["build"].get<unsigned>();
      if (build == 0 || build == 0xFFFF)
        warnings.push_back(
            "record " + report::Hex(r.Handle, report::kHexDigits16) +
            " gives the LAN PHY version " + report::S(c["version_hex"]) +
            (build == 0 ? " (the PHY identifier was not read)" : " (no PHY answered: all ones)"));
    }
  }
}

void WarnSmbios(const Scenario &s, std::vector<ScenarioWarning> &warnings) {
  if (!s.ModelSpec<SmbiosSpec>().present)
    warnings.push_back(
        {"firmware.smbios", "no EFI_SMBIOS_PROTOCOL: the driver adds no SMBIOS record"});
}

}  // namespace

const ModelUnit &SmbiosUnit() {
  // Built once, on the first call, and then shared. It ties the "firmware.smbios" key to its
  // parser, the model's factory, the report section and the scenario warning.
  static const ModelUnit unit{
      "smbios",
      {{"firmware", "smbios"}},
      ParseSmbios,
      MakeModelOnFirmware<SmbiosModel>,
      {{"SMBIOS records", SmbiosJson, SmbiosText, SmbiosSummary, WarnLanPhy}},
      WarnSmbios};
  return unit;
}

}  // namespace sim
