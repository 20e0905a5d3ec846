/*
 * Serves PCD reads by token: the C entry points find the model through the running firmware and
 * call Get, GetPointer or GetSize, which ask store_. Each of these three logs its read in reads_
 * through LogRead, whether the token was found or not, and UnknownReads later picks out those that
 * were not. Set and SetBytes fill the store and leave no log entry.
 */
#include "sim/firmware/token_pcd.h"

#include "sim/firmware/firmware_internal.h"

namespace sim {

namespace {

TokenPcdModel &Model(const char *getter) {
  return LiveFirmware(getter).TokenPcd();
}

EFIAPI void TokenSetSku(UINTN sku) {
  Model("TokenPcdProtocol.SetSku").SetSku(sku);
}
EFIAPI UINT8 TokenGet8(UINTN t) {
  return UINT8(Model("TokenPcdProtocol.Get8").Get(t, 1, "Get8"));
}
EFIAPI UINT16 TokenGet16(UINTN t) {
  return UINT16(Model("TokenPcdProtocol.Get16").Get(t, 2, "Get16"));
}
EFIAPI UINT32 TokenGet32(UINTN t) {
  return UINT32(Model("TokenPcdProtocol.Get32").Get(t, 4, "Get32"));
}
EFIAPI UINT64 TokenGet64(UINTN t) {
  return Model("TokenPcdProtocol.Get64").Get(t, 8, "Get64");
}
EFIAPI VOID *TokenGetPtr(UINTN t) {
  return Model("TokenPcdProtocol.GetPtr").GetPointer(t);
}
EFIAPI BOOLEAN TokenGetBool(UINTN t) {
  return Model("TokenPcdProtocol.GetBool").Get(t, 1, "GetBool") != 0 ? TRUE : FALSE;
}
EFIAPI UINTN TokenGetSize(UINTN t) {
  return Model("TokenPcdProtocol.GetSize").GetSize(t);
}

}  // namespace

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

std::vector<PcdRead> TokenPcdModel::UnknownReads() const {
  std::vector<PcdRead> unknown;
  for (const auto &read : reads_)
    if (!read.Found) unknown.push_back(read);
  return unknown;
}

// Order and phase are taken from the firmware at the moment of logging, so a getter has to call
// this once, as part of the read itself.
void TokenPcdModel::LogRead(UINTN token, const char *getter, bool found, uint64_t value) {
  PcdRead read;
  read.Order = firmware_.NextOrder();
  read.Token = token;
  read.Getter = getter;
  read.Found = found;
  read.Value = value;
  read.Phase = firmware_.Phase();
  reads_.push_back(read);
}

uint64_t TokenPcdModel::Get(UINTN token, unsigned width, const char *getter) {
  // Starts at zero so that log and caller get a defined value if the read leaves it alone. Found,
  // not the value, tells a missing token from a stored 0.
  uint64_t value = 0;
  bool found = store_.Read(token, width, value);
  LogRead(token, getter, found, value);
  return value;
}

void *TokenPcdModel::GetPointer(UINTN token) {
  void *pointer = store_.Pointer(token);
  // The address itself is logged as the value, and a null pointer is logged as a token not found.
  LogRead(token, "GetPtr", pointer != nullptr, reinterpret_cast<uintptr_t>(pointer));
  return pointer;
}

UINTN TokenPcdModel::GetSize(UINTN token) {
  bool found = store_.Has(token);
  UINTN size = store_.SizeOf(token);
  LogRead(token, "GetSize", found, size);
  return size;
}

}  // namespace sim
