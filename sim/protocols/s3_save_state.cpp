#include "sim/protocols/s3_save_state.h"

#include "sim/firmware/firmware_internal.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

// Data a single boot-script entry may carry; more means a wrong count, not a real script.
constexpr uint64_t kMaxEntryData = 1u << 20;

std::vector<uint8_t> CopyBytes(const void *source, uint64_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(source);
  return std::vector<uint8_t>(p, p + size);
}

// Decodes the arguments after the opcode. The list is read only as far as the opcode's
// argument layout goes, in the order the boot-script interface defines.
EFI_STATUS Decode(UINTN opcode, __builtin_ms_va_list &args, BootScriptEntry &entry) {
  auto width = [&]() -> bool {
    entry.Width = __builtin_va_arg(args, uint32_t);
    return entry.Width < EfiBootScriptWidthMaximum;
  };
  auto write = [&]() -> EFI_STATUS {  // Address, Count, Buffer
    entry.Address = __builtin_va_arg(args, uint64_t);
    entry.Count = __builtin_va_arg(args, UINTN);
    const void *buffer = __builtin_va_arg(args, const void *);
    uint64_t bytes = entry.Count * BootScriptWidthBytes(entry.Width);
    if (entry.Count > kMaxEntryData || bytes > kMaxEntryData) return EFI_INVALID_PARAMETER;
    if (bytes != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (bytes != 0) entry.Data = CopyBytes(buffer, bytes);
    return EFI_SUCCESS;
  };
  auto readWrite = [&]() -> EFI_STATUS {  // Address, Data, DataMask
    entry.Address = __builtin_va_arg(args, uint64_t);
    const void *data = __builtin_va_arg(args, const void *);
    const void *mask = __builtin_va_arg(args, const void *);
    if (data == nullptr || mask == nullptr) return EFI_INVALID_PARAMETER;
    entry.Count = 1;
    entry.Data = CopyBytes(data, BootScriptWidthBytes(entry.Width));
    entry.DataMask = CopyBytes(mask, BootScriptWidthBytes(entry.Width));
    return EFI_SUCCESS;
  };

  entry.Decoded = true;
  switch (opcode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE:
      if (!width()) return EFI_INVALID_PARAMETER;
      return write();
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE:
      if (!width()) return EFI_INVALID_PARAMETER;
      return readWrite();
    case EFI_BOOT_SCRIPT_PCI_CONFIG2_WRITE_OPCODE:
      if (!width()) return EFI_INVALID_PARAMETER;
      entry.Segment = uint16_t(__builtin_va_arg(args, uint32_t));
      return write();
    case EFI_BOOT_SCRIPT_PCI_CONFIG2_READ_WRITE_OPCODE:
      if (!width()) return EFI_INVALID_PARAMETER;
      entry.Segment = uint16_t(__builtin_va_arg(args, uint32_t));
      return readWrite();
    case EFI_BOOT_SCRIPT_STALL_OPCODE:
      entry.Duration = __builtin_va_arg(args, UINTN);
      return EFI_SUCCESS;
    case EFI_BOOT_SCRIPT_DISPATCH_OPCODE:
      entry.EntryPoint = reinterpret_cast<uintptr_t>(__builtin_va_arg(args, void *));
      return EFI_SUCCESS;
    case EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE:
      entry.EntryPoint = reinterpret_cast<uintptr_t>(__builtin_va_arg(args, void *));
      entry.Context = reinterpret_cast<uintptr_t>(__builtin_va_arg(args, void *));
      return EFI_SUCCESS;
    case EFI_BOOT_SCRIPT_INFORMATION_OPCODE: {
      uint32_t length = __builtin_va_arg(args, uint32_t);
      const void *information = __builtin_va_arg(args, const void *);
      if (length > kMaxEntryData || (length != 0 && information == nullptr))
        return EFI_INVALID_PARAMETER;
      entry.Count = length;
      if (length != 0) entry.Data = CopyBytes(information, length);
      return EFI_SUCCESS;
    }
    case EFI_BOOT_SCRIPT_SMBUS_EXECUTE_OPCODE:
    case EFI_BOOT_SCRIPT_IO_POLL_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_POLL_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG2_POLL_OPCODE:
      // Recorded by opcode; the driver writes none of these.
      entry.Decoded = false;
      return EFI_SUCCESS;
    default:
      entry.Decoded = false;
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS RecordCall(const EFI_S3_SAVE_STATE_PROTOCOL *self, UINTN opcode, bool inserted,
                      __builtin_ms_va_list &args) {
  S3SaveStateModel &model = LiveModel<S3SaveStateModel>(
      inserted ? "EFI_S3_SAVE_STATE_PROTOCOL.Insert" : "EFI_S3_SAVE_STATE_PROTOCOL.Write");
  BootScriptEntry entry;
  entry.OpCode = opcode;
  entry.Inserted = inserted;
  entry.Status = self == model.Interface() ? Decode(opcode, args, entry) : EFI_INVALID_PARAMETER;
  EFI_STATUS status = entry.Status;
  model.Record(std::move(entry));
  return status;
}

EFIAPI EFI_STATUS S3Write(const EFI_S3_SAVE_STATE_PROTOCOL *self, UINTN opcode, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, opcode);
  EFI_STATUS status = RecordCall(self, opcode, false, args);
  __builtin_ms_va_end(args);
  return status;
}

// Positions are not modelled: an inserted entry goes at the end and is marked as inserted.
EFIAPI EFI_STATUS S3Insert(const EFI_S3_SAVE_STATE_PROTOCOL *self, BOOLEAN, VOID **position,
                           UINTN opcode, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, opcode);
  EFI_STATUS status = RecordCall(self, opcode, true, args);
  __builtin_ms_va_end(args);
  if (!EFI_ERROR(status) && position != nullptr) *position = nullptr;
  return status;
}

EFIAPI EFI_STATUS S3Label(const EFI_S3_SAVE_STATE_PROTOCOL *, BOOLEAN, BOOLEAN, VOID **,
                          const CHAR8 *) {
  LiveFirmware("EFI_S3_SAVE_STATE_PROTOCOL.Label")
      .NoteUnsupported("EFI_S3_SAVE_STATE_PROTOCOL.Label");
  return EFI_UNSUPPORTED;
}

EFIAPI EFI_STATUS S3Compare(const EFI_S3_SAVE_STATE_PROTOCOL *, VOID *, VOID *, UINTN *) {
  LiveFirmware("EFI_S3_SAVE_STATE_PROTOCOL.Compare")
      .NoteUnsupported("EFI_S3_SAVE_STATE_PROTOCOL.Compare");
  return EFI_UNSUPPORTED;
}

}  // namespace

