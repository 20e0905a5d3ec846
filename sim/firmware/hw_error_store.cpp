#include "sim/firmware/hw_error_store.h"

#include <cstring>
#include <set>

#include "sim/firmware/known_guids.h"
#include "sim/firmware/variables_model.h"
#include "sim/report/cper_decode.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/scenario_names.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr uint32_t kHwErrAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS |
                                      EFI_VARIABLE_HARDWARE_ERROR_RECORD;

const EFI_GUID &HwErrVendor() {
  return KnownGuidOf("EFI_HARDWARE_ERROR_VARIABLE");
}

void Put(std::vector<uint8_t> &to, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) to[offset + i] = uint8_t(value >> (8 * i));
}
void PutGuid(std::vector<uint8_t> &to, size_t offset, const EFI_GUID &guid) {
  std::memcpy(to.data() + offset, &guid, sizeof guid);
}

// The number a "HwErrRec" name ends in, when it is four hexadecimal digits; else 0.
uint64_t NumberOfName(const std::u16string &name) {
  if (name.size() != 12) return 0;
  uint64_t n = 0;
  for (size_t i = 8; i < 12; ++i) {
    const char16_t c = name[i];
    const int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                      : c >= u'A' && c <= u'F' ? c - u'A' + 10
                      : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                               : -1;
    if (digit < 0) return 0;
    n = n * 16 + uint64_t(digit);
  }
  return n;
}

// The 8 timestamp bytes as this platform's producers write them: plain numbers, byte 7 the
// ordinal century (21 for 2000 to 2099).
std::vector<uint8_t> TimestampBytes(const EFI_TIME &t) {
  return {t.Second,
          t.Minute,
          t.Hour,
          0,
          t.Day,
          t.Month,
          uint8_t(t.Year % 100),
          uint8_t(t.Year / 100 + 1)};
}

CperRecordSpec ParseCper(const Field &f, const std::u16string &name) {
  f.OnlyKeys({"section_type", "body", "severity", "notification_type", "platform_id", "creator_id",
              "timestamp", "record_id", "flags"});
  CperRecordSpec c;
  c.sectionType = ScenarioGuid(f["section_type"]);
  if (f.Has("body")) c.body = f["body"].Bytes(0x10000);
  if (f.Has("severity")) c.severity = uint32_t(f["severity"].Unsigned(UINT32_MAX));
  // The notification type of a record found at boot, unless the scenario says otherwise.
  c.notificationType = *GuidFromString("3D61A466-AB40-409A-A698-F362D464B38F");
  if (f.Has("notification_type")) c.notificationType = ScenarioGuid(f["notification_type"]);
  if (f.Has("platform_id")) {
    c.platformId = ScenarioGuid(f["platform_id"]);
    c.hasPlatformId = true;
  }
  if (f.Has("creator_id")) c.creatorId = ScenarioGuid(f["creator_id"]);
  if (f.Has("timestamp")) c.timestamp = TimestampBytes(ScenarioDateTime(f["timestamp"]));
  c.recordId = f.Has("record_id") ? f["record_id"].Unsigned() : NumberOfName(name);
  if (f.Has("flags")) c.flags = uint32_t(f["flags"].Unsigned(UINT32_MAX));
  return c;
}

}  // namespace

std::vector<uint8_t> BuildCperRecord(const CperRecordSpec &spec) {
  constexpr size_t kBody = 128 + 72;
  std::vector<uint8_t> r(kBody + spec.body.size());
  std::memcpy(r.data(), "CPER", 4);
  Put(r, 4, 0x0101, 2);      // Revision
  Put(r, 6, 0xFFFFFFFF, 4);  // Signature End
  Put(r, 10, 1, 2);          // Section Count
  Put(r, 12, spec.severity, 4);
  Put(r, 16, (spec.hasPlatformId ? 1 : 0) | (spec.timestamp.empty() ? 0 : 2), 4);
  Put(r, 20, r.size(), 4);  // Record Length
  if (!spec.timestamp.empty()) std::memcpy(r.data() + 24, spec.timestamp.data(), 8);
  PutGuid(r, 32, spec.platformId);
  PutGuid(r, 64, spec.creatorId);
  PutGuid(r, 80, spec.notificationType);
  Put(r, 96, spec.recordId, 8);
  Put(r, 104, spec.flags, 4);
  // The one section descriptor.
  Put(r, 128, kBody, 4);             // Section Offset
  Put(r, 132, spec.body.size(), 4);  // Section Length
  Put(r, 136, 0x0100, 2);            // Revision
  Put(r, 140, 1, 4);                 // Flags: primary
  PutGuid(r, 144, spec.sectionType);
  Put(r, 176, spec.severity, 4);
  if (!spec.body.empty()) std::memcpy(r.data() + kBody, spec.body.data(), spec.body.size());
  return r;
}

