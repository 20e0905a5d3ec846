#include "sim/protocols/pcd.h"

#include "sim/firmware/firmware_internal.h"
#include "sim/scenario/json_field.h"

namespace sim {

// ---- PcdStore ---------------------------------------------------------------------------

void PcdStore::SetNumber(UINTN token, uint64_t value, unsigned width) {
  std::vector<uint8_t> bytes(width);
  for (unsigned i = 0; i < width; ++i) bytes[i] = uint8_t(i < 8 ? value >> (8 * i) : 0);
  values_[token] = std::move(bytes);
}

void PcdStore::SetBytes(UINTN token, std::vector<uint8_t> bytes) {
  values_[token] = std::move(bytes);
}

bool PcdStore::Read(UINTN token, unsigned width, uint64_t &value) const {
  value = 0;
  auto it = values_.find(token);
  if (it == values_.end()) return false;
  const auto &bytes = it->second;
  for (unsigned i = 0; i < width && i < bytes.size() && i < 8; ++i)
    value |= uint64_t(bytes[i]) << (8 * i);
  return true;
}

void *PcdStore::Pointer(UINTN token) {
  auto it = values_.find(token);
  if (it == values_.end()) return nullptr;
  // An empty value still gets a valid address.
  if (it->second.empty()) it->second.reserve(1);
  return it->second.data();
}

size_t PcdStore::SizeOf(UINTN token) const {
  auto it = values_.find(token);
  return it == values_.end() ? 0 : it->second.size();
}

// ---- EFI_PCD_PROTOCOL -------------------------------------------------------------------

namespace {

PcdModel &LivePcd(const char *getter) {
  return LiveModel<PcdModel>(getter);
}

EFIAPI void PcdSetSku(UINTN sku) {
  LivePcd("EFI_PCD_PROTOCOL.SetSku").SetSku(sku);
}
EFIAPI UINT8 PcdGet8(const EFI_GUID *g, UINTN t) {
  return UINT8(LivePcd("EFI_PCD_PROTOCOL.Get8").Get(g, t, 1, "Get8"));
}
EFIAPI UINT16 PcdGet16(const EFI_GUID *g, UINTN t) {
  return UINT16(LivePcd("EFI_PCD_PROTOCOL.Get16").Get(g, t, 2, "Get16"));
}
EFIAPI UINT32 PcdGet32(const EFI_GUID *g, UINTN t) {
  return UINT32(LivePcd("EFI_PCD_PROTOCOL.Get32").Get(g, t, 4, "Get32"));
}
EFIAPI UINT64 PcdGet64(const EFI_GUID *g, UINTN t) {
  return LivePcd("EFI_PCD_PROTOCOL.Get64").Get(g, t, 8, "Get64");
}
EFIAPI VOID *PcdGetPtr(const EFI_GUID *g, UINTN t) {
  return LivePcd("EFI_PCD_PROTOCOL.GetPtr").GetPointer(g, t);
}
EFIAPI BOOLEAN PcdGetBool(const EFI_GUID *g, UINTN t) {
  return LivePcd("EFI_PCD_PROTOCOL.GetBool").Get(g, t, 1, "GetBool") != 0 ? TRUE : FALSE;
}
EFIAPI UINTN PcdGetSize(const EFI_GUID *g, UINTN t) {
  return LivePcd("EFI_PCD_PROTOCOL.GetSize").GetSize(g, t);
}
EFIAPI EFI_STATUS PcdSet8(const EFI_GUID *g, UINTN t, UINT8 v) {
  return LivePcd("EFI_PCD_PROTOCOL.Set8").SetFromDriver(g, t, v, 1);
}
EFIAPI EFI_STATUS PcdSet16(const EFI_GUID *g, UINTN t, UINT16 v) {
  return LivePcd("EFI_PCD_PROTOCOL.Set16").SetFromDriver(g, t, v, 2);
}
EFIAPI EFI_STATUS PcdSet32(const EFI_GUID *g, UINTN t, UINT32 v) {
  return LivePcd("EFI_PCD_PROTOCOL.Set32").SetFromDriver(g, t, v, 4);
}
EFIAPI EFI_STATUS PcdSet64(const EFI_GUID *g, UINTN t, UINT64 v) {
  return LivePcd("EFI_PCD_PROTOCOL.Set64").SetFromDriver(g, t, v, 8);
}
EFIAPI EFI_STATUS PcdSetPtr(const EFI_GUID *, UINTN, UINTN *, VOID *) {
  LiveFirmware("EFI_PCD_PROTOCOL.SetPtr").NoteUnsupported("EFI_PCD_PROTOCOL.SetPtr");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS PcdSetBool(const EFI_GUID *g, UINTN t, BOOLEAN v) {
  return LivePcd("EFI_PCD_PROTOCOL.SetBool").SetFromDriver(g, t, v, 1);
}
EFIAPI EFI_STATUS PcdCallbackOnSet(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  LiveFirmware("EFI_PCD_PROTOCOL.CallbackOnSet").NoteUnsupported("EFI_PCD_PROTOCOL.CallbackOnSet");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS PcdCancelCallback(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) {
  LiveFirmware("EFI_PCD_PROTOCOL.CancelCallback")
      .NoteUnsupported("EFI_PCD_PROTOCOL.CancelCallback");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS PcdGetNextToken(const EFI_GUID *, UINTN *) {
  LiveFirmware("EFI_PCD_PROTOCOL.GetNextToken").NoteUnsupported("EFI_PCD_PROTOCOL.GetNextToken");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS PcdGetNextTokenSpace(const EFI_GUID **) {
  LiveFirmware("EFI_PCD_PROTOCOL.GetNextTokenSpace")
      .NoteUnsupported("EFI_PCD_PROTOCOL.GetNextTokenSpace");
  return EFI_UNSUPPORTED;
}

}  // namespace

PcdModel::PcdModel(Firmware &firmware) : firmware_(firmware) {
  interface_.SetSku = PcdSetSku;
  interface_.Get8 = PcdGet8;
  interface_.Get16 = PcdGet16;
  interface_.Get32 = PcdGet32;
  interface_.Get64 = PcdGet64;
  interface_.GetPtr = PcdGetPtr;
  interface_.GetBool = PcdGetBool;
  interface_.GetSize = PcdGetSize;
  interface_.Set8 = PcdSet8;
  interface_.Set16 = PcdSet16;
  interface_.Set32 = PcdSet32;
  interface_.Set64 = PcdSet64;
  interface_.SetPtr = PcdSetPtr;
  interface_.SetBool = PcdSetBool;
  interface_.CallbackOnSet = PcdCallbackOnSet;
  interface_.CancelCallback = PcdCancelCallback;
  interface_.GetNextToken = PcdGetNextToken;
  interface_.GetNextTokenSpace = PcdGetNextTokenSpace;
}

void PcdModel::Set(const EFI_GUID &space, UINTN token, uint64_t value, unsigned width) {
  spaces_[space].SetNumber(token, value, width);
}

void PcdModel::SetBytes(const EFI_GUID &space, UINTN token, std::vector<uint8_t> bytes) {
  spaces_[space].SetBytes(token, std::move(bytes));
}

std::vector<PcdRead> PcdModel::UnknownReads() const {
  std::vector<PcdRead> unknown;
  for (const auto &read : reads_)
    if (!read.Found) unknown.push_back(read);
  return unknown;
}

PcdStore *PcdModel::Space(const EFI_GUID *space) {
  if (space == nullptr) return nullptr;
  auto it = spaces_.find(*space);
  return it == spaces_.end() ? nullptr : &it->second;
}

void PcdModel::LogRead(const EFI_GUID *space, UINTN token, const char *getter, bool found,
                       uint64_t value) {
  PcdRead read;
  firmware_.Stamp(read);
  read.HasTokenSpace = true;
  if (space != nullptr) read.TokenSpace = *space;
  read.Token = token;
  read.Getter = getter;
  read.Found = found;
  read.Value = value;
  reads_.push_back(read);
}

uint64_t PcdModel::Get(const EFI_GUID *space, UINTN token, unsigned width, const char *getter) {
  uint64_t value = 0;
  PcdStore *store = Space(space);
  bool found = store != nullptr && store->Read(token, width, value);
  LogRead(space, token, getter, found, value);
  return value;
}

void *PcdModel::GetPointer(const EFI_GUID *space, UINTN token) {
  PcdStore *store = Space(space);
  void *pointer = store != nullptr ? store->Pointer(token) : nullptr;
  LogRead(space, token, "GetPtr", pointer != nullptr, reinterpret_cast<uintptr_t>(pointer));
  return pointer;
}

UINTN PcdModel::GetSize(const EFI_GUID *space, UINTN token) {
  PcdStore *store = Space(space);
  bool found = store != nullptr && store->Has(token);
  UINTN size = found ? store->SizeOf(token) : 0;
  LogRead(space, token, "GetSize", found, size);
  return size;
}

EFI_STATUS PcdModel::SetFromDriver(const EFI_GUID *space, UINTN token, uint64_t value,
                                   unsigned width) {
  PcdStore *store = Space(space);
  if (store == nullptr || !store->Has(token)) return EFI_NOT_FOUND;
  store->SetNumber(token, value, width);
  return EFI_SUCCESS;
}

void PcdModel::Attach(BootContext &ctx) {
  const PcdSpec &spec = ctx.scenario.ModelSpec<PcdSpec>();
  if (!spec.present) return;
  for (const auto &v : spec.values) Set(v.tokenSpace, v.token, v.value, 4);
  ctx.firmware.InstallProtocol(Guid(), Interface());
}

void PcdModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(PcdLog{UnknownReads()});
}

void ParsePcdSection(const Field &p, bool withSpace, bool &present,
                     std::vector<PcdValueSpec> &values) {
  if (p.Raw().is_boolean()) {
    present = p.Bool();
    return;
  }
  p.OnlyKeys({"present", "values"});
  present = p.Has("present") ? p["present"].Bool() : true;
  if (!p.Has("values")) return;
  Field vs = p["values"];
  for (size_t i = 0; i < vs.Size(); ++i) {
    Field v = vs.At(i);
    if (withSpace)
      v.OnlyKeys({"token_space", "token", "value"});
    else
      v.OnlyKeys({"token", "value"});
    PcdValueSpec spec;
    if (withSpace) spec.tokenSpace = v["token_space"].Guid();
    spec.token = v["token"].Unsigned();
    Field value = v["value"];
    spec.value = value.Raw().is_boolean() ? uint64_t(value.Bool()) : value.Unsigned();
    values.push_back(spec);
  }
}

namespace {

void ParsePcd(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("pcd")) return;
  PcdSpec &spec = s.ModelSpec<PcdSpec>();
  ParsePcdSection(root["firmware"]["pcd"], true, spec.present, spec.values);
}

// The PCI Express window's length: token 0x200001 of this token space. Without it (or at 0)
// the driver cannot mark the window for the runtime.
void WarnPcd(const Scenario &s, std::vector<ScenarioWarning> &warnings) {
  constexpr uint64_t kWindowLengthToken = 0x200001;
  constexpr EFI_GUID kWindowTokenSpace = {
      0x977C97C1, 0x47E1, 0x4B6B, {0x96, 0x69, 0x43, 0x66, 0x99, 0xCB, 0xE4, 0x5B}};
  const PcdSpec &spec = s.ModelSpec<PcdSpec>();
  if (!spec.present) {
    warnings.push_back(
        {"firmware.pcd", "no EFI_PCD_PROTOCOL: the PCI Express window length cannot be read"});
    return;
  }
  for (size_t i = 0; i < spec.values.size(); ++i) {
    const PcdValueSpec &v = spec.values[i];
    if (v.token != kWindowLengthToken || !GuidEqual(v.tokenSpace, kWindowTokenSpace)) continue;
    if (v.value == 0)
      warnings.push_back({"firmware.pcd.values[" + std::to_string(i) + "].value",
                          "the PCI Express window length (token 0x200001) is 0: the window is not "
                          "marked for the runtime"});
    return;
  }
  warnings.push_back({"firmware.pcd.values",
                      "no token 0x200001 (PCI Express window length): it reads as 0 and the window "
                      "is not marked for the runtime"});
}

}  // namespace

const ModelUnit &PcdUnit() {
  static const ModelUnit unit{
      "pcd", {{"firmware", "pcd"}}, ParsePcd, MakeModelOnFirmware<PcdModel>, {}, WarnPcd};
  return unit;
}

}  // namespace sim
