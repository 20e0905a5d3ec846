// EFI_TCG_PROTOCOL model: a TPM 1.2 with its SHA-1 PCRs and its own event log of TCG_PCR_EVENT
// records (SHA-1 digests, no Spec ID event), which holds the firmware's own events (from the
// scenario) before any the driver measures. It is a TPM of its own, apart from the TPM 2.0 of
// the TCG2 model: a board given both has two logs, each replaying to its own PCRs.
//
// HashLogExtendEvent answers EFI_INVALID_PARAMETER for a null event, a PCR index of 24 or
// more, event data or data to hash over 1 MiB, and a null event number or last-entry pointer;
// EFI_UNSUPPORTED for an algorithm other than TPM_ALG_SHA (4). A null HashData with a length,
// or a null out pointer, is also a driver fault (firmware reads and writes through them at
// once). Then, when the scenario makes the TPM fail, it answers that error and measures
// nothing; an event the log has no room for is EFI_OUT_OF_RESOURCES, and nothing is
// extended. Otherwise it hashes the data with SHA-1, writes the digest into the event's
// Digest, extends the PCR, appends the event, and gives back its number (from 0, the log's
// order) and the address of its record in the log. The other members are not modelled.
#pragma once

#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/known_guids.h"
#include "sim/protocols/live_model.h"
#include "sim/protocols/tpm_event_log.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/tcg.h"

namespace sim {

// One HashLogExtendEvent call, with the event's fields as the model read them.
struct TcgCall : LogStamp {
  uint32_t Algorithm = 0;
  uint64_t DataLength = 0;
  bool EventGiven = false;
  uint32_t Pcr = 0, Type = 0, EventSize = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Why;
  bool Logged = false;  // extended and logged
  uint32_t EventNumber = 0;
};

struct TcgLog {
  bool Present = false;
  EFI_STATUS ScenarioStatus = EFI_SUCCESS;
  uint64_t Capacity = 0;
  std::vector<TcgCall> Calls;
  std::vector<tpm::LogEvent> Events;
  std::vector<uint8_t> Bytes;  // the log in its binary format (`boot --tcg12-log`)
  tpm::PcrBanks Banks;         // the SHA-1 bank only
};

class TcgModel : public Model, public LiveInstance<TcgModel> {
 public:
  explicit TcgModel(Firmware &firmware);

  static const EFI_GUID &Guid() { return KnownGuidOf("EFI_TCG_PROTOCOL"); }
  EFI_TCG_PROTOCOL *Interface() { return &interface_; }
  const TcgLog &Log() const { return log_; }

  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;
  void PowerOn(const tpm::TpmSpec &spec);

  EFI_STATUS HashLogExtendEvent(EFI_TCG_PROTOCOL *self, EFI_PHYSICAL_ADDRESS hashData,
                                UINT64 hashDataLen, TCG_ALGORITHM_ID algorithm,
                                TCG_PCR_EVENT *event, UINT32 *eventNumber,
                                EFI_PHYSICAL_ADDRESS *lastEntry);

 private:
  // Appends the event; the address of its record in the log.
  const uint8_t *Append(tpm::LogEvent event);

  Firmware &firmware_;
  EFI_TCG_PROTOCOL interface_{};
  TcgLog log_;
};

// Absent unless the scenario gives it: a board has one TPM, and the TCG2 model is the default.
struct TcgSpec : tpm::TpmSpec {};

}  // namespace sim
