/*
 * Turns the logs of a finished boot into figures, the figures into the "telemetry" part of the
 * JSON report, and that JSON into a text section and a summary line. One piece runs during the
 * boot: a small model copies the health variable before the driver's entry point is called, and
 * files the copy with the boot's logs for Telemetry to read afterwards. The text and summary
 * functions see the JSON alone, so its keys are a contract with TelemetryJson: some hold null when
 * there is no value, others are left out, and readers must test for the right one.
 */
#include "sim/report/telemetry_report.h"

#include <cstring>
#include <set>

#include "sim/firmware/known_guids.h"
#include "sim/firmware/variables_model.h"
#include "sim/protocols/acpi_tables.h"
#include "sim/protocols/firmware_management.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/model.h"

namespace sim::report {

namespace {

constexpr size_t kHealthVariableSize = 16;

// Decodes the variable's bytes, or gives nothing when the size is not exactly 16. A variable of
// another size therefore shows in the report as "none", just like one that does not exist.
std::optional<HealthVariable> HealthOf(const std::vector<uint8_t> &data) {
  if (data.size() != kHealthVariableSize) return std::nullopt;
  HealthVariable v;
  // Bytes 0 to 7 hold the average, lowest byte first, so the loop runs from byte 7 down and shifts
  // each one in. For example 00 CA 9A 3B 00 00 00 00 gives 0x3B9ACA00, which is 1,000,000,000 ns.
  for (size_t i = 8; i-- > 0;) v.AverageNs = v.AverageNs << 8 | data[i];
  // The count is the little-endian pair at bytes 8 and 9; bytes 10 to 15 are not read.
  v.BootCount = uint16_t(data[8] | data[9] << 8);
  return v;
}

// Must name the same GUID that TelemetryModel looks up at load, or the "before" and "after"
// figures would come from different variables.
const EFI_GUID &HealthGuid() {
  return KnownGuidOf("MotherBoardHealth GUID");
}

}  // namespace

// Works from the logs alone and changes nothing in the boot result. A missing source leaves its
// figure at the default: an optional stays empty, and without a table the record list is empty and
// the counts stay 0.
TelemetryFigures Telemetry(const BootResult &boot) {
  TelemetryFigures f;
  const AcpiLog &acpi = boot.Log<AcpiLog>();
  if (const AcpiTableImage *ptdt = acpi.Find("PTDT")) f.Ptdt = DecodePtdt(ptdt->Bytes);
  f.BootNs = acpi.OsLoaderStartNs;
  if (const auto &at = boot.Log<TelemetryLog>().HealthAtLoad) f.Before = HealthOf(*at);
  for (const Variable &v : boot.Log<VariableLog>().After)
    if (v.Name == u"MotherBoardHealth" && GuidEqual(v.Guid, HealthGuid()))
      f.After = HealthOf(v.Data);
  for (size_t i = 0; i < f.Ptdt.Records.size(); ++i) {
    const PtdtRecord &r = f.Ptdt.Records[i];
    f.Items += r.Type == 0;
    // A type 1 record shorter than 28 bytes is left out of the device and unhealthy counts and
    // cannot become the board-health record. RecordJson still lists it, so the report can show
    // more device records than it counts.
    if (r.Type != 1 || r.Length < 28) continue;
    ++f.Devices;
    f.Unhealthy += r.HealthOk == 0;
    // The first matching record wins. The test asks whether an index has been stored, not whether
    // it is nonzero, so a match at index 0 is kept. An index, unlike a pointer, stays right when
    // the figures are copied or moved.
    if (!f.BoardHealth && GuidEqual(r.InfoType, BoardHealthType())) f.BoardHealth = i;
  }
  return f;
}

}  // namespace sim::report

namespace sim {

namespace {

using nlohmann::json;
using report::S;

// One slot is a time at offset 0 and a 16-byte image type GUID at offset 16, which ends exactly at
// 32.
constexpr size_t kSlotSize = 32;

// Keeps "MotherBoardHealth" as the driver finds it when it loads.
class TelemetryModel : public Model {
 public:
  // RunPhases calls this hook before the phase's own Run, which for Entry is the call of the
  // driver's entry point. Reading the variable in PhaseEnds or in a later phase could pick up a
  // value the driver had already written.
  void PhaseBegins(BootContext &ctx, const BootPhase &phase) override {
    if (phase.Id != PhaseId::Entry) return;
    if (auto v =
            ctx.firmware.FindVariable(u"MotherBoardHealth", KnownGuidOf("MotherBoardHealth GUID")))
      log_.HealthAtLoad = v->Data;
  }
  // Hands over the log even when no variable was found, with HealthAtLoad empty. RunBoot captures
  // after the phases, also when a reset or an endless wait cut them short.
  void Capture(BootContext &ctx) override { ctx.result.Logs.Put(log_); }

