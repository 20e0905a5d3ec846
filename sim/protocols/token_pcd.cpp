/*
 * Answers a driver's platform-configuration reads by token number and keeps a record of each read.
 * The protocol's static entry points find the live model and forward to it; the model asks its
 * store and appends to a shared list of reads, whether or not the token was known. Attach fills
 * the store before it installs the protocol, and Capture passes on just the failed reads. The
 * report section at the end merges those with the failed reads of the PI PCD model.
 */
#include "sim/protocols/token_pcd.h"

#include "sim/firmware/firmware_internal.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

// The protocol's functions receive no interface pointer, so the model has to be found through
// LiveModel.
TokenPcdModel &LiveTokenPcd(const char *getter) {
  return LiveModel<TokenPcdModel>(getter);
}

EFIAPI void TokenSetSku(UINTN sku) {
  LiveTokenPcd("TokenPcdProtocol.SetSku").SetSku(sku);
}
// Get answers in 64 bits for every width, and the cast keeps the low 8: a returned 0x1FF would
// reach the driver as 0xFF.
EFIAPI UINT8 TokenGet8(UINTN t) {
  return UINT8(LiveTokenPcd("TokenPcdProtocol.Get8").Get(t, 1, "Get8"));
}
EFIAPI UINT16 TokenGet16(UINTN t) {
  return UINT16(LiveTokenPcd("TokenPcdProtocol.Get16").Get(t, 2, "Get16"));
}
EFIAPI UINT32 TokenGet32(UINTN t) {
  return UINT32(LiveTokenPcd("TokenPcdProtocol.Get32").Get(t, 4, "Get32"));
}
EFIAPI UINT64 TokenGet64(UINTN t) {
  return LiveTokenPcd("TokenPcdProtocol.Get64").Get(t, 8, "Get64");
}
EFIAPI VOID *TokenGetPtr(UINTN t) {
  return LiveTokenPcd("TokenPcdProtocol.GetPtr").GetPointer(t);
}
// Any nonzero value becomes exactly TRUE, so a returned 2 still compares equal to TRUE in the
// driver.
EFIAPI BOOLEAN TokenGetBool(UINTN t) {
  return LiveTokenPcd("TokenPcdProtocol.GetBool").Get(t, 1, "GetBool") != 0 ? TRUE : FALSE;
}
EFIAPI UINTN TokenGetSize(UINTN t) {
  return LiveTokenPcd("TokenPcdProtocol.GetSize").GetSize(t);
}

}  // namespace

// interface_ starts zeroed, so a function member without a line here would stay null and a
// driver's call to it would crash.
TokenPcdModel::TokenPcdModel(Firmware &firmware) : firmware_(firmware) {
  interface_.SetSku = TokenSetSku;
  interface_.Get8 = TokenGet8;
  interface_.Get16 = TokenGet16;
  interface_.Get32 = TokenGet32;
  interface_.Get64 = TokenGet64;
  interface_.GetPtr = TokenGetPtr;
  interface_.GetBool = TokenGetBool;
  interface_.GetSize = TokenGetSize;
}

void TokenPcdModel::Set(UINTN token, uint64_t value, unsigned width) {
  store_.SetNumber(token, value, width);
}

void TokenPcdModel::SetBytes(UINTN token, std::vector<uint8_t> bytes) {
  store_.SetBytes(token, std::move(bytes));
}

// Keeps call order and repeats: two reads of one unknown token give two entries.
std::vector<PcdRead> TokenPcdModel::UnknownReads() const {
  std::vector<PcdRead> unknown;
  for (const auto &read : reads_)
    if (!read.Found) unknown.push_back(read);
  return unknown;
}

void TokenPcdModel::LogRead(UINTN token, const char *getter, bool found, uint64_t value) {
  PcdRead read;
  firmware_.Stamp(read);
  read.Token = token;
  read.Getter = getter;
  read.Found = found;
  read.Value = value;
  reads_.push_back(read);
}

uint64_t TokenPcdModel::Get(UINTN token, unsigned width, const char *getter) {
  uint64_t value = 0;
  bool found = store_.Read(token, width, value);
  LogRead(token, getter, found, value);
  return value;
}

// A null pointer from the store counts as an unknown token. The logged value is the address handed
// out, not the data behind it.
void *TokenPcdModel::GetPointer(UINTN token) {
  void *pointer = store_.Pointer(token);
  LogRead(token, "GetPtr", pointer != nullptr, reinterpret_cast<uintptr_t>(pointer));
  return pointer;
}

// Existence is asked separately from the size, so a size of 0 alone does not mark the token
// unknown.
UINTN TokenPcdModel::GetSize(UINTN token) {
  bool found = store_.Has(token);
  UINTN size = store_.SizeOf(token);
  LogRead(token, "GetSize", found, size);
  return size;
}

void TokenPcdModel::Attach(BootContext &ctx) {
  const TokenPcdSpec &spec = ctx.scenario.ModelSpec<TokenPcdSpec>();
  if (!spec.present) return;
  // Each value is set with width 8 instead of Set's default 4, whichever getter reads it later.
  for (const auto &v : spec.values) Set(v.token, v.value, 8);
  ctx.firmware.InstallProtocol(Guid(), Interface());
}

void TokenPcdModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(TokenPcdLog{UnknownReads()});
}

namespace {

using nlohmann::json;

void ParseTokenPcd(const Field &root, Scenario &s) {
  // Without a section the spec is not touched, so its default of present with no values stands.
  if (!root.Has("firmware") || !root["firmware"].Contains("token_pcd")) return;
  TokenPcdSpec &spec = s.ModelSpec<TokenPcdSpec>();
  ParsePcdSection(root["firmware"]["token_pcd"], false, spec.present, spec.values);
}

// Reads of unknown tokens through either PCD protocol: the driver asked for a value the
// platform does not have.
void UnknownReadsJson(const BootResult &boot, json &report) {
  // Entries are grouped by protocol, PI reads first, so their order is not the order in time
  // across the two.
  json reads = json::array();
  for (const auto &r : boot.Log<PcdLog>().UnknownReads)
    reads.push_back("EFI_PCD_PROTOCOL token " + std::to_string(r.Token));
  for (const auto &r : boot.Log<TokenPcdLog>().UnknownReads)
    reads.push_back("TokenPcdProtocol token " + std::to_string(r.Token));
  report["unknown_pcd_reads"] = reads;
}

void UnknownReadsText(std::ostream &out, const json &j) {
  if (j["unknown_pcd_reads"].empty()) return;
  report::Title(out, "Platform-configuration reads of unknown tokens");
  for (const auto &r : j["unknown_pcd_reads"]) out << "  " << report::S(r) << "\n";
}

// Counts reads, not distinct tokens: three reads of one unknown token are reported as 3.
std::string UnknownReadsSummary(const json &j) {
  if (j["unknown_pcd_reads"].empty()) return "";
  return "PCD: " + std::to_string(j["unknown_pcd_reads"].size()) + " read(s) of unknown tokens";
}

}  // namespace

// The unknown-token section covers both PCD protocols; it is this unit's, listed after the
// PI PCD unit.
const ModelUnit &TokenPcdUnit() {
  static const ModelUnit unit{
      "token_pcd",
      {{"firmware", "token_pcd"}},
      ParseTokenPcd,
      MakeModelOnFirmware<TokenPcdModel>,
      {{"unknown PCD reads", UnknownReadsJson, UnknownReadsText, UnknownReadsSummary}}};
  return unit;
}

}  // namespace sim
