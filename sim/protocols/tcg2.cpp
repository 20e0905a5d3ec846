/*
 * Gives the driver a simulated TPM 2.0 with a crypto-agile event log and reports how it was used.
 * The scenario's settings pass through ParseTcg2 into a Tcg2Spec, from which PowerOn writes the
 * Spec ID record and the firmware's events before Attach installs the protocol. A driver call is
 * forwarded from the protocol table to the live model, which checks flags and event header and
 * leaves the extending and logging to Measure. All results gather in log_, which Capture puts into
 * the boot result for Tcg2Json; Tcg2Text then prints from that JSON.
 */
#include "sim/protocols/tcg2.h"

#include <cstring>

#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

using nlohmann::json;

// EFI_TCG2_EVENT as it stands on paper: Size, then the header (HeaderSize, HeaderVersion,
// PCRIndex, EventType), then the event data.
constexpr size_t kTcg2EventSizeOffset = 0;
// The layout is packed: the 2-byte HeaderVersion at 8 puts PCRIndex at 10 and EventType at 14,
// neither on a 4-byte boundary. That is why the fields are read by byte offset.
constexpr size_t kTcg2HeaderSizeOffset = 4;
constexpr size_t kTcg2HeaderVersionOffset = 8;
constexpr size_t kTcg2PcrIndexOffset = 10;
constexpr size_t kTcg2EventTypeOffset = 14;
constexpr size_t kTcg2EventDataOffset = 18;
// Counts the header alone, its own 4 bytes included: 4 + 2 + 4 + 4 = 14. With the 4-byte Size in
// front, the event data starts at 18.
constexpr uint32_t kTcg2HeaderSize = 14;
constexpr uint16_t kTcg2HeaderVersion = 1;
// The two flag bits the model knows; a call with any other bit set is refused.
constexpr uint64_t kExtendOnly = 0x1;
constexpr uint64_t kPeCoffImage = 0x10;

// Bridges the plain function pointer in the protocol table to the model object; the self check is
// left to the model.
EFIAPI EFI_STATUS Tcg2HashLogExtendEvent(EFI_TCG2_PROTOCOL *self, UINT64 flags,
                                         EFI_PHYSICAL_ADDRESS dataToHash, UINT64 dataToHashLen,
                                         EFI_TCG2_EVENT *event) {
  return LiveModel<Tcg2Model>("EFI_TCG2_PROTOCOL.HashLogExtendEvent")
      .HashLogExtendEvent(self, flags, dataToHash, dataToHashLen, event);
}

// Shared answer of the six members below: the firmware notes the member by name, and the PCRs and
// the log stay as they are.
EFI_STATUS Tcg2Unsupported(const char *member) {
  LiveModel<Tcg2Model>(member);
  LiveFirmware(member).NoteUnsupported(member);
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS Tcg2GetCapability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *) {
  return Tcg2Unsupported("EFI_TCG2_PROTOCOL.GetCapability");
}
EFIAPI EFI_STATUS Tcg2GetEventLog(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT,
                                  EFI_PHYSICAL_ADDRESS *, EFI_PHYSICAL_ADDRESS *, BOOLEAN *) {
  return Tcg2Unsupported("EFI_TCG2_PROTOCOL.GetEventLog");
}
EFIAPI EFI_STATUS Tcg2SubmitCommand(EFI_TCG2_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) {
  return Tcg2Unsupported("EFI_TCG2_PROTOCOL.SubmitCommand");
}
EFIAPI EFI_STATUS Tcg2GetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32 *) {
  return Tcg2Unsupported("EFI_TCG2_PROTOCOL.GetActivePcrBanks");
}
EFIAPI EFI_STATUS Tcg2SetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32) {
  return Tcg2Unsupported("EFI_TCG2_PROTOCOL.SetActivePcrBanks");
}
EFIAPI EFI_STATUS Tcg2GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32 *, UINT32 *) {
  return Tcg2Unsupported("EFI_TCG2_PROTOCOL.GetResultOfSetActivePcrBanks");
}

}  // namespace

