// What the two TPM protocol models share: SHA-1 and SHA-256 (OpenSSL), PCR banks that
// extend as a TPM does, the records of the TCG event logs in their binary formats (the
// crypto-agile log of a TPM 2.0 with its Spec ID event, the SHA-1 log of a TPM 1.2), event
// type names, and the scenario and report pieces of a TPM section.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/firmware/firmware.h"
#include "uefi/base.h"

namespace sim {

class Field;

namespace tpm {

constexpr unsigned kPcrCount = 24;
using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

// A field of an event record as it stands in memory (little-endian, maybe unaligned).
inline uint32_t Read32(const uint8_t *p, size_t offset) {
  uint32_t v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
inline uint16_t Read16(const uint8_t *p, size_t offset) {
  uint16_t v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

Sha1Digest Sha1(const uint8_t *data, size_t size);
Sha256Digest Sha256(const uint8_t *data, size_t size);

// Event types of the TCG PC Client firmware profile.
constexpr uint32_t kEvNoAction = 0x00000003;
constexpr uint32_t kEvEfiAction = 0x80000007;
// "EV_EFI_ACTION", ..., or empty for a type without a name here.
std::string EventTypeName(uint32_t type);
std::optional<uint32_t> EventTypeByName(const std::string &name);

// The PCRs of one TPM: every PCR starts at zero; an extend makes a PCR the hash of its old
// value and the digest. `Extended` marks the PCRs ever extended (the report lists those).
struct PcrBanks {
  std::array<Sha1Digest, kPcrCount> Sha1{};
  std::array<Sha256Digest, kPcrCount> Sha256{};
  std::array<bool, kPcrCount> Extended{};
  void ExtendSha1(unsigned pcr, const Sha1Digest &digest);
  void ExtendSha256(unsigned pcr, const Sha256Digest &digest);
};

// One event of a log as the report shows it. The Spec ID event of a crypto-agile log is the
// first, with zero digests and no SHA-256 digest.
struct LogEvent : LogStamp {
  uint32_t Pcr = 0;
  uint32_t Type = 0;
  Sha1Digest Sha1Value{};
  std::optional<Sha256Digest> Sha256Value;  // crypto-agile log only
  std::vector<uint8_t> Data;
  bool ByFirmware = false;  // logged by the firmware before the driver loaded
  bool SpecId = false;
};

// A measurement: an event in `pcr` of `type` whose digests are those of `size` bytes at
// `data` (SHA-256 too when `withSha256`), each extended into its bank. The caller gives the
// event its data, stamps it and logs it.
LogEvent Measure(PcrBanks &banks, uint32_t pcr, uint32_t type, const uint8_t *data, size_t size,
                 bool withSha256);

// The crypto-agile log's first record: a TCG_PCR_EVENT (SHA-1 layout) of EV_NO_ACTION in PCR 0
// whose data is the Spec ID event "Spec ID Event03" for SHA-1 and SHA-256.
std::vector<uint8_t> SpecIdEventData();
std::vector<uint8_t> SpecIdRecord();
// Bytes of a TCG_PCR_EVENT2 record (both digests) and of a TCG_PCR_EVENT record (SHA-1).
size_t Event2RecordSize(size_t dataSize);
void AppendEvent2Record(std::vector<uint8_t> &log, const LogEvent &event);
size_t Event1RecordSize(size_t dataSize);
void AppendEvent1Record(std::vector<uint8_t> &log, const LogEvent &event);

// Scenario of a TPM protocol model: "firmware": {"tcg2" or "tcg": true, false, or
// {"status": S, "log_size": N, "events": [...]}}.
struct FirmwareEvent {
  uint32_t Pcr = 0;
  uint32_t Type = 0;
  std::vector<uint8_t> Data;
};
struct TpmSpec {
  bool present = false;
  EFI_STATUS status = EFI_SUCCESS;  // an error: HashLogExtendEvent answers it, measuring nothing
  uint64_t logSize = 65536;         // bytes of the event log
  std::vector<FirmwareEvent> events;
};
constexpr uint64_t kMaxLogSize = 1u << 20;
// Reads the section into `spec`. `recordSize` gives the log bytes of an event with that much
// data, `firstRecord` the bytes the log starts with, so that the firmware's events are
// checked to fit the log.
void ParseTpmSection(const Field &section, TpmSpec &spec, size_t (*recordSize)(size_t),
                     size_t firstRecord);

// The largest data one call may hash or log: beyond it the model refuses the call.
constexpr uint64_t kMaxEventData = 1u << 20;

// Report pieces: the log's events and the PCRs ever extended, as JSON and as text.
nlohmann::json EventsJson(const std::vector<LogEvent> &events);
nlohmann::json PcrsJson(const PcrBanks &banks, bool withSha256);

// The section of a TPM model: whether it is there, what HashLogExtendEvent answers, the log
// (`format`, its bytes of its capacity, its events), the model's own `calls`, and the PCRs.
// `Log` is the model's log (Present, ScenarioStatus, Capacity, Events, Bytes, Banks).
std::string AnswersName(EFI_STATUS scenarioStatus);
template <class Log>
nlohmann::json SectionJson(const Log &log, const char *format, bool withSha256,
                           nlohmann::json calls) {
  if (!log.Present) return {{"present", false}};
  return {{"present", true},
          {"answers", AnswersName(log.ScenarioStatus)},
          {"log_format", format},
          {"log_bytes", log.Bytes.size()},
          {"log_capacity", log.Capacity},
          {"calls", std::move(calls)},
          {"events", EventsJson(log.Events)},
          {"pcrs", PcrsJson(log.Banks, withSha256)}};
}
// The section's title and its first line; false, after saying so, when the TPM is absent.
bool SectionHeadText(std::ostream &out, const char *title, const char *logName,
                     const nlohmann::json &section);
// The end of a call's line: its status, why, and what became of the event.
std::string CallOutcomeText(const nlohmann::json &call);
// The event log and the PCRs ever extended, of the bank or banks `banks` names.
void SectionLogText(std::ostream &out, const nlohmann::json &section, const char *banks);

}  // namespace tpm
}  // namespace sim