unsigned BootScriptWidthBytes(uint32_t width) {
  return 1u << (width & 3);
}

const char *BootScriptOpcodeName(UINTN opcode) {
  static const char *const kNames[] = {"IO_WRITE",
                                       "IO_READ_WRITE",
                                       "MEM_WRITE",
                                       "MEM_READ_WRITE",
                                       "PCI_CONFIG_WRITE",
                                       "PCI_CONFIG_READ_WRITE",
                                       "SMBUS_EXECUTE",
                                       "STALL",
                                       "DISPATCH",
                                       "DISPATCH_2",
                                       "INFORMATION",
                                       "PCI_CONFIG2_WRITE",
                                       "PCI_CONFIG2_READ_WRITE",
                                       "IO_POLL",
                                       "MEM_POLL",
                                       "PCI_CONFIG_POLL",
                                       "PCI_CONFIG2_POLL"};
  return opcode < sizeof kNames / sizeof kNames[0] ? kNames[opcode] : "UNKNOWN";
}

S3SaveStateModel::S3SaveStateModel(Firmware &firmware) : firmware_(firmware) {
  interface_.Write = S3Write;
  interface_.Insert = S3Insert;
  interface_.Label = S3Label;
  interface_.Compare = S3Compare;
}

void S3SaveStateModel::Record(BootScriptEntry entry) {
  firmware_.Stamp(entry);
  entries_.push_back(std::move(entry));
}

std::vector<BootScriptEntry> S3SaveStateModel::Script() const {
  std::vector<BootScriptEntry> script;
  for (const auto &entry : entries_)
    if (!EFI_ERROR(entry.Status)) script.push_back(entry);
  return script;
}

void S3SaveStateModel::Attach(BootContext &ctx) {
  if (ctx.scenario.ModelSpec<S3SaveStateSpec>().present)
    ctx.firmware.InstallProtocol(Guid(), Interface());
}

void S3SaveStateModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(BootScriptLog{entries_});
}

namespace {

using nlohmann::json;

void ParseS3(const Field &root, Scenario &s) {
  if (root.Has("firmware") && root["firmware"].Has("s3_save_state"))
    s.ModelSpec<S3SaveStateSpec>().present = root["firmware"]["s3_save_state"].Bool();
}

void BootScriptJson(const BootResult &boot, json &report) {
  json entries = json::array();
  for (const auto &e : boot.Log<BootScriptLog>().Entries) {
    json j = {{"opcode", BootScriptOpcodeName(e.OpCode)},
              {"phase", e.Phase},
              {"status", report::StatusName(e.Status)}};
    if (e.Decoded) {
      j["width_bytes"] = BootScriptWidthBytes(e.Width);
      j["address"] = report::Hex(e.Address, report::kHexAddress);
      j["count"] = e.Count;
      j["data"] = report::HexBytes(e.Data);
    }
    entries.push_back(j);
  }
  report["boot_script"] = entries;
}

void BootScriptText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "S3 boot script");
  if (j["boot_script"].empty())
    out << "  nothing recorded (the End-of-DXE hooks are not built yet)\n";
  for (const auto &e : j["boot_script"]) {
    out << "  " << S(e["phase"]) << ": " << S(e["opcode"]);
    if (e.contains("address"))
      out << " width " << e["width_bytes"].get<unsigned>() << " address " << S(e["address"])
          << " count " << e["count"].get<uint64_t>() << " data " << S(e["data"]);
    out << "\n";
  }
}

std::string BootScriptSummary(const json &j) {
  if (j["boot_script"].empty())
    return "S3 boot script: nothing recorded (End-of-DXE hooks not built yet)";
  return "S3 boot script: " + std::to_string(j["boot_script"].size()) + " entries";
}

}  // namespace

const ModelUnit &S3SaveStateUnit() {
  static const ModelUnit unit{
      "s3_save_state",
      {{"firmware", "s3_save_state"}},
      ParseS3,
      MakeModelOnFirmware<S3SaveStateModel>,
      {{"S3 boot script", BootScriptJson, BootScriptText, BootScriptSummary}}};
  return unit;
}

}  // namespace sim