// Fills the table that Interface() hands out. interface_ belongs to the model, so the model must
// outlive any use of the installed protocol.
Tcg2Model::Tcg2Model(Firmware &firmware) : firmware_(firmware) {
  interface_.GetCapability = Tcg2GetCapability;
  interface_.GetEventLog = Tcg2GetEventLog;
  interface_.HashLogExtendEvent = Tcg2HashLogExtendEvent;
  interface_.SubmitCommand = Tcg2SubmitCommand;
  interface_.GetActivePcrBanks = Tcg2GetActivePcrBanks;
  interface_.SetActivePcrBanks = Tcg2SetActivePcrBanks;
  interface_.GetResultOfSetActivePcrBanks = Tcg2GetResultOfSetActivePcrBanks;
}

// The record is encoded first because the move leaves the event's contents unspecified.
void Tcg2Model::Append(tpm::LogEvent event) {
  tpm::AppendEvent2Record(log_.Bytes, event);
  log_.Events.push_back(std::move(event));
}

// Rebuilds the log from nothing: the Spec ID record first, then the scenario's events in their
// given order.
void Tcg2Model::PowerOn(const tpm::TpmSpec &spec) {
  log_ = {};
  log_.Present = spec.present;
  log_.ScenarioStatus = spec.status;
  log_.Capacity = spec.logSize;
  // The Spec ID record is written directly and not through Append, which would encode it as an
  // ordinary crypto-agile record. No Measure call is made for it, so it changes no PCR.
  log_.Bytes = tpm::SpecIdRecord();
  // The matching entry for the event list, so that Events[0] describes the first record in Bytes
  // and the two stay aligned.
  tpm::LogEvent specId;
  firmware_.Stamp(specId);
  specId.Type = tpm::kEvNoAction;
  specId.Data = tpm::SpecIdEventData();
  specId.ByFirmware = specId.SpecId = true;
  log_.Events.push_back(specId);
  // The firmware measured these before the driver loaded (the scenario checked they fit).
  for (const tpm::FirmwareEvent &f : spec.events) {
    // Extends the banks in list order. A PCR value depends on the order of its extends, so
    // reordering the events would change the result.
    tpm::LogEvent e = tpm::Measure(log_.Banks, f.Pcr, f.Type, f.Data.data(), f.Data.size(), true);
    firmware_.Stamp(e);
    e.Data = f.Data;
    e.ByFirmware = true;
    Append(std::move(e));
  }
}

void Tcg2Model::Attach(BootContext &ctx) {
  const Tcg2Spec &spec = ctx.scenario.ModelSpec<Tcg2Spec>();
  // Without a TPM nothing is powered on or installed, and a fresh model's log keeps Present false.
  if (!spec.present) return;
  PowerOn(spec);
  ctx.firmware.InstallProtocol(Guid(), Interface());
}

void Tcg2Model::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(log_);
}

