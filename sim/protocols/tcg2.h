// EFI_TCG2_PROTOCOL model: a TPM 2.0 with a SHA-1 and a SHA-256 PCR bank and its
// crypto-agile event log, which starts with the Spec ID event and then holds the firmware's
// own events (from the scenario) before any the driver measures.
//
// HashLogExtendEvent checks the EFI_TCG2_EVENT as firmware must and answers
// EFI_INVALID_PARAMETER for a null event, a Size that does not cover its own 4 bytes and the
// 14-byte header, a HeaderSize other than 14, a HeaderVersion other than 1, a PCR index of 24
// or more, event data or data to hash over 1 MiB, and flags other than EFI_TCG2_EXTEND_ONLY
// and PE_COFF_IMAGE; PE_COFF_IMAGE is EFI_UNSUPPORTED (the model hashes no images). A null
// DataToHash with a length is also a driver fault (firmware reads it at once). Then, when the
// scenario makes the TPM fail, it answers that error and measures nothing; else it hashes the
// data with SHA-1 and SHA-256, extends both banks, and appends the event (not with
// EFI_TCG2_EXTEND_ONLY); an event the log has no room for is extended but not logged,
// EFI_VOLUME_FULL. The other members are not modelled (EFI_UNSUPPORTED, listed as such).
#pragma once

#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/known_guids.h"
#include "sim/protocols/live_model.h"
#include "sim/protocols/tpm_event_log.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/tcg2.h"

namespace sim {

// One HashLogExtendEvent call. The event's fields are as the model read them, where the
// event was there to read (`EventRead`).
struct Tcg2Call : LogStamp {
  uint64_t Flags = 0;
  uint64_t DataLength = 0;
  bool EventGiven = false, EventRead = false;
  uint32_t Size = 0, HeaderSize = 0;
  uint16_t HeaderVersion = 0;
  uint32_t Pcr = 0, Type = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Why;  // why it was refused or failed
  bool Extended = false, Logged = false;
};

struct Tcg2Log {
  bool Present = false;
  EFI_STATUS ScenarioStatus = EFI_SUCCESS;  // what a measuring call answers, when an error
  uint64_t Capacity = 0;
  std::vector<Tcg2Call> Calls;
  std::vector<tpm::LogEvent> Events;  // the log as the report decodes it
  std::vector<uint8_t> Bytes;         // the log in its binary format (`boot --tcg-log`)
  tpm::PcrBanks Banks;
};

class Tcg2Model : public Model, public LiveInstance<Tcg2Model> {
 public:
  explicit Tcg2Model(Firmware &firmware);

  static const EFI_GUID &Guid() { return KnownGuidOf("EFI_TCG2_PROTOCOL"); }
  EFI_TCG2_PROTOCOL *Interface() { return &interface_; }
  const Tcg2Log &Log() const { return log_; }

  // Installs the protocol and writes the log's first events, as the scenario says.
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;
  // Starts the TPM and its log (what Attach does with the scenario's section).
  void PowerOn(const tpm::TpmSpec &spec);

  EFI_STATUS HashLogExtendEvent(EFI_TCG2_PROTOCOL *self, UINT64 flags,
                                EFI_PHYSICAL_ADDRESS dataToHash, UINT64 dataToHashLen,
                                EFI_TCG2_EVENT *event);

 private:
  EFI_STATUS Measure(Tcg2Call &call, const uint8_t *data, const uint8_t *event);
  void Append(tpm::LogEvent event);

  Firmware &firmware_;
  EFI_TCG2_PROTOCOL interface_{};
  Tcg2Log log_;
};

struct Tcg2Spec : tpm::TpmSpec {
  Tcg2Spec() { present = true; }
};

}  // namespace sim
