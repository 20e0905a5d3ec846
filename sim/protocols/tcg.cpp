/*
 * Gives the driver a simulated TPM 1.2 and reports what the driver did with it. ParseTcg turns the
 * scenario's JSON into a TcgSpec; Attach reads that, has PowerOn fill the log with the firmware's
 * own events, and then installs the protocol. A driver call enters through a free function in the
 * protocol table, which finds the live model and passes the call on. The model keeps PCR banks,
 * events, raw log bytes and call records together in log_, which Capture puts into the boot
 * result. TcgJson builds the report section from that log, and TcgText prints from the JSON, not
 * from the log.
 */
#include "sim/protocols/tcg.h"

#include <cstring>

#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

using nlohmann::json;

// TCG_PCR_EVENT as it stands on paper: PCRIndex, EventType, the 20-byte Digest, EventSize,
// then the event data.
constexpr size_t kPcrEventPcrIndexOffset = 0;
// The fields follow one another without padding: 4 bytes of PCRIndex, 4 of EventType, 20 of Digest
// (8 to 27), 4 of EventSize (28 to 31), so the data starts at 32.
constexpr size_t kPcrEventTypeOffset = 4;
constexpr size_t kPcrEventDigestOffset = 8;
constexpr size_t kPcrEventSizeOffset = 28;
constexpr size_t kPcrEventDataOffset = 32;
constexpr uint32_t kAlgorithmSha1 = 4;  // TPM_ALG_SHA

// The protocol table holds plain function pointers, so this free function finds the model object
// and forwards to it. self goes along unchecked because the model itself compares it with its own
// interface.
EFIAPI EFI_STATUS TcgHashLogExtendEvent(EFI_TCG_PROTOCOL *self, EFI_PHYSICAL_ADDRESS hashData,
                                        UINT64 hashDataLen, TCG_ALGORITHM_ID algorithm,
                                        TCG_PCR_EVENT *event, UINT32 *eventNumber,
                                        EFI_PHYSICAL_ADDRESS *lastEntry) {
  return LiveModel<TcgModel>("EFI_TCG_PROTOCOL.HashLogExtendEvent")
      .HashLogExtendEvent(self, hashData, hashDataLen, algorithm, event, eventNumber, lastEntry);
}

// Shared answer of the four members below: the firmware notes the member by name, and the driver
// gets EFI_UNSUPPORTED without the log being touched.
EFI_STATUS TcgUnsupported(const char *member) {
  LiveModel<TcgModel>(member);
  LiveFirmware(member).NoteUnsupported(member);
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS TcgStatusCheck(EFI_TCG_PROTOCOL *, TCG_EFI_BOOT_SERVICE_CAPABILITY *, UINT32 *,
                                 EFI_PHYSICAL_ADDRESS *, EFI_PHYSICAL_ADDRESS *) {
  return TcgUnsupported("EFI_TCG_PROTOCOL.StatusCheck");
}
EFIAPI EFI_STATUS TcgHashAll(EFI_TCG_PROTOCOL *, UINT8 *, UINT64, TCG_ALGORITHM_ID, UINT64 *,
                             UINT8 **) {
  return TcgUnsupported("EFI_TCG_PROTOCOL.HashAll");
}
EFIAPI EFI_STATUS TcgLogEvent(EFI_TCG_PROTOCOL *, TCG_PCR_EVENT *, UINT32 *, UINT32) {
  return TcgUnsupported("EFI_TCG_PROTOCOL.LogEvent");
}
EFIAPI EFI_STATUS TcgPassThroughToTpm(EFI_TCG_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) {
  return TcgUnsupported("EFI_TCG_PROTOCOL.PassThroughToTpm");
}

}  // namespace

// interface_ starts zeroed, so a member left out here would stay a null pointer and a driver
// calling it would jump to address zero.
TcgModel::TcgModel(Firmware &firmware) : firmware_(firmware) {
  interface_.StatusCheck = TcgStatusCheck;
  interface_.HashAll = TcgHashAll;
  interface_.LogEvent = TcgLogEvent;
  interface_.PassThroughToTpm = TcgPassThroughToTpm;
  interface_.HashLogExtendEvent = TcgHashLogExtendEvent;
}

// Keeps the raw bytes and the event list in step, one record and one entry per call. The record is
// encoded before the event is moved away. The start is remembered as an offset and turned into an
// address after the append.
const uint8_t *TcgModel::Append(tpm::LogEvent event) {
  const size_t at = log_.Bytes.size();
  tpm::AppendEvent1Record(log_.Bytes, event);
  log_.Events.push_back(std::move(event));
  return log_.Bytes.data() + at;
}