// Checks the call from the outside in: the protocol pointer, the event's Size, its header, the
// flags, the data to hash, then the scenario's TPM status. Only a call that passes them all
// reaches Measure. Each exit goes through done, so rejected calls are recorded as well.
EFI_STATUS Tcg2Model::HashLogExtendEvent(EFI_TCG2_PROTOCOL *self, UINT64 flags,
                                         EFI_PHYSICAL_ADDRESS dataToHash, UINT64 dataToHashLen,
                                         EFI_TCG2_EVENT *event) {
  Tcg2Call call;
  firmware_.Stamp(call);
  call.Flags = flags;
  call.DataLength = dataToHashLen;
  // Records a copy of call, so fields set after this point would be lost.
  auto done = [&](EFI_STATUS status, std::string why = {}) {
    call.Status = status;
    call.Why = std::move(why);
    log_.Calls.push_back(call);
    return status;
  };
  // A call the checks turn down is one firmware refuses: the verdict warns of it.
  auto refuse = [&](std::string why) {
    // Quotes the event's Size once it has been read; before that the message says "no event".
    firmware_.NoteRefusal(
        "EFI_TCG2_PROTOCOL.HashLogExtendEvent(flags " + report::Hex(flags) + ", " +
        std::to_string(dataToHashLen) + " byte(s) to hash, " +
        (call.EventGiven ? "event Size " + std::to_string(call.Size) : std::string("no event")) +
        "): " + why);
    return done(EFI_INVALID_PARAMETER, std::move(why));
  };
  if (self != &interface_) return refuse("This is not the protocol");
  if (event == nullptr) return refuse("no event");
  const auto *bytes = reinterpret_cast<const uint8_t *>(event);
  // Only the 4 bytes of Size are read at this stage, because a short event may end before the
  // header does.
  call.Size = tpm::Read32(bytes, kTcg2EventSizeOffset);
  call.EventGiven = true;
  // The header is read only once Size says it is there.
  if (call.Size < kTcg2EventDataOffset)
    return refuse("Size " + std::to_string(call.Size) + " does not cover Size and the header");
  // Set apart from EventGiven so the report can tell an event whose header was read from one where
  // only Size is known.
  call.EventRead = true;
  call.HeaderSize = tpm::Read32(bytes, kTcg2HeaderSizeOffset);
  call.HeaderVersion = tpm::Read16(bytes, kTcg2HeaderVersionOffset);
  call.Pcr = tpm::Read32(bytes, kTcg2PcrIndexOffset);
  call.Type = tpm::Read32(bytes, kTcg2EventTypeOffset);
  if (call.HeaderSize != kTcg2HeaderSize)
    return refuse("HeaderSize " + std::to_string(call.HeaderSize) + ", not 14");
  if (call.HeaderVersion != kTcg2HeaderVersion)
    return refuse("HeaderVersion " + std::to_string(call.HeaderVersion) + ", not 1");
  if (call.Pcr >= tpm::kPcrCount)
    return refuse("PCR index " + std::to_string(call.Pcr) + ", not below 24");
  // Size is at least 18 by now, so the unsigned subtraction cannot wrap.
  if (call.Size - kTcg2EventDataOffset > tpm::kMaxEventData)
    return refuse("event data of " + std::to_string(call.Size - kTcg2EventDataOffset) +
                  " bytes, more than the model takes");
  // Clears the two known bits and refuses if anything is left: flags 0x2 leaves 0x2, while 0x11
  // leaves 0. It runs before the PE/COFF check, so 0x12 is refused as unknown and not answered
  // with EFI_UNSUPPORTED.
  if ((flags & ~(kExtendOnly | kPeCoffImage)) != 0) return refuse("unknown flags");
  // A valid request the model does not carry out, so it ends through done without a refusal being
  // noted.
  if ((flags & kPeCoffImage) != 0)
    return done(EFI_UNSUPPORTED, "the simulated TPM hashes no PE/COFF images");
  if (dataToHashLen > tpm::kMaxEventData) return refuse("more data to hash than the model takes");
  const auto *data = reinterpret_cast<const uint8_t *>(dataToHash);
  // A null pointer with length 0 is accepted and hashes no bytes.
  if (data == nullptr && dataToHashLen != 0) {
    firmware_.Owner().Fault("EFI_TCG2_PROTOCOL.HashLogExtendEvent: a null DataToHash of " +
                            std::to_string(dataToHashLen) + " bytes (firmware hashes it at once)");
    return refuse("a null DataToHash with a length");
  }
  // Returns before Measure, so a failing TPM extends and logs nothing.
  if (EFI_ERROR(log_.ScenarioStatus))
    return done(log_.ScenarioStatus, "the TPM fails, as the scenario says");
  const EFI_STATUS status = Measure(call, data, bytes);
  return done(status, status == EFI_VOLUME_FULL ? "extended; the log has no room for the event"
                                                : std::string());
}

// Extends first and looks for room afterwards, the reverse of the TPM 1.2 model. On
// EFI_VOLUME_FULL the PCR has therefore changed without a record, and replaying the log no longer
// gives its value.
EFI_STATUS Tcg2Model::Measure(Tcg2Call &call, const uint8_t *data, const uint8_t *event) {
  tpm::LogEvent e = tpm::Measure(log_.Banks, call.Pcr, call.Type, data, call.DataLength, true);
  firmware_.Stamp(e);
  call.Extended = true;
  // Leaves before the room check, so an extend-only call succeeds even on a full log, with
  // Extended set and Logged still false.
  if ((call.Flags & kExtendOnly) != 0) return EFI_SUCCESS;
  const size_t dataSize = call.Size - kTcg2EventDataOffset;
  // Filling the log exactly is allowed: with a capacity of 1000 and 900 bytes used, a 100-byte
  // record fits and a 120-byte one does not.
  if (log_.Bytes.size() + tpm::Event2RecordSize(dataSize) > log_.Capacity) return EFI_VOLUME_FULL;
  // Size counts from the start of the structure, so it marks the end of the data: Size 30 copies
  // bytes 18 to 29, 12 in all.
  e.Data.assign(event + kTcg2EventDataOffset, event + call.Size);
  Append(std::move(e));
  call.Logged = true;
  return EFI_SUCCESS;
}