void ParseHwErrStore(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Has("hardware_error_store")) return;
  HwErrStoreSpec &spec = s.ModelSpec<HwErrStoreSpec>();
  const Field f = root["firmware"]["hardware_error_store"];
  if (f.Off()) {
    spec.takesRecords = false;
    return;
  }
  f.OnlyKeys({"max_variable_size", "size", "records"});
  if (f.Has("max_variable_size")) spec.maxVariableSize = f["max_variable_size"].Unsigned(1 << 24);
  if (f.Has("size")) spec.storeSize = f["size"].Unsigned(1ull << 30);
  if (!f.Has("records")) return;
  const Field list = f["records"];
  std::set<std::u16string> names;
  uint64_t used = 0;
  for (size_t i = 0; i < list.Size(); ++i) {
    const Field r = list.At(i);
    r.OnlyKeys({"name", "data", "cper", "comment"});
    HwErrRecordSpec record;
    record.name = Utf8ToUtf16(r["name"].String());
    if (record.name.size() >= kMaxVariableNameChars)
      r["name"].Fail("longer than " + std::to_string(kMaxVariableNameChars - 1) + " characters");
    if (const char *why = HardwareErrorRecordRefusal(record.name, HwErrVendor(), kHwErrAttributes))
      r["name"].Fail(why);
    if (!names.insert(record.name).second) r["name"].Fail("given twice");
    if (r.Has("data") == r.Has("cper")) r.Fail("give either \"data\" or \"cper\"");
    record.data = r.Has("data") ? r["data"].Bytes(0x10000)
                                : BuildCperRecord(ParseCper(r["cper"], record.name));
    const uint64_t size = VariableStoredSize(record.name, record.data.size());
    if (size > spec.maxVariableSize)
      r.Fail("the record takes " + std::to_string(size) +
             " bytes (name and data); the store takes at most " +
             std::to_string(spec.maxVariableSize) + " per record");
    used += size;
    if (used > spec.storeSize)
      r.Fail("the hardware-error store is full: the records up to this one take " +
             std::to_string(used) + " bytes of " + std::to_string(spec.storeSize));
    spec.records.push_back(std::move(record));
  }
}

void SetHwErrLimits(const HwErrStoreSpec &spec, VariableLimits &limits) {
  limits.MaxHwErrVariableSize = spec.maxVariableSize;
  limits.HwErrStorage = spec.storeSize;
  limits.HwErrRecords = spec.takesRecords;
}

void PresetHwErrRecords(Firmware &firmware, const HwErrStoreSpec &spec) {
  for (const HwErrRecordSpec &r : spec.records)
    if (!firmware.FindVariable(r.name, HwErrVendor()))
      firmware.PresetVariable(r.name, HwErrVendor(), kHwErrAttributes, r.data);
}