 private:
  TelemetryLog log_;
};

// Formats the first seven bytes of a time: a little-endian year, then month, day, hour, minute and
// second. E8 07 02 1D 0C 1E 00 becomes "2024-02-29 12:30:00". Values are printed without a range
// check; even the largest bytes give 25 characters, which fit the buffer.
std::string EfiTimeText(const uint8_t *t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t[0] | t[1] << 8),
                t[2], t[3], t[4], t[5], t[6]);
  return text;
}

// The firmware image slots at the end of the board-health data: one per image whose
// GetImageInfo answered with descriptors (the placeholder stays when there is none).
json SlotsJson(const report::PtdtRecord &r, const BootResult &boot) {
  // A set of image indices, so an image that answered several calls counts as one slot.
  std::set<size_t> answered;  // both passes ask each image
  for (const auto &c : boot.Log<FirmwareImagesLog>().Calls)
    if (c.NameHandedOut) answered.insert(c.Image);
  const size_t images = answered.size();
  json slots = json::array();
  // The size test comes before the pointer arithmetic below, which would otherwise step in front
  // of the data when it is too short. Two images need at least 19 + 2 * 32 = 83 bytes; with less,
  // the list stays empty.
  if (images == 0 || r.Data.size() < 19 + images * kSlotSize) return slots;
  // Slots are found by counting back from the end: with 83 bytes and two images the first one
  // starts at 83 - 64 = 19.
  const uint8_t *at = r.Data.data() + r.Data.size() - images * kSlotSize;
  for (size_t i = 0; i < images; ++i, at += kSlotSize) {
    EFI_GUID type;
    // Copied rather than read through a cast pointer, because a slot can start at an address not
    // aligned for EFI_GUID.
    std::memcpy(&type, at + 16, sizeof type);
    json slot = {{"last_update", EfiTimeText(at)}};
    report::PutGuid(slot, "image_type_id", type);
    slots.push_back(slot);
  }
  return slots;
}

// The "kind" chosen here decides which other keys exist, and TelemetryText branches on it before
// reading them. "damage" and "board_health" are present only when there is something to say, so
// readers test for them with contains.
json RecordJson(const report::PtdtRecord &r, const BootResult &boot) {
  json j = {{"offset", r.Offset}, {"type", r.Type}, {"length", r.Length}, {"revision", r.Revision}};
  if (!r.Damage.empty()) j["damage"] = r.Damage;
  if (r.Type == 0) {
    j["kind"] = "item";
    j["name"] = report::PrintableUcs2(r.Name);
    j["body"] = report::HexBytes(r.Body);
  } else if (r.Type == 1) {
    j["kind"] = "device";
    j["health_ok"] = r.HealthOk;
    report::PutGuid(j, "info_type", r.InfoType);
    j["data_offset"] = r.DataOffset;
    j["device_text"] = report::PrintableUcs2(r.Text);
    j["data"] = report::HexBytes(r.Data);
    if (r.BoardHealth) {
      j["board_health"] = {{"average_ns", r.BoardHealth->AverageNs},
                           {"last_boot_ns", r.BoardHealth->LastBootNs},
                           {"boot_count", r.BoardHealth->BootCount},
                           {"slots", SlotsJson(r, boot)}};
    }
  } else {
    j["kind"] = "unknown";
  }
  return j;
}

// An empty optional becomes JSON null, so the key still exists and readers test it with is_null.
json HealthVariableJson(const std::optional<report::HealthVariable> &v) {
  if (!v) return nullptr;
  return {{"average_ns", v->AverageNs}, {"boot_count", v->BootCount}};
}

