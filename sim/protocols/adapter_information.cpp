#include "sim/protocols/adapter_information.h"

#include <cstring>

#include "sim/firmware/known_guids.h"
#include "sim/protocols/driver_images.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/scenario_names.h"

namespace sim {

namespace {

constexpr size_t kMaxAdapters = 256;
constexpr size_t kMaxBlocksPerAdapter = 16;
constexpr size_t kMaxBlockSize = 1 << 20;
constexpr size_t kMaxItems = 4096;
constexpr size_t kItemBody = 40;
constexpr size_t kDeviceHeader = 28;
// The board-health block: the 19 bytes the boot-time stamp writes lead its device data, the
// 32-byte placeholder for the firmware image slots ends it.
constexpr size_t kBoardHealthFields = 19, kBoardHealthPlaceholder = 32;
// PciRoot(0x0)/Pci(0x1F,0x6): the default path of an adapter.
const std::vector<uint8_t> kDefaultPath = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A,
                                           0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x06, 0x00,
                                           0x06, 0x1F, 0x7F, 0xFF, 0x04, 0x00};

AdapterInformationModel &LiveAdapterInformation(const char *member) {
  return LiveModel<AdapterInformationModel>(member);
}

EFIAPI EFI_STATUS AdapterGetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *self,
                                        const EFI_GUID *type, VOID **block, UINTN *size) {
  return LiveAdapterInformation("EFI_ADAPTER_INFORMATION_PROTOCOL.GetInformation")
      .GetInformation(self, type, block, size);
}
EFIAPI EFI_STATUS AdapterSetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *self, const EFI_GUID *,
                                        const VOID *, UINTN) {
  return LiveAdapterInformation("EFI_ADAPTER_INFORMATION_PROTOCOL.SetInformation")
      .SetInformation(self);
}
EFIAPI EFI_STATUS AdapterGetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *self, EFI_GUID **types,
                                           UINTN *count) {
  return LiveAdapterInformation("EFI_ADAPTER_INFORMATION_PROTOCOL.GetSupportedTypes")
      .GetSupportedTypes(self, types, count);
}

}  // namespace

AdapterInformationModel::Adapter *AdapterInformationModel::Find(
    EFI_ADAPTER_INFORMATION_PROTOCOL *self) {
  for (auto &a : adapters_)
    if (&a->Interface == self) return a.get();
  return nullptr;
}

void *AdapterInformationModel::PoolCopy(const void *bytes, size_t size) {
  void *block = nullptr;
  if (EFI_ERROR(firmware_.AllocatePoolAt(EfiBootServicesData, size, &block,
                                         reinterpret_cast<const void *>(&AdapterGetInformation))))
    return nullptr;
  if (size != 0) std::memcpy(block, bytes, size);
  return block;
}

EFI_STATUS AdapterInformationModel::GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *self,
                                                   const EFI_GUID *type, void **block,
                                                   UINTN *size) {
  AdapterCall call;
  firmware_.Stamp(call);
  call.Member = "GetInformation";
  auto done = [&](EFI_STATUS status) {
    call.Status = status;
    log_.Calls.push_back(call);
    return status;
  };
  Adapter *adapter = Find(self);
  if (adapter == nullptr || type == nullptr || block == nullptr || size == nullptr)
    return done(EFI_INVALID_PARAMETER);
  call.Adapter = adapter->Index;
  call.Type = *type;
  for (const AdapterBlockSpec &b : adapter->Spec->blocks) {
    if (!GuidEqual(b.type, *type)) continue;
    if (b.status) return done(*b.status);
    void *copy = PoolCopy(b.bytes.data(), b.bytes.size());
    if (copy == nullptr) return done(EFI_OUT_OF_RESOURCES);
    *block = copy;
    *size = b.bytes.size();
    call.Size = b.bytes.size();
    return done(EFI_SUCCESS);
  }
  return done(EFI_UNSUPPORTED);
}

EFI_STATUS AdapterInformationModel::SetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *self) {
  AdapterCall call;
  firmware_.Stamp(call);
  call.Member = "SetInformation";
  call.Status = Find(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  log_.Calls.push_back(call);
  return call.Status;
}

EFI_STATUS AdapterInformationModel::GetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *self,
                                                      EFI_GUID **types, UINTN *count) {
  AdapterCall call;
  firmware_.Stamp(call);
  call.Member = "GetSupportedTypes";
  auto done = [&](EFI_STATUS status) {
    call.Status = status;
    log_.Calls.push_back(call);
    return status;
  };
  Adapter *adapter = Find(self);
  if (adapter == nullptr || types == nullptr || count == nullptr)
    return done(EFI_INVALID_PARAMETER);
  call.Adapter = adapter->Index;
  if (adapter->Spec->supportedTypesStatus) return done(*adapter->Spec->supportedTypesStatus);
  const std::vector<EFI_GUID> &list = adapter->Spec->supportedTypes;
  void *copy = PoolCopy(list.data(), list.size() * sizeof(EFI_GUID));
  if (copy == nullptr) return done(EFI_OUT_OF_RESOURCES);
  *types = static_cast<EFI_GUID *>(copy);
  *count = list.size();
  call.Size = list.size() * sizeof(EFI_GUID);
  return done(EFI_SUCCESS);
}