bool IsHwErrRecord(const Variable &v) {
  return (v.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 ||
         (v.Name.rfind(u"HwErrRec", 0) == 0 && GuidEqual(v.Guid, HwErrVendor()));
}

namespace {

const Variable *Find(const std::vector<Variable> &list, const std::u16string &name,
                     const EFI_GUID &guid) {
  for (const Variable &v : list)
    if (v.Name == name && GuidEqual(v.Guid, guid)) return &v;
  return nullptr;
}

uint64_t Used(const std::vector<Variable> &list) {
  uint64_t used = 0;
  for (const Variable &v : list)
    if ((v.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0)
      used += VariableStoredSize(v.Name, v.Data.size());
  return used;
}

// What the boot did to a record: it was there when the driver loaded and is gone (deleted),
// is there unchanged (kept) or changed (replaced); or it was not there and is now (written),
// or was written and deleted again in the same boot.
const char *WhatHappened(const Variable *atLoad, const Variable *atEnd) {
  if (atLoad != nullptr && atEnd == nullptr) return "deleted";
  if (atLoad != nullptr) return atLoad->Data == atEnd->Data ? "kept" : "replaced";
  return atEnd != nullptr ? "written" : "written and deleted";
}

void HwErrRecordsJson(const BootResult &boot, json &report) {
  const VariableLog &log = boot.Log<VariableLog>();
  std::vector<Variable> atEnd;
  for (const Variable &v : log.After)
    if (IsHwErrRecord(v)) atEnd.push_back(v);
  // Every record the boot found or wrote, in the order it was first seen.
  std::vector<std::pair<std::u16string, EFI_GUID>> order;
  auto see = [&](const std::u16string &name, const EFI_GUID &guid) {
    for (const auto &o : order)
      if (o.first == name && GuidEqual(o.second, guid)) return;
    order.push_back({name, guid});
  };
  for (const Variable &v : log.HwErrAtLoad) see(v.Name, v.Guid);
  for (const VariableWrite &w : log.Writes)
    if (w.Status == EFI_SUCCESS && !w.Delete &&
        IsHwErrRecord(Variable{w.Name, w.Guid, w.Attributes, {}}))
      see(w.Name, w.Guid);
  for (const Variable &v : atEnd) see(v.Name, v.Guid);

  json records = json::array();
  for (const auto &[name, guid] : order) {
    const Variable *before = Find(log.HwErrAtLoad, name, guid);
    const Variable *after = Find(atEnd, name, guid);
    json r = {{"name", Utf16ToUtf8(name)}, {"what", WhatHappened(before, after)}};
    report::PutGuid(r, "guid", guid);
    r["size_at_load"] = before ? json(before->Data.size()) : json(nullptr);
    r["size_at_end"] = after ? json(after->Data.size()) : json(nullptr);
    // The record as the OS finds it, or, for one deleted, as it was; a replaced one both ways.
    const Variable *shown = after ? after : before;
    r["cper"] = shown ? report::DecodeCper(shown->Data.data(), shown->Data.size()) : json(nullptr);
    if (before && after && before->Data != after->Data)
      r["cper_at_load"] = report::DecodeCper(before->Data.data(), before->Data.size());
    records.push_back(std::move(r));
  }
  report["hardware_error_records"] = {{"store",
                                       {{"takes_records", log.HwErrLimits.HwErrRecords},
                                        {"max_variable_size", log.HwErrLimits.MaxHwErrVariableSize},
                                        {"size", log.HwErrLimits.HwErrStorage},
                                        {"used_at_load", Used(log.HwErrAtLoad)},
                                        {"used_at_end", Used(atEnd)}}},
                                      {"records", records}};
}

void HwErrRecordsText(std::ostream &out, const json &j) {
  using report::S;
  const json &h = j["hardware_error_records"];
  report::Title(out, "Hardware-error records");
  const json &store = h["store"];
  if (!store["takes_records"].get<bool>())
    out << "  store: takes no hardware-error record (QueryVariableInfo answers EFI_UNSUPPORTED)\n";
  else
    out << "  store: " << store["size"].get<uint64_t>() << " bytes, at most "
        << store["max_variable_size"].get<uint64_t>() << " per record (name and data); "
        << store["used_at_load"].get<uint64_t>() << " bytes used when the driver loaded, "
        << store["used_at_end"].get<uint64_t>() << " at the end\n";
  if (h["records"].empty()) out << "  none\n";
  for (const json &r : h["records"]) {
    out << "  \"" << S(r["name"]) << "\" (" << report::GuidLabel(r, "guid")
        << "): " << S(r["what"]);
    if (!r["size_at_load"].is_null())
      out << ", " << r["size_at_load"].get<size_t>() << " bytes at load";
    if (!r["size_at_end"].is_null())
      out << ", " << r["size_at_end"].get<size_t>() << " bytes at the end";
    out << "\n";
    if (r.contains("cper_at_load")) {
      out << "    at load:\n";
      report::CperText(out, r["cper_at_load"], "      ");
      out << "    at the end:\n";
      report::CperText(out, r["cper"], "      ");
    } else if (!r["cper"].is_null()) {
      report::CperText(out, r["cper"], "    ");
    }
  }
}

std::string HwErrRecordsSummary(const json &j) {
  const json &records = j["hardware_error_records"]["records"];
  if (records.empty()) return "hardware-error records: none";
  std::string line;
  for (const char *what : {"deleted", "kept", "replaced", "written", "written and deleted"}) {
    size_t n = 0, damaged = 0;
    for (const json &r : records) {
      if (r["what"] != what) continue;
      ++n;
      damaged += !r["cper"].is_null() && !r["cper"]["problems"].empty();
    }
    if (n == 0) continue;
    line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    if (damaged != 0) line += " (" + std::to_string(damaged) + " not a sound CPER record)";
  }
  return "hardware-error records: " + line;
}

}  // namespace

ReportSection HwErrRecordsSection() {
  return {"hardware error records", HwErrRecordsJson, HwErrRecordsText, HwErrRecordsSummary};
}

}  // namespace sim