void TelemetryJson(const BootResult &boot, json &report) {
  const report::TelemetryFigures f = report::Telemetry(boot);
  json t;
  if (f.Ptdt.Present) {
    json records = json::array();
    for (const auto &r : f.Ptdt.Records) records.push_back(RecordJson(r, boot));
    // An empty WalkEnd means the walk did not stop early and is stored as null, which keeps the
    // text from printing that line.
    t["ptdt"] = {{"length", f.Ptdt.Length},
                 {"revision", f.Ptdt.Revision},
                 {"checksum_valid", f.Ptdt.ChecksumValid},
                 {"oem_id", f.Ptdt.OemId},
                 {"oem_table_id", f.Ptdt.OemTableId},
                 {"oem_revision", f.Ptdt.OemRevision},
                 {"creator_id", f.Ptdt.CreatorId},
                 {"creator_revision", report::Hex(f.Ptdt.CreatorRevision, report::kHexDigits32)},
                 {"item_records", f.Items},
                 {"device_records", f.Devices},
                 {"unhealthy", f.Unhealthy},
                 {"records", records},
                 {"walk_end", f.Ptdt.WalkEnd.empty() ? json(nullptr) : json(f.Ptdt.WalkEnd)}};
  } else {
    t["ptdt"] = nullptr;
  }
  json health = {{"boot_ns", f.BootNs ? json(*f.BootNs) : json(nullptr)},
                 {"before", HealthVariableJson(f.Before)},
                 {"after", HealthVariableJson(f.After)}};
  if (f.BoardHealth) {
    const report::PtdtRecord &r = f.Ptdt.Records[*f.BoardHealth];
    // Stored even when the record's timing data was not decoded; the threshold and the slow flag
    // below need that data.
    health["record_health_ok"] = r.HealthOk;
    if (r.BoardHealth) {
      // The judgement as the record states it: slow above 1.5 times the average.
      const uint64_t a = r.BoardHealth->AverageNs;
      // Tests for overflow by subtraction, which cannot itself wrap, and caps the threshold at the
      // largest value, where no boot counts as slow. The half rounds down: an average of 7 gives 7
      // + 3 = 10, so a last boot of 10 is in time and 11 is slow.
      const uint64_t threshold = a > UINT64_MAX - a / 2 ? UINT64_MAX : a + a / 2;
      health["threshold_ns"] = threshold;
      health["slow"] = r.BoardHealth->LastBootNs > threshold;
    }
  }
  t["board_health"] = health;
  // The driver's writes of hardware-error records, by phase (the first run at Ready to Boot,
  // the second inside ExitBootServices). The records themselves are decoded once, as CPER, in
  // the hardware-error records section.
  json records = json::array();
  // Keeps the order of the log and takes deletions and failed writes too; "deleted" and "status"
  // tell them apart.
  for (const VariableWrite &w : boot.Log<VariableLog>().Writes) {
    if (!GuidEqual(w.Guid, KnownGuidOf("EFI_HARDWARE_ERROR_VARIABLE"))) continue;
    records.push_back({{"name", report::PrintableUcs2(w.Name)},
                       {"deleted", w.Delete},
                       {"size", w.Size},
                       {"phase", w.Phase},
                       {"status", report::StatusName(w.Status)}});
  }
  t["hardware_error_writes"] = records;
  report["telemetry"] = t;
}

// Accepts null because the boot time is null when the log has no OS-loader start.
std::string MsText(const json &ns) {
  return ns.is_null() ? std::string("none") : report::Ms(ns.get<uint64_t>());
}