void TcgModel::PowerOn(const tpm::TpmSpec &spec) {
  // Starting from an empty log also clears the PCR banks and the call list, so nothing carries
  // over from an earlier power-on.
  log_ = {};
  log_.Present = spec.present;
  log_.ScenarioStatus = spec.status;
  log_.Capacity = spec.logSize;
  // The log never grows past its capacity, so the addresses handed out stay valid.
  log_.Bytes.reserve(spec.logSize);
  for (const tpm::FirmwareEvent &f : spec.events) {
    // The digest covers the event's own data here, whereas a driver call may hash one buffer and
    // log another.
    tpm::LogEvent e = tpm::Measure(log_.Banks, f.Pcr, f.Type, f.Data.data(), f.Data.size(), false);
    firmware_.Stamp(e);
    e.Data = f.Data;
    e.ByFirmware = true;
    Append(std::move(e));
  }
}

// PowerOn comes before InstallProtocol, so the firmware's events are already in the log when the
// driver can first find the protocol.
void TcgModel::Attach(BootContext &ctx) {
  const TcgSpec &spec = ctx.scenario.ModelSpec<TcgSpec>();
  if (!spec.present) return;
  PowerOn(spec);
  ctx.firmware.InstallProtocol(Guid(), Interface());
}

void TcgModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(log_);
}

// Runs the checks in a fixed order, then measures, then logs. Each way out passes through done, so
// a rejected call leaves a TcgCall too. Nothing is extended or written to the caller's memory
// until the last check has passed.
EFI_STATUS TcgModel::HashLogExtendEvent(EFI_TCG_PROTOCOL *self, EFI_PHYSICAL_ADDRESS hashData,
                                        UINT64 hashDataLen, TCG_ALGORITHM_ID algorithm,
                                        TCG_PCR_EVENT *event, UINT32 *eventNumber,
                                        EFI_PHYSICAL_ADDRESS *lastEntry) {
  TcgCall call;
  firmware_.Stamp(call);
  call.Algorithm = algorithm;
  call.DataLength = hashDataLen;
  // Stores a copy of call, so any field that should show in the report must be set before done
  // runs.
  auto done = [&](EFI_STATUS status, std::string why = {}) {
    call.Status = status;
    call.Why = std::move(why);
    log_.Calls.push_back(call);
    return status;
  };
  // A call the checks turn down is one firmware refuses: the verdict warns of it.
  auto refuse = [&](std::string why) {
    // The message depends on how far the call got: EventSize is quoted once the event has been
    // read, and "no event" stands in its place before that.
    firmware_.NoteRefusal("EFI_TCG_PROTOCOL.HashLogExtendEvent(" + std::to_string(hashDataLen) +
                          " byte(s) to hash, algorithm " + std::to_string(algorithm) + ", " +
                          (call.EventGiven ? "event EventSize " + std::to_string(call.EventSize)
                                           : std::string("no event")) +
                          "): " + why);
    return done(EFI_INVALID_PARAMETER, std::move(why));
  };
  // For pointers that real firmware would dereference: the fault is reported first, then the call
  // is refused like any other bad one.
  auto fault = [&](const std::string &what) {
    firmware_.Owner().Fault("EFI_TCG_PROTOCOL.HashLogExtendEvent: " + what);
    return refuse(what);
  };
  if (self != &interface_) return refuse("This is not the protocol");
  if (event == nullptr) return refuse("no event");
  auto *bytes = reinterpret_cast<uint8_t *>(event);
  call.Pcr = tpm::Read32(bytes, kPcrEventPcrIndexOffset);
  call.Type = tpm::Read32(bytes, kPcrEventTypeOffset);
  call.EventSize = tpm::Read32(bytes, kPcrEventSizeOffset);
  call.EventGiven = true;
  // Goes through done and not refuse, so no refusal is noted. It comes before the PCR check:
  // another algorithm with PCR 30 answers EFI_UNSUPPORTED, not EFI_INVALID_PARAMETER.
  if (algorithm != kAlgorithmSha1)
    return done(EFI_UNSUPPORTED,
                "algorithm " + std::to_string(algorithm) + ", not TPM_ALG_SHA (4)");
  if (call.Pcr >= tpm::kPcrCount)
    return refuse("PCR index " + std::to_string(call.Pcr) + ", not below 24");
  // Both sizes come from the caller, so they are bounded before they are used for hashing, copying
  // or the room calculation.
  if (call.EventSize > tpm::kMaxEventData || hashDataLen > tpm::kMaxEventData)
    return refuse("more data than the model takes");
  const auto *data = reinterpret_cast<const uint8_t *>(hashData);
  if (data == nullptr && hashDataLen != 0)
    return fault("a null HashData of " + std::to_string(hashDataLen) +
                 " bytes (firmware hashes it at once)");
  if (eventNumber == nullptr || lastEntry == nullptr)
    return fault("a null EventNumber or EventLogLastEntry (firmware writes through both)");
  // Comes after the parameter checks, so a malformed call gets its own error even when the
  // scenario's TPM fails.
  if (EFI_ERROR(log_.ScenarioStatus))
    return done(log_.ScenarioStatus, "the TPM fails, as the scenario says");
  // Must stay ahead of Measure, which extends the PCR. A record that fills the log exactly is
  // accepted: with a capacity of 1000 and 950 bytes used, a 50-byte record fits and a 51-byte one
  // does not.
  if (log_.Bytes.size() + tpm::Event1RecordSize(call.EventSize) > log_.Capacity)
    return done(EFI_OUT_OF_RESOURCES, "the log has no room for the event; nothing extended");

  // Hashes the HashData buffer; the event's data is logged but is not part of the digest.
  tpm::LogEvent e = tpm::Measure(log_.Banks, call.Pcr, call.Type, data, hashDataLen, false);
  firmware_.Stamp(e);
  // Hands the digest back in the caller's event. Its 20 bytes end right before EventSize.
  std::memcpy(bytes + kPcrEventDigestOffset, e.Sha1Value.data(), e.Sha1Value.size());
  e.Data.assign(bytes + kPcrEventDataOffset, bytes + kPcrEventDataOffset + call.EventSize);
  // Taken before Append adds the entry, so the count is the new index: after two firmware events
  // the driver's first event gets number 2.
  call.EventNumber = uint32_t(log_.Events.size());
  *eventNumber = call.EventNumber;
  *lastEntry = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Append(std::move(e)));
  call.Logged = true;
  return done(EFI_SUCCESS);
}