void AdapterInformationModel::Attach(BootContext &ctx) {
  const AdaptersSpec &spec = ctx.scenario.ModelSpec<AdaptersSpec>();
  for (size_t i = 0; i < spec.adapters.size(); ++i) {
    auto adapter = std::make_unique<Adapter>();
    adapter->Spec = &spec.adapters[i];
    adapter->Index = i;
    adapter->Interface.GetInformation = AdapterGetInformation;
    adapter->Interface.SetInformation = AdapterSetInformation;
    adapter->Interface.GetSupportedTypes = AdapterGetSupportedTypes;
    EFI_HANDLE handle = firmware_.InstallProtocol(KnownGuidOf("EFI_ADAPTER_INFORMATION_PROTOCOL"),
                                                  &adapter->Interface);
    if (adapter->Spec->devicePath) {
      adapter->Path = *adapter->Spec->devicePath;
      firmware_.InstallProtocol(KnownGuidOf("EFI_DEVICE_PATH_PROTOCOL"), adapter->Path.data(),
                                handle);
    }
    log_.Names.push_back(adapter->Spec->name);
    adapters_.push_back(std::move(adapter));
  }
}

void AdapterInformationModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(log_);
}

namespace {

using nlohmann::json;

void Append(std::vector<uint8_t> &b, const std::vector<uint8_t> &more) {
  b.insert(b.end(), more.begin(), more.end());
}

// An item block: bytes 0-1 zero, the element count, then each element: 40 body bytes and
// the name in UCS-2 with its NUL. "count" overrides the count, "padding" adds zero bytes.
std::vector<uint8_t> ItemBlock(const Field &f) {
  const Field items = f["items"];
  if (items.Size() > kMaxItems) items.Fail("at most " + std::to_string(kMaxItems) + " items");
  const uint64_t count = f.Has("count") ? f["count"].Unsigned(0xFFFF) : items.Size();
  if (!f.Has("count") && count > 0xFFFF) items.Fail("at most 65535 items in one block");
  std::vector<uint8_t> b = {0, 0, uint8_t(count), uint8_t(count >> 8)};
  for (size_t i = 0; i < items.Size(); ++i) {
    const Field item = items.At(i);
    item.OnlyKeys({"body", "name", "comment"});
    std::vector<uint8_t> body =
        item.Has("body") ? item["body"].Bytes(kItemBody) : std::vector<uint8_t>{};
    body.resize(kItemBody, 0);
    Append(b, body);
    for (char c : item["name"].String()) {
      if (c == 0) item["name"].Fail("holds a zero byte");
      b.push_back(uint8_t(c));
      b.push_back(0);
    }
    b.insert(b.end(), {0, 0});
  }
  if (f.Has("padding")) b.resize(b.size() + f["padding"].Unsigned(kMaxBlockSize), 0);
  return b;
}

// A device block: bytes 0-2 zero, byte 3 the health flag, 4-19 a GUID (the type's unless
// "guid" is given), 20-27 zero, then the device data.
std::vector<uint8_t> DeviceBlock(const Field &f, const EFI_GUID &type) {
  std::vector<uint8_t> b(kDeviceHeader, 0);
  b[3] = f.Has("health") && !f["health"].Bool() ? 0 : 1;
  const EFI_GUID guid = f.Has("guid") ? ScenarioGuid(f["guid"]) : type;
  std::memcpy(&b[4], &guid, sizeof guid);
  const bool boardHealth = f.Has("board_health") && f["board_health"].Bool();
  if (boardHealth) b.resize(b.size() + kBoardHealthFields, 0);
  if (f.Has("data")) Append(b, f["data"].Bytes(kMaxBlockSize));
  if (boardHealth) b.resize(b.size() + kBoardHealthPlaceholder, 0);
  return b;
}

AdapterBlockSpec ParseBlock(const Field &f) {
  f.OnlyKeys({"type", "bytes", "items", "count", "padding", "health", "guid", "data",
              "board_health", "status", "comment"});
  AdapterBlockSpec block;
  block.type = ScenarioGuid(f["type"]);
  const int forms = f.Has("bytes") + f.Has("items") + f.Has("status") +
                    (f.Has("health") || f.Has("data") || f.Has("board_health") || f.Has("guid"));
  if (forms != 1)
    f.Fail(
        "give one form: \"bytes\", \"items\" (an item block), \"health\"/\"data\"/"
        "\"board_health\" (a device block) or \"status\"");
  if ((f.Has("count") || f.Has("padding")) && !f.Has("items"))
    f.Fail("\"count\" and \"padding\" go with \"items\"");
  if (f.Has("status"))
    block.status = ParseErrorStatus(f["status"]);
  else if (f.Has("bytes"))
    block.bytes = f["bytes"].Bytes(kMaxBlockSize);
  else if (f.Has("items"))
    block.bytes = ItemBlock(f);
  else
    block.bytes = DeviceBlock(f, block.type);
  if (block.bytes.size() > kMaxBlockSize)
    f.Fail("a block holds at most " + std::to_string(kMaxBlockSize) + " bytes");
  return block;
}

AdapterSpec ParseAdapter(const Field &f) {
  f.OnlyKeys(
      {"name", "device_path", "supported_types", "supported_types_status", "blocks", "comment"});
  AdapterSpec a;
  if (f.Has("name")) a.name = f["name"].String();
  a.devicePath = kDefaultPath;
  if (f.Contains("device_path")) {
    const Field path = f["device_path"];
    if (path.Off()) {
      a.devicePath.reset();
    } else {
      a.devicePath = path.Bytes(0x1000);
      if (std::string problem = DevicePathProblem(*a.devicePath); !problem.empty())
        path.Fail(problem);
    }
  }
  if (f.Has("blocks")) {
    const Field blocks = f["blocks"];
    if (blocks.Size() > kMaxBlocksPerAdapter)
      blocks.Fail("at most " + std::to_string(kMaxBlocksPerAdapter) + " blocks");
    for (size_t i = 0; i < blocks.Size(); ++i) a.blocks.push_back(ParseBlock(blocks.At(i)));
  }
  if (f.Has("supported_types")) {
    const Field types = f["supported_types"];
    if (types.Size() > kMaxBlocksPerAdapter * 2) types.Fail("at most 32 types");
    for (size_t i = 0; i < types.Size(); ++i) a.supportedTypes.push_back(ScenarioGuid(types.At(i)));
  } else {
    for (const auto &b : a.blocks) a.supportedTypes.push_back(b.type);
  }
  if (f.Has("supported_types_status"))
    a.supportedTypesStatus = ParseErrorStatus(f["supported_types_status"]);
  return a;
}

void ParseAdapterInformation(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("adapters")) return;
  const Field f = root["firmware"]["adapters"];
  AdaptersSpec &spec = s.ModelSpec<AdaptersSpec>();
  spec.adapters.clear();
  if (f.Off()) return;
  if (!f.Raw().is_array()) f.Fail("expected an array of adapters");
  if (f.Size() > kMaxAdapters) f.Fail("at most " + std::to_string(kMaxAdapters) + " adapters");
  for (size_t i = 0; i < f.Size(); ++i) spec.adapters.push_back(ParseAdapter(f.At(i)));
}