// Reading a missing key through a const json reference is undefined in nlohmann::json, so a key
// read here without a contains test must be one TelemetryJson sets on that path.
void TelemetryText(std::ostream &out, const json &j) {
  report::Title(out, "Telemetry");
  const json &t = j["telemetry"];
  if (t["ptdt"].is_null()) {
    out << "  no \"PTDT\" table in the ACPI tables the OS finds\n";
  } else {
    const json &p = t["ptdt"];
    out << "  PTDT as the OS finds it: " << p["length"].get<uint32_t>() << " bytes, revision "
        << p["revision"].get<unsigned>() << ", checksum "
        << (p["checksum_valid"].get<bool>() ? "right" : "WRONG") << ", OEM \"" << S(p["oem_id"])
        << "\" \"" << S(p["oem_table_id"]) << "\" revision " << p["oem_revision"].get<uint32_t>()
        << ", creator \"" << S(p["creator_id"]) << "\" " << S(p["creator_revision"]) << "\n";
    out << "  " << p["item_records"].get<size_t>() << " item and "
        << p["device_records"].get<size_t>() << " device record(s), "
        << p["unhealthy"].get<size_t>() << " unhealthy\n";
    for (const auto &r : p["records"]) {
      out << "  " << S(r["kind"]) << " record at " << r["offset"].get<size_t>() << ", "
          << r["length"].get<unsigned>() << " bytes";
      if (S(r["kind"]) == "item") {
        out << ": \"" << S(r["name"]) << "\", body " << S(r["body"]);
      } else if (S(r["kind"]) == "device") {
        out << ": " << (r["health_ok"].get<unsigned>() != 0 ? "healthy" : "UNHEALTHY") << ", "
            << report::GuidLabel(r, "info_type") << ", \"" << S(r["device_text"]) << "\", data "
            << (S(r["data"]).empty() ? std::string("none") : S(r["data"]));
      } else {
        out << ": type " << r["type"].get<unsigned>();
      }
      if (r.contains("damage")) out << " (DAMAGED: " << S(r["damage"]) << ")";
      out << "\n";
      if (r.contains("board_health")) {
        const json &b = r["board_health"];
        out << "    board health: average " << MsText(b["average_ns"]) << ", last boot "
            << MsText(b["last_boot_ns"]) << ", boot count " << b["boot_count"].get<unsigned>()
            << "\n";
        for (const auto &s : b["slots"])
          out << "    firmware image " << report::GuidLabel(s, "image_type_id") << ", last updated "
              << S(s["last_update"]) << "\n";
      }
    }
    if (!p["walk_end"].is_null()) out << "  the walk stopped early: " << S(p["walk_end"]) << "\n";
  }
  const json &h = t["board_health"];
  out << "  boot health: this boot " << MsText(h["boot_ns"]) << " (FBPT OS-loader StartImage)";
  for (const char *when : {"before", "after"}) {
    const json &v = h[when];
    // Wrapped in std::string because comparing the bare const char pointers would compare
    // addresses, not text.
    out << (std::string(when) == "before" ? "; MotherBoardHealth at load " : ", after ");
    if (v.is_null())
      out << "none";
    else
      out << MsText(v["average_ns"]) << " over " << v["boot_count"].get<unsigned>() << " boot(s)";
  }
  // "slow" is written together with "threshold_ns", so this one test covers both reads.
  if (h.contains("threshold_ns"))
    out << "; threshold " << MsText(h["threshold_ns"]) << ": "
        << (h["slow"].get<bool>() ? "SLOW" : "in time");
  if (h.contains("record_health_ok"))
    out << "; board-health record "
        << (h["record_health_ok"].get<unsigned>() != 0 ? "healthy" : "UNHEALTHY");
  out << "\n";
  if (!t["hardware_error_writes"].empty())
    out << "  hardware-error records the driver deleted and wrote (each decoded under "
           "Hardware-error records):\n";
  for (const auto &w : t["hardware_error_writes"])
    out << "    " << S(w["phase"]) << ": " << (w["deleted"].get<bool>() ? "deleted " : "wrote ")
        << S(w["name"]) << (w["deleted"].get<bool>() ? "" : " (" + S(w["size"]) + " bytes)")
        << " -> " << S(w["status"]) << "\n";
}

// Without a PTDT the line ends there, with no boot figures even if the health variable exists.
std::string TelemetrySummary(const json &j) {
  const json &t = j["telemetry"];
  if (t["ptdt"].is_null()) return "telemetry: no PTDT table";
  const json &p = t["ptdt"];
  const json &h = t["board_health"];
  // The hardware-error records have a line of their own.
  std::string line = "telemetry: PTDT of " + std::to_string(p["length"].get<uint32_t>()) +
                     " bytes, " + std::to_string(p["item_records"].get<size_t>()) + " item and " +
                     std::to_string(p["device_records"].get<size_t>()) + " device record(s), " +
                     std::to_string(p["unhealthy"].get<size_t>()) + " unhealthy";
  // The boot time and average appear only when the variable could be decoded at the end of the
  // boot.
  if (!h["after"].is_null())
    line += "; boot " + MsText(h["boot_ns"]) + ", average " + MsText(h["after"]["average_ns"]) +
            " over " + std::to_string(h["after"]["boot_count"].get<unsigned>()) + " boot(s)" +
            (h.contains("slow") && h["slow"].get<bool>() ? ": SLOW" : "");
  return line;
}

}  // namespace

const ModelUnit &TelemetryUnit() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The section name matches the key that TelemetryJson fills and the other two functions
  // read.
  static const ModelUnit unit{"telemetry",
                              {},
                              nullptr,
                              MakeModel<TelemetryModel>,
                              {{"telemetry", TelemetryJson, TelemetryText, TelemetrySummary}}};
  return unit;
}

}  // namespace sim
