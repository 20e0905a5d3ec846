/*
 * Keeps SMBIOS records in records_, a map ordered by handle, behind the four C entry points of
 * EFI_SMBIOS_PROTOCOL, which forward to the live model. Add measures the caller's record, picks or
 * checks a handle and stores a copy; the other calls work on these copies, so GetNext hands out
 * pointers into the model's own memory. Attach sets the version before it installs the protocol,
 * and Capture copies the table and the log of Add calls into the boot result. The JSON section is
 * made from that result, the text and summary from the JSON.
 */
#include "sim/firmware/smbios.h"

#include <cstring>

#include "sim/firmware/firmware_internal.h"
#include "sim/report/fvi_decode.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

constexpr EFI_SMBIOS_HANDLE kFirstReservedHandle = 0xFF00;

// Size of the record at `record` (formatted area plus string set up to and including its
// double zero), reading at most `available` bytes; 0 when it is malformed.
size_t MeasureRecord(const uint8_t *record, size_t available) {
  if (available < sizeof(EFI_SMBIOS_TABLE_HEADER)) return 0;
  size_t length = record[1];
  if (length < sizeof(EFI_SMBIOS_TABLE_HEADER)) return 0;
  // The scan starts right after the formatted area. With length 6 and the one string "AB", bytes 6
  // to 9 are A, B, 0, 0, so i stops at 8 and the size is 10; without strings bytes 6 and 7 are
  // both zero and the size is 8. Testing i + 1 keeps the second byte of the pair within the limit.
  size_t limit = std::min(available, length + SmbiosModel::kMaxStringSetSize);
  for (size_t i = length; i + 1 < limit; ++i)
    if (record[i] == 0 && record[i + 1] == 0) return i + 2;
  return 0;
}

SmbiosModel &Live(const char *member) {
  return LiveModel<SmbiosModel>(member);
}

EFIAPI EFI_STATUS SmbiosAdd(const EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producer,
                            EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TABLE_HEADER *record) {
  return Live("EFI_SMBIOS_PROTOCOL.Add").Add(self, producer, handle, record);
}
EFIAPI EFI_STATUS SmbiosUpdateString(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                                     UINTN *number, CHAR8 *text) {
  return Live("EFI_SMBIOS_PROTOCOL.UpdateString").UpdateString(self, handle, number, text);
}
EFIAPI EFI_STATUS SmbiosRemove(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE handle) {
  return Live("EFI_SMBIOS_PROTOCOL.Remove").Remove(self, handle);
}
EFIAPI EFI_STATUS SmbiosGetNext(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                                EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                                EFI_HANDLE *producer) {
  return Live("EFI_SMBIOS_PROTOCOL.GetNext").GetNext(self, handle, type, record, producer);
}

}  // namespace

// The strings follow the formatted area, each closed by a zero, and an empty one marks the end.
// With length 6 and the tail A, 0, B, 0, 0, n = 2 moves on from 6 to 8 and returns "B", while n =
// 3 meets the zero at 10 and returns an empty string.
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

std::vector<SmbiosRecord> SmbiosModel::Records() const {
  std::vector<SmbiosRecord> list;
  for (const auto &[handle, record] : records_) list.push_back(record);
  return list;
}

EFI_STATUS SmbiosModel::AddRecord(const std::vector<uint8_t> &bytes, EFI_SMBIOS_HANDLE *handle) {
  // The host's record is measured inside its own bytes only.
  if (MeasureRecord(bytes.data(), bytes.size()) == 0) return EFI_INVALID_PARAMETER;
  return Add(&interface_, nullptr, handle,
             reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(bytes.data()));
}

EFI_STATUS SmbiosModel::Add(const EFI_SMBIOS_PROTOCOL *self, EFI_HANDLE producer,
                            EFI_SMBIOS_HANDLE *handle, const EFI_SMBIOS_TABLE_HEADER *record) {
  SmbiosAddRecord log;
  firmware_.Stamp(log);
  // Each return from Add goes through here, so rejected calls are logged too, with whatever fields
  // were filled in by then.
  auto done = [&](EFI_STATUS status) {
    log.Status = status;
    adds_.push_back(log);
    return status;
  };
  if (self != &interface_ || handle == nullptr || record == nullptr)
    return done(EFI_INVALID_PARAMETER);
  log.RequestedHandle = *handle;
  log.Type = record->Type;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
  // The caller's string set must end within the bound; nothing past it is read.
  size_t size = MeasureRecord(bytes, record->Length + kMaxStringSetSize);
  if (size == 0) return done(EFI_INVALID_PARAMETER);

  EFI_SMBIOS_HANDLE assigned = *handle;
  if (assigned == SMBIOS_HANDLE_PI_RESERVED) {
    // Searches upwards for the lowest free handle: with 0, 1 and 3 in use, 2 is given. The search
    // ends below 0xFF00, and a caller's own choice from there up is refused in the next branch.
    assigned = 0;
    while (assigned < kFirstReservedHandle && records_.count(assigned) != 0) ++assigned;
    if (assigned == kFirstReservedHandle) return done(EFI_OUT_OF_RESOURCES);
  } else if (assigned >= kFirstReservedHandle) {
    return done(EFI_INVALID_PARAMETER);
  } else if (records_.count(assigned) != 0) {
    return done(EFI_ALREADY_STARTED);
  }

  SmbiosRecord copy;
  copy.Handle = assigned;
  copy.Producer = producer;
  copy.Bytes.assign(bytes, bytes + size);
  // The handle is written low byte first, so 0x0102 becomes 02 01. Only the copy changes; the
  // caller learns the number through *handle.
  copy.Bytes[2] = uint8_t(assigned);
  copy.Bytes[3] = uint8_t(assigned >> 8);
  records_[assigned] = std::move(copy);
  *handle = assigned;
  log.Handle = assigned;
  log.Size = size;
  return done(EFI_SUCCESS);
}