namespace {

void ParseTcg2(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("tcg2")) return;
  // The Spec ID record's size is passed as well, since it takes up part of the log before the
  // first scenario event.
  tpm::ParseTpmSection(root["firmware"]["tcg2"], s.ModelSpec<Tcg2Spec>(), tpm::Event2RecordSize,
                       tpm::SpecIdRecord().size());
}

// An event takes one of three forms: null when there was none, just its size when the header was
// not read, or all header fields. Tcg2Text relies on these forms.
json Tcg2CallsJson(const std::vector<Tcg2Call> &calls) {
  json list = json::array();
  for (const Tcg2Call &c : calls) {
    json event = nullptr;
    if (c.EventRead) {
      const std::string type = tpm::EventTypeName(c.Type);
      event = {{"size", c.Size},
               {"header_size", c.HeaderSize},
               {"header_version", c.HeaderVersion},
               {"pcr", c.Pcr},
               {"type", type.empty() ? report::Hex(c.Type, report::kHexDigits32) : type}};
    } else if (c.EventGiven) {
      event = {{"size", c.Size}};
    }
    // Extended and logged are reported separately because a call can extend a PCR without leaving
    // a record.
    list.push_back({{"phase", c.Phase},
                    {"flags", report::Hex(c.Flags, report::kHexDigits64)},
                    {"data_length", c.DataLength},
                    {"event", event},
                    {"status", report::StatusName(c.Status)},
                    {"why", c.Why.empty() ? json(nullptr) : json(c.Why)},
                    {"extended", c.Extended},
                    {"logged", c.Logged}});
  }
  return list;
}

void Tcg2Json(const BootResult &boot, json &report) {
  const Tcg2Log &log = boot.Log<Tcg2Log>();
  report["tcg2"] = tpm::SectionJson(log, "crypto-agile", true, Tcg2CallsJson(log.Calls));
}

void Tcg2Text(std::ostream &out, const json &j) {
  using report::S;
  const json &t = j["tcg2"];
  if (!tpm::SectionHeadText(out, "TPM 2.0 (EFI_TCG2_PROTOCOL)", "crypto-agile event log", t))
    return;
  for (const json &c : t["calls"]) {
    out << "  " << S(c["phase"]) << ": HashLogExtendEvent(flags " << S(c["flags"]) << ", "
        << c["data_length"].get<uint64_t>() << " byte(s) to hash";
    const json &e = c["event"];
    if (e.is_object()) {
      out << ", event Size " << e["size"].get<uint32_t>();
      // The pcr key stands for the whole header; without it the other header keys are missing too
      // and must not be looked up.
      if (e.contains("pcr"))
        out << ", HeaderSize " << e["header_size"].get<uint32_t>() << ", HeaderVersion "
            << e["header_version"].get<unsigned>() << ", PCR " << e["pcr"].get<uint32_t>() << ", "
            << S(e["type"]);
    } else {
      out << ", no event";
    }
    out << tpm::CallOutcomeText(c) << "\n";
  }
  tpm::SectionLogText(out, t, "banks");
}

}  // namespace

// The unit is a function-local static, built on first use and shared by later callers, so the
// returned reference stays valid.
const ModelUnit &Tcg2Unit() {
  static const ModelUnit unit{"tcg2",
                              {{"firmware", "tcg2"}},
                              ParseTcg2,
                              MakeModelOnFirmware<Tcg2Model>,
                              {{"TPM 2.0", Tcg2Json, Tcg2Text}}};
  return unit;
}

}  // namespace sim
