// TokenPcdProtocol model: platform-configuration values addressed by token number alone.
// Reads are logged with PcdRead (HasTokenSpace false); an unknown token reads as 0.
#pragma once

#include <vector>

#include "sim/firmware/known_guids.h"
#include "sim/protocols/pcd.h"

namespace sim {

class TokenPcdModel : public Model, public LiveInstance<TokenPcdModel> {
 public:
  explicit TokenPcdModel(Firmware &firmware);

  static const EFI_GUID &Guid() { return KnownGuidOf("TokenPcdProtocol"); }
  TokenPcdProtocol *Interface() { return &interface_; }

  void Set(UINTN token, uint64_t value, unsigned width = 4);
  void SetBool(UINTN token, bool value) { Set(token, value ? 1 : 0, 1); }
  void SetBytes(UINTN token, std::vector<uint8_t> bytes);
  const std::vector<PcdRead> &Reads() const { return reads_; }
  std::vector<PcdRead> UnknownReads() const;

  uint64_t Get(UINTN token, unsigned width, const char *getter);
  void *GetPointer(UINTN token);
  UINTN GetSize(UINTN token);
  void SetSku(UINTN sku) { sku_ = sku; }
  UINTN Sku() const { return sku_; }

  // Sets the scenario's values and installs the protocol when the scenario has it.
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;

 private:
  void LogRead(UINTN token, const char *getter, bool found, uint64_t value);

  Firmware &firmware_;
  TokenPcdProtocol interface_{};
  PcdStore store_;
  std::vector<PcdRead> reads_;
  UINTN sku_ = 0;
};

// Scenario: "firmware": {"token_pcd": {"present": B, "values": [...]}}, or true / false.
struct TokenPcdSpec {
  bool present = true;
  std::vector<PcdValueSpec> values;
};

struct TokenPcdLog {
  std::vector<PcdRead> UnknownReads;
};

}  // namespace sim