EFI_STATUS SmbiosModel::UpdateString(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle,
                                     UINTN *stringNumber, const CHAR8 *text) {
  if (self != &interface_ || handle == nullptr || stringNumber == nullptr || text == nullptr)
    return EFI_INVALID_PARAMETER;
  auto it = records_.find(*handle);
  if (it == records_.end()) return EFI_INVALID_PARAMETER;
  // Looks at 65 bytes at most, which is enough to tell a string of 64 characters, still accepted,
  // from a longer one.
  size_t length = strnlen(text, kMaxStringLength + 1);
  if (length > kMaxStringLength) return EFI_UNSUPPORTED;
  if (length == 0) return EFI_INVALID_PARAMETER;  // an empty string would end the set early
  std::vector<uint8_t> &bytes = it->second.Bytes;
  size_t at = bytes[1];
  for (UINTN index = 1; at < bytes.size() && bytes[at] != 0; ++index) {
    // This scan relies on the double zero that Add required of the record. The edit below replaces
    // only the text of one string with text that is not empty, so the closing zeros stay in place.
    size_t end = at;
    while (bytes[end] != 0) ++end;
    if (index == *stringNumber) {
      // The string keeps its number, and so do the ones after it. The vector may reallocate or
      // shift its bytes, so a record pointer obtained from GetNext before this must be fetched
      // again.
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
  // The reserved value starts the walk at the lowest handle. Otherwise upper_bound finds the next
  // higher one and needs no record at *handle itself, so a walk can go on after its current record
  // was removed: with 1 and 5 left, *handle 2 leads to 5. At the end the reserved value is written
  // back, so a further call starts over.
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

void SmbiosModel::Attach(BootContext &ctx) {
  const SmbiosSpec &spec = ctx.scenario.ModelSpec<SmbiosSpec>();
  if (!spec.present) return;
  SetVersion(spec.major, spec.minor);
  ctx.firmware.InstallProtocol(Guid(), Interface());
}

void SmbiosModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(SmbiosLog{Records(), adds_});
}

namespace {

using nlohmann::json;

void ParseSmbios(const Field &root, Scenario &s) {
  // Without the key the spec keeps its defaults, which are a present protocol with version 3.3.
  if (!root.Has("firmware") || !root["firmware"].Contains("smbios")) return;
  Field sm = root["firmware"]["smbios"];
  SmbiosSpec &spec = s.ModelSpec<SmbiosSpec>();
  if (sm.Off()) {
    spec.present = false;
    return;
  }
  sm.OnlyKeys({"major", "minor"});
  spec.present = true;
  if (sm.Has("major")) spec.major = uint8_t(sm["major"].Unsigned(0xFF));
  if (sm.Has("minor")) spec.minor = uint8_t(sm["minor"].Unsigned(0xFF));
}

void SmbiosJson(const BootResult &boot, json &report) {
  json records = json::array();
  for (const auto &r : boot.Log<SmbiosLog>().Records) {
    json strings = json::array();
    // String gives an empty result past the last string, which ends the loop. At most 16 strings
    // are listed, while "bytes" still shows the whole record.
    for (unsigned n = 1; n <= 16; ++n) {
      std::string s = r.String(n);
      if (s.empty()) break;
      strings.push_back(s);
    }
    records.push_back({{"handle", report::Hex(r.Handle, report::kHexDigits16)},
                       {"type", r.Type()},
                       {"length", r.Length()},
                       {"strings", strings},
                       {"bytes", report::HexBytes(r.Bytes)}});
    if (r.Type() == 221) records.back()["fvi"] = report::FviRecordJson(r.Bytes);
  }
  report["smbios_records"] = records;
}

void SmbiosText(std::ostream &out, const json &j) {
  report::Title(out, "SMBIOS records");
  out << "  (cache and processor records are not built yet)\n";
  if (j["smbios_records"].empty()) out << "  none\n";
  for (const auto &r : j["smbios_records"]) {
    out << "  handle " << report::S(r["handle"]) << ", type " << r["type"].get<unsigned>()
        << ", length " << r["length"].get<unsigned>();
    for (const auto &str : r["strings"]) out << ", \"" << report::S(str) << "\"";
    out << "\n";
    if (r.contains("fvi")) out << report::FviRecordText(r["fvi"]);
  }
}

std::string Summary(const json &j) {
  return "SMBIOS: " + std::to_string(j["smbios_records"].size()) +
         " record(s) (cache and processor records not built yet)";
}

void WarnSmbios(const Scenario &s, std::vector<ScenarioWarning> &warnings) {
  if (!s.ModelSpec<SmbiosSpec>().present)
    warnings.push_back(
        {"firmware.smbios", "no EFI_SMBIOS_PROTOCOL: the driver adds no SMBIOS record"});
}

}  // namespace

const ModelUnit &SmbiosUnit() {
  static const ModelUnit unit{"smbios",
                              {{"firmware", "smbios"}},
                              ParseSmbios,
                              MakeModelOnFirmware<SmbiosModel>,
                              {{"SMBIOS records", SmbiosJson, SmbiosText, Summary}},
                              WarnSmbios};
  return unit;
}

}  // namespace sim