void AdapterInformationJson(const BootResult &boot, json &report) {
  const AdaptersLog &log = boot.Log<AdaptersLog>();
  json calls = json::array();
  for (const auto &c : log.Calls) {
    json call = {{"adapter", c.Adapter},
                 {"member", c.Member},
                 {"size", c.Size},
                 {"phase", c.Phase},
                 {"status", report::StatusName(c.Status)}};
    if (c.Type) report::PutGuid(call, "type", *c.Type);
    calls.push_back(call);
  }
  report["adapters"] = {{"names", log.Names}, {"calls", calls}};
}

void AdapterInformationText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "Adapter information");
  const json &a = j["adapters"];
  if (a["names"].empty()) out << "  no adapter\n";
  for (size_t i = 0; i < a["names"].size(); ++i)
    out << "  adapter " << i << ": " << (S(a["names"][i]).empty() ? "(unnamed)" : S(a["names"][i]))
        << "\n";
  for (const auto &c : a["calls"]) {
    out << "  " << S(c["phase"]) << ": adapter " << c["adapter"].get<size_t>() << " "
        << S(c["member"]);
    if (c.contains("type")) out << " " << report::GuidLabel(c, "type");
    out << " -> " << S(c["status"]);
    if (S(c["status"]) == "EFI_SUCCESS" && S(c["member"]) != "SetInformation")
      out << ", " << c["size"].get<size_t>() << " bytes from the pool";
    out << "\n";
  }
}

}  // namespace

const ModelUnit &AdapterInformationUnit() {
  static const ModelUnit unit{
      "adapters",
      {{"firmware", "adapters"}},
      ParseAdapterInformation,
      MakeModelOnFirmware<AdapterInformationModel>,
      {{"Adapter information", AdapterInformationJson, AdapterInformationText}}};
  return unit;
}

}  // namespace sim
