// EFI_PCD_PROTOCOL model: platform-configuration values keyed by token-space GUID and token
// number. Every read is logged; an unknown token reads as 0 (null for GetPtr).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/firmware/guid_text.h"
#include "sim/firmware/known_guids.h"
#include "sim/protocols/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/pcd.h"

namespace sim {

class Firmware;

// One read of a value through either PCD protocol.
struct PcdRead : LogStamp {
  bool HasTokenSpace = false;  // false: TokenPcdProtocol (token number alone)
  EFI_GUID TokenSpace{};
  UINTN Token = 0;
  const char *Getter = "";  // "Get32", "GetBool", ...
  bool Found = false;
  uint64_t Value = 0;  // value returned (the pointer for GetPtr)
};

// Values of one token namespace: little-endian bytes per token. Numbers are stored with
// their width; a read of another width takes the low bytes (zero-extended).
class PcdStore {
 public:
  void SetNumber(UINTN token, uint64_t value, unsigned width);
  void SetBytes(UINTN token, std::vector<uint8_t> bytes);
  bool Has(UINTN token) const { return values_.count(token) != 0; }
  // False when the token is unknown.
  bool Read(UINTN token, unsigned width, uint64_t &value) const;
  // Null when unknown; the bytes stay put until the value is set again.
  void *Pointer(UINTN token);
  size_t SizeOf(UINTN token) const;

 private:
  std::map<UINTN, std::vector<uint8_t>> values_;
};

class PcdModel : public Model, public LiveInstance<PcdModel> {
 public:
  explicit PcdModel(Firmware &firmware);

  static const EFI_GUID &Guid() { return KnownGuidOf("EFI_PCD_PROTOCOL"); }
  EFI_PCD_PROTOCOL *Interface() { return &interface_; }

  // Scenario values. Width in bytes: 1, 2, 4, 8 (GetBool reads the low byte).
  void Set(const EFI_GUID &space, UINTN token, uint64_t value, unsigned width = 4);
  void SetBytes(const EFI_GUID &space, UINTN token, std::vector<uint8_t> bytes);
  const std::vector<PcdRead> &Reads() const { return reads_; }
  // Reads of tokens that have no value.
  std::vector<PcdRead> UnknownReads() const;

  // Used by the protocol functions.
  uint64_t Get(const EFI_GUID *space, UINTN token, unsigned width, const char *getter);
  void *GetPointer(const EFI_GUID *space, UINTN token);
  UINTN GetSize(const EFI_GUID *space, UINTN token);
  EFI_STATUS SetFromDriver(const EFI_GUID *space, UINTN token, uint64_t value, unsigned width);
  UINTN Sku() const { return sku_; }
  void SetSku(UINTN sku) { sku_ = sku; }

  // Sets the scenario's values and installs the protocol when the scenario has it.
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;

 private:
  PcdStore *Space(const EFI_GUID *space);
  void LogRead(const EFI_GUID *space, UINTN token, const char *getter, bool found, uint64_t value);

  Firmware &firmware_;
  EFI_PCD_PROTOCOL interface_{};
  std::map<EFI_GUID, PcdStore, GuidLess> spaces_;
  std::vector<PcdRead> reads_;
  UINTN sku_ = 0;
};

struct PcdValueSpec {
  EFI_GUID tokenSpace{};  // unused by the token-number-only protocol
  uint64_t token = 0;
  uint64_t value = 0;
};

// Scenario: "firmware": {"pcd": {"present": B, "values": [...]}}, or true / false.
struct PcdSpec {
  bool present = true;
  std::vector<PcdValueSpec> values;
};

struct PcdLog {
  std::vector<PcdRead> UnknownReads;  // reads of tokens that have no value
};

// Reads a PCD section: true / false, or {"present": B, "values": [...]} whose values carry
// a "token_space" when `withSpace`.
void ParsePcdSection(const Field &section, bool withSpace, bool &present,
                     std::vector<PcdValueSpec> &values);

}  // namespace sim