namespace {

void ParseTcg(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("tcg")) return;
  // Passes the record size function and 0 bytes of fixed overhead, as this log starts directly
  // with its first event.
  tpm::ParseTpmSection(root["firmware"]["tcg"], s.ModelSpec<TcgSpec>(), tpm::Event1RecordSize, 0);
}

// Values that do not apply become null: the event when none was read, the reason when empty, and
// the number when nothing was logged, so that 0 always means the first event. A type without a
// known name is shown in hex.
json TcgCallsJson(const std::vector<TcgCall> &calls) {
  json list = json::array();
  for (const TcgCall &c : calls) {
    json event = nullptr;
    if (c.EventGiven) {
      const std::string type = tpm::EventTypeName(c.Type);
      event = {{"pcr", c.Pcr},
               {"type", type.empty() ? report::Hex(c.Type, report::kHexDigits32) : type},
               {"event_size", c.EventSize}};
    }
    list.push_back({{"phase", c.Phase},
                    {"algorithm", c.Algorithm},
                    {"data_length", c.DataLength},
                    {"event", event},
                    {"status", report::StatusName(c.Status)},
                    {"why", c.Why.empty() ? json(nullptr) : json(c.Why)},
                    {"logged", c.Logged},
                    {"event_number", c.Logged ? json(c.EventNumber) : json(nullptr)}});
  }
  return list;
}

void TcgJson(const BootResult &boot, json &report) {
  const TcgLog &log = boot.Log<TcgLog>();
  report["tcg"] = tpm::SectionJson(log, "TCG_PCR_EVENT (SHA-1)", false, TcgCallsJson(log.Calls));
}

// Needs the section TcgJson wrote, since a const lookup of a missing key is undefined in this JSON
// library.
void TcgText(std::ostream &out, const json &j) {
  using report::S;
  const json &t = j["tcg"];
  if (!tpm::SectionHeadText(out, "TPM 1.2 (EFI_TCG_PROTOCOL)", "SHA-1 event log", t)) return;
  for (const json &c : t["calls"]) {
    out << "  " << S(c["phase"]) << ": HashLogExtendEvent(" << c["data_length"].get<uint64_t>()
        << " byte(s) to hash, algorithm " << c["algorithm"].get<uint32_t>();
    const json &e = c["event"];
    if (e.is_object())
      out << ", PCR " << e["pcr"].get<uint32_t>() << ", " << S(e["type"]) << ", EventSize "
          << e["event_size"].get<uint32_t>();
    else
      out << ", no event";
    out << tpm::CallOutcomeText(c);
    // event_number is null for a call that was not logged, and reading null as a number would
    // throw.
    if (c["logged"].get<bool>()) out << " as event " << c["event_number"].get<uint32_t>();
    out << "\n";
  }
  tpm::SectionLogText(out, t, "SHA-1 bank");
}

}  // namespace

// Ties the scenario key, parser, model factory and report functions together. The unit is built on
// the first call, and later calls return the same object.
const ModelUnit &TcgUnit() {
  static const ModelUnit unit{"tcg",
                              {{"firmware", "tcg"}},
                              ParseTcg,
                              MakeModelOnFirmware<TcgModel>,
                              {{"TPM 1.2", TcgJson, TcgText}}};
  return unit;
}

}  // namespace sim
