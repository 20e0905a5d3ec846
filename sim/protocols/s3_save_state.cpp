/*
 * Models EFI_S3_SAVE_STATE_PROTOCOL: boot-script calls are decoded and recorded, and the accepted
 * ones can be replayed onto the simulated machine when the S3 resume phase begins. Write and
 * Insert share RecordCall, which turns the variable arguments into an entry and stores it with its
 * status, refused or not. The replay works from Script(), the accepted entries alone, so an
 * entry's number there is its place among those, not in the full record. Capture hands both logs
 * to the boot result and so has to follow the replay. The report functions build JSON from the
 * logs, and the text is printed from that JSON alone.
 */
#include "sim/protocols/s3_save_state.h"

#include <cstdio>

#include "sim/firmware/firmware_internal.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

// Data a single boot-script entry may carry; more means a wrong count, not a real script.
constexpr uint64_t kMaxEntryData = 1u << 20;
// I/O ports end here.
constexpr uint64_t kPortSpace = 0x10000;

// Callers test for null first and skip empty writes. The entry must own its bytes, because the
// driver may reuse or free its buffer once the call returns.
std::vector<uint8_t> CopyBytes(const void *source, uint64_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(source);
  return std::vector<uint8_t>(p, p + size);
}

// IO_POLL is left out because Decode reads none of its arguments, so there is no port range to
// check and nothing to replay.
bool IsIoOpcode(UINTN opcode) {
  return opcode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE ||
         opcode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE;
}

// FIFO widths keep the address, fill widths keep the source element.
bool FifoWidth(uint32_t width) {
  return width >= EfiBootScriptWidthFifoUint8 && width <= EfiBootScriptWidthFifoUint64;
}
bool FillWidth(uint32_t width) {
  return width >= EfiBootScriptWidthFillUint8 && width <= EfiBootScriptWidthFillUint64;
}

// The bytes of address space an entry touches from its address.
uint64_t SpanBytes(const BootScriptEntry &e) {
  // Four 16-bit elements span 8 bytes, but only 2 with a FIFO width, since each access hits the
  // same address. A count of zero is treated as one element, so even an empty write has to name a
  // port that exists.
  const uint64_t bytes = BootScriptWidthBytes(e.Width);
  return FifoWidth(e.Width) || e.Count == 0 ? bytes : e.Count * bytes;
}

// Decodes the arguments after the opcode and checks them as firmware does. The list is read
// only as far as the opcode's argument layout goes, in the order the boot-script interface
// defines. `nullBuffer` is set when the entry names a null buffer to copy.
EFI_STATUS Decode(UINTN opcode, __builtin_ms_va_list &args, BootScriptEntry &entry,
                  bool &nullBuffer) {
  // Stores the reason and yields the status, so a check can refuse in a single return statement.
  auto refuse = [&](std::string why) {
    entry.Why = std::move(why);
    return EFI_INVALID_PARAMETER;
  };
  // The range check comes before the size is used because BootScriptWidthBytes looks at the low
  // two bits only: an invalid width of 13 would otherwise pass as a 2-byte access.
  auto width = [&]() -> EFI_STATUS {
    entry.Width = __builtin_va_arg(args, uint32_t);
    if (entry.Width >= EfiBootScriptWidthMaximum)
      return refuse("width " + std::to_string(entry.Width) + " is not a boot-script width");
    if (IsIoOpcode(opcode) && BootScriptWidthBytes(entry.Width) == 8)
      return refuse("I/O ports take 8-, 16- or 32-bit accesses");
    return EFI_SUCCESS;
  };
  // Needs Width, Address and Count to be set already. A single 16-bit access at 0xFFFE passes, as
  // 0xFFFE + 2 is exactly 0x10000; the same access at 0xFFFF is refused. Opcodes that do not touch
  // ports pass unchecked.
  auto inPortSpace = [&]() -> EFI_STATUS {
    if (!IsIoOpcode(opcode) || entry.Address + SpanBytes(entry) <= kPortSpace) return EFI_SUCCESS;
    return refuse("the I/O range runs past port 0xFFFF");
  };
  auto write = [&]() -> EFI_STATUS {  // Address, Count, Buffer
    entry.Address = __builtin_va_arg(args, uint64_t);
    entry.Count = __builtin_va_arg(args, UINTN);
    const void *buffer = __builtin_va_arg(args, const void *);
    // The product can wrap, which is why Count is also tested by itself: 2^61 elements of 8 bytes
    // give a product of 0, and that would look like an empty write.
    const uint64_t bytes = entry.Count * BootScriptWidthBytes(entry.Width);
    if (entry.Count > kMaxEntryData || bytes > kMaxEntryData)
      return refuse("more data than one entry holds");
    // A write of no bytes may come with a null buffer, since nothing is copied from it.
    if (bytes != 0 && buffer == nullptr) {
      nullBuffer = true;
      return refuse("a null buffer for " + std::to_string(bytes) + " bytes of data");
    }
    // Checked before the copy, so an entry refused for its port range carries no data.
    if (EFI_STATUS status = inPortSpace(); EFI_ERROR(status)) return status;
    if (bytes != 0) entry.Data = CopyBytes(buffer, bytes);
    return EFI_SUCCESS;
  };
  auto readWrite = [&]() -> EFI_STATUS {  // Address, Data, DataMask
    entry.Address = __builtin_va_arg(args, uint64_t);
    const void *data = __builtin_va_arg(args, const void *);
    const void *mask = __builtin_va_arg(args, const void *);
    // A read-modify-write handles one element and has no count argument. The count is set here so
    // that the span check and the report see one element.
    entry.Count = 1;
    if (data == nullptr || mask == nullptr) {
      nullBuffer = true;
      return refuse("a null data or mask buffer");
    }
    if (EFI_STATUS status = inPortSpace(); EFI_ERROR(status)) return status;
    entry.Data = CopyBytes(data, BootScriptWidthBytes(entry.Width));
    entry.DataMask = CopyBytes(mask, BootScriptWidthBytes(entry.Width));
    return EFI_SUCCESS;
  };
  // Runs the next step only if the previous one succeeded. After a refused width the remaining
  // arguments are not read, and the refusal is returned as it is.
  auto then = [](EFI_STATUS status, auto next) { return EFI_ERROR(status) ? status : next(); };

  // Set ahead of the checks so that a refused entry still shows the arguments read up to that
  // point. The cases that read no arguments clear it again.
  entry.Decoded = true;
  switch (opcode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE:
      return then(width(), write);
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE:
      return then(width(), readWrite);
    case EFI_BOOT_SCRIPT_PCI_CONFIG2_WRITE_OPCODE:
      return then(width(), [&] {
        // A 16-bit argument is promoted when passed through an ellipsis, so it is read as 32 bits
        // and narrowed. It has to be taken here, between the width and the address, because the
        // list can only be read in order.
        entry.Segment = uint16_t(__builtin_va_arg(args, uint32_t));
        return write();
      });
    case EFI_BOOT_SCRIPT_PCI_CONFIG2_READ_WRITE_OPCODE:
      return then(width(), [&] {
        entry.Segment = uint16_t(__builtin_va_arg(args, uint32_t));
        return readWrite();
      });
    case EFI_BOOT_SCRIPT_STALL_OPCODE:
      entry.Duration = __builtin_va_arg(args, UINTN);
      return EFI_SUCCESS;
    case EFI_BOOT_SCRIPT_DISPATCH_OPCODE:
      // Kept as a number for the record. The replay does not call it.
      entry.EntryPoint = reinterpret_cast<uintptr_t>(__builtin_va_arg(args, void *));
      return EFI_SUCCESS;
    case EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE:
      entry.EntryPoint = reinterpret_cast<uintptr_t>(__builtin_va_arg(args, void *));
      entry.Context = reinterpret_cast<uintptr_t>(__builtin_va_arg(args, void *));
      return EFI_SUCCESS;
    case EFI_BOOT_SCRIPT_INFORMATION_OPCODE: {
      uint32_t length = __builtin_va_arg(args, uint32_t);
      const void *information = __builtin_va_arg(args, const void *);
      if (length > kMaxEntryData) return refuse("more data than one entry holds");
      if (length != 0 && information == nullptr) {
        nullBuffer = true;
        return refuse("a null buffer for " + std::to_string(length) + " bytes of information");
      }
      // The length in bytes serves as the count. It is set only after both checks, so a refused
      // information entry does not show its length there.
      entry.Count = length;
      if (length != 0) entry.Data = CopyBytes(information, length);
      return EFI_SUCCESS;
    }
    // These succeed without an argument being read. They therefore belong to the accepted script,
    // and the replay lists them as not replayed.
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
      return refuse("opcode " + std::to_string(opcode) + " is not a boot-script opcode");
  }
}

// A refused entry as the verdict's warning names it: the call, its arguments as far as they
// were read, and why.
std::string RefusalText(const BootScriptEntry &e) {
  // An I/O write with width code 3 is refused before its address is read and gives
  // "EFI_S3_SAVE_STATE_PROTOCOL.Write(IO_WRITE, width 3): I/O ports take 8-, 16- or 32-bit
  // accesses". Address and count appear once either is nonzero.
  std::string call = std::string("EFI_S3_SAVE_STATE_PROTOCOL.") +
                     (e.Inserted ? "Insert" : "Write") + "(" + BootScriptOpcodeName(e.OpCode);
  if (e.Decoded) call += ", width " + std::to_string(e.Width);
  if (e.Address != 0 || e.Count != 0)
    call += ", address " + report::Hex(e.Address) + ", count " + std::to_string(e.Count);
  return call + "): " + e.Why;
}

// The caller starts and ends the argument list; this function only reads from it. A refusal
// becomes a note on the model's owner, and a null buffer additionally raises a fault.
EFI_STATUS RecordCall(const EFI_S3_SAVE_STATE_PROTOCOL *self, UINTN opcode, bool inserted,
                      __builtin_ms_va_list &args) {
  // The model is looked up instead of being derived from `self`, so a call made with a wrong
  // interface pointer is still recorded. In that case the arguments are left unread.
  S3SaveStateModel &model = LiveModel<S3SaveStateModel>(
      inserted ? "EFI_S3_SAVE_STATE_PROTOCOL.Insert" : "EFI_S3_SAVE_STATE_PROTOCOL.Write");
  BootScriptEntry entry;
  entry.OpCode = opcode;
  entry.Inserted = inserted;
  bool nullBuffer = false;
  if (self == model.Interface()) {
    entry.Status = Decode(opcode, args, entry, nullBuffer);
  } else {
    entry.Status = EFI_INVALID_PARAMETER;
    entry.Why = "This is not the protocol's interface";
  }
  if (entry.Status == EFI_INVALID_PARAMETER) model.Owner().NoteRefusal(RefusalText(entry));
  if (nullBuffer)
    model.Owner().Owner().Fault(
        std::string("EFI_S3_SAVE_STATE_PROTOCOL.") + (inserted ? "Insert" : "Write") + " of " +
        BootScriptOpcodeName(opcode) + ": " + entry.Why + " (firmware copies it at once)");
  // Taken out first because the entry is moved into the record on the next line.
  EFI_STATUS status = entry.Status;
  model.Record(std::move(entry));
  return status;
}

// Drivers call with the Microsoft x64 convention, whose variable arguments are laid out
// differently from the System V ones. The plain va_list macros would read the wrong places on a
// System V host.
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
  // With no position to hand back, a successful insert stores null in the caller's variable. A
  // refused one leaves it untouched.
  if (!EFI_ERROR(status) && position != nullptr) *position = nullptr;
  return status;
}

// Notes the use of an unsupported service and adds nothing to the script, so a label never shows
// up in the record or the replay.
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

// Normal, FIFO and fill widths each run through the same four sizes in the same order, so the low
// two bits give the size: FifoUint32 is 6, 6 & 3 is 2, and 1 << 2 is 4 bytes. Meaningful only for
// a width that Decode would accept.
unsigned BootScriptWidthBytes(uint32_t width) {
  return 1u << (width & 3);
}

// Indexed by opcode value, so the order of the names must follow the numbering of the opcode
// constants.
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

// The table holds plain function pointers that carry no model, which is why the functions behind
// it look up the live one.
S3SaveStateModel::S3SaveStateModel(Firmware &firmware) : firmware_(firmware) {
  interface_.Write = S3Write;
  interface_.Insert = S3Insert;
  interface_.Label = S3Label;
  interface_.Compare = S3Compare;
}

// Refused entries are kept too, so the report can list each call in the order it was made.
void S3SaveStateModel::Record(BootScriptEntry entry) {
  firmware_.Stamp(entry);
  entries_.push_back(std::move(entry));
}

// Returns copies in call order. Inserted entries sit where they were recorded, at the end of what
// came before them.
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

// The only trigger for the replay. A boot that ends before this phase leaves Ran unset, and the
// report then says the resume was not reached.
void S3SaveStateModel::PhaseBegins(BootContext &ctx, const BootPhase &phase) {
  if (phase.Id == PhaseId::S3Resume) Resume(ctx.machine);
}

namespace {

// Element `index` of `width` bytes from little-endian data.
uint32_t Element(const std::vector<uint8_t> &data, size_t index, unsigned width) {
  // Built from the top byte down: for data 34 12 78 56, index 1 and width 2 this gives 0x5678.
  // Bytes past the end of the data count as zero. The result holds 32 bits, enough because Decode
  // refuses 64-bit I/O.
  uint32_t value = 0;
  for (unsigned i = width; i-- > 0;) {
    const size_t at = index * width + i;
    value = (value << 8) | (at < data.size() ? data[at] : 0);
  }
  return value;
}

}  // namespace

// Makes one step per element, not per entry. `index` is the zero-based place in the accepted
// script; messages and the report show it plus one.
void S3SaveStateModel::ReplayIo(Machine &machine, size_t index, const BootScriptEntry &e) {
  const unsigned bytes = BootScriptWidthBytes(e.Width);
  const int width = int(bytes);
  const bool readWrite = e.OpCode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE;
  const uint64_t count = readWrite ? 1 : e.Count;
  for (uint64_t i = 0; i < count; ++i) {
    ResumeStep step;
    step.Entry = index;
    step.OpCode = e.OpCode;
    step.WidthBytes = bytes;
    // A 16-bit write of two elements at 0x70 goes to 0x70 and 0x72. With a FIFO width both go to
    // 0x70, and with a fill width the two ports get the first element.
    step.Port = uint16_t(e.Address + (FifoWidth(e.Width) ? 0 : i * bytes));
    step.Value = Element(e.Data, FillWidth(e.Width) ? 0 : i, bytes);
    // A plain write needs no reads. Those before and after it are made to show its effect, and
    // only where the port can be read.
    const bool readable = machine.PortRefusal(step.Port, width, false).empty();
    if (readWrite) {
      // The read belongs to the entry: it goes to the bus whether a device takes it or not.
      step.Before = machine.PortIn(step.Port, width);
      // The mask selects the bits to keep and the data is ORed in: 0xF3 before, mask 0xF0 and data
      // 0x05 write 0xF5.
      step.Value = (*step.Before & Element(e.DataMask, 0, bytes)) | step.Value;
    } else if (readable) {
      step.Before = machine.PortIn(step.Port, width);
    }
    // An empty text means the write is accepted. Otherwise nothing is sent to the port and the
    // reason goes into both the step and the fault.
    step.Refused = machine.PortRefusal(step.Port, width, true);
    if (step.Refused.empty()) {
      machine.PortOut(step.Port, width, step.Value);
      if (readable) step.After = machine.PortIn(step.Port, width);
    } else {
      char port[16];
      std::snprintf(port, sizeof port, "0x%04X", step.Port);
      machine.Fault("S3 resume: boot-script entry " + std::to_string(index + 1) + " (" +
                    BootScriptOpcodeName(e.OpCode) + ") writes " + std::to_string(8 * bytes) +
                    " bits to port " + port + ": " + step.Refused);
    }
    resume_.Steps.push_back(step);
  }
}

void S3SaveStateModel::Resume(Machine &machine) {
  // Set before the script is looked at, so an empty script still counts as a resume that ran.
  resume_.Ran = true;
  // If the first of three calls was refused, the second call is entry 1 in the steps.
  const std::vector<BootScriptEntry> script = Script();
  for (size_t i = 0; i < script.size(); ++i) {
    const BootScriptEntry &e = script[i];
    if (IsIoOpcode(e.OpCode)) {
      ReplayIo(machine, i, e);
      continue;
    }
    ResumeStep step;
    step.Entry = i;
    step.OpCode = e.OpCode;
    if (e.OpCode == EFI_BOOT_SCRIPT_STALL_OPCODE) {
      step.What = ResumeStep::Kind::Stall;
      step.StallUs = e.Duration;
      // The duration is in microseconds and is multiplied by 1000. Capping it first keeps a huge
      // stall from wrapping round to a short one; the step still shows the duration as the driver
      // gave it.
      constexpr uint64_t kMaxUs = UINT64_MAX / 1000;
      machine.Spend((e.Duration < kMaxUs ? e.Duration : kMaxUs) * 1000);
    } else {
      // Entries for memory, PCI configuration space, dispatch and the like change nothing on the
      // machine, but are listed so the report shows they were passed over.
      step.What = ResumeStep::Kind::NotReplayed;
    }
    resume_.Steps.push_back(step);
  }
}

void S3SaveStateModel::Capture(BootContext &ctx) {
  ctx.result.Logs.Put(BootScriptLog{ctx.scenario.ModelSpec<S3SaveStateSpec>().present, entries_});
  // Filled in before the log is handed over. Together with Ran it lets the report tell "not asked
  // for" from "asked for but not reached".
  resume_.Requested = S3ResumeRequested(ctx.scenario);
  ctx.result.Logs.Put(resume_);
}

bool S3ResumeRequested(const Scenario &scenario) {
  return scenario.ModelSpec<S3SaveStateSpec>().resume;
}

namespace {

using nlohmann::json;

// A missing key leaves the spec's default in place. The resume switch sits at the top level of the
// scenario, while the protocol's presence is a firmware setting.
void ParseS3(const Field &root, Scenario &s) {
  if (root.Has("firmware") && root["firmware"].Has("s3_save_state"))
    s.ModelSpec<S3SaveStateSpec>().present = root["firmware"]["s3_save_state"].Bool();
  if (root.Has("s3_resume")) s.ModelSpec<S3SaveStateSpec>().resume = root["s3_resume"].Bool();
}

// Two hex digits per byte, so a 16-bit value is padded to four.
std::string PortValue(const std::optional<uint32_t> &value, unsigned bytes) {
  return value ? report::Hex(*value, int(2 * bytes)) : std::string();
}

void ResumeJson(const BootResult &boot, json &report) {
  const S3ResumeLog &log = boot.Log<S3ResumeLog>();
  json steps = json::array();
  for (const ResumeStep &s : log.Steps) {
    json j = {{"entry", s.Entry + 1}, {"opcode", BootScriptOpcodeName(s.OpCode)}};
    // The keys added here are how BootScriptText tells the kinds apart: it looks for "port", then
    // for "stall_us", and takes anything else as not replayed. A null "before" or "after" means
    // that no read was made.
    switch (s.What) {
      case ResumeStep::Kind::PortWrite: {
        auto value = [&](const std::optional<uint32_t> &v) {
          return v ? json(PortValue(v, s.WidthBytes)) : json(nullptr);
        };
        j["port"] = report::Hex(s.Port, report::kHexDigits16);
        j["width_bits"] = 8 * s.WidthBytes;
        j["before"] = value(s.Before);
        j["written"] = PortValue(s.Value, s.WidthBytes);
        j["after"] = value(s.After);
        j["refused"] = s.Refused.empty() ? json(nullptr) : json(s.Refused);
        break;
      }
      case ResumeStep::Kind::Stall:
        j["stall_us"] = s.StallUs;
        break;
      case ResumeStep::Kind::NotReplayed:
        j["replayed"] = false;
        break;
    }
    steps.push_back(j);
  }
  report["s3_resume"] = {{"requested", log.Requested}, {"ran", log.Ran}, {"steps", steps}};
}

void BootScriptJson(const BootResult &boot, json &report) {
  const BootScriptLog &log = boot.Log<BootScriptLog>();
  json entries = json::array();
  for (const auto &e : log.Entries) {
    json j = {{"opcode", BootScriptOpcodeName(e.OpCode)},
              {"phase", e.Phase},
              {"status", report::StatusName(e.Status)}};
    // Left out when no arguments were read. The text prints width, address, count and data only if
    // "address" exists, so these keys have to stay together.
    if (e.Decoded) {
      j["width_bytes"] = BootScriptWidthBytes(e.Width);
      j["address"] = report::Hex(e.Address, report::kHexAddress);
      j["count"] = e.Count;
      j["data"] = report::HexBytes(e.Data);
    }
    if (EFI_ERROR(e.Status)) j["why"] = e.Why;
    entries.push_back(j);
  }
  report["s3_save_state"] = {{"present", log.Present}};
  report["boot_script"] = entries;
  // Called from here because the text section reads "s3_resume" as well and would not find it
  // otherwise.
  ResumeJson(boot, report);
}

void BootScriptText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "S3 boot script");
  if (j["boot_script"].empty())
    out << "  nothing recorded"
        << (j["s3_save_state"]["present"].get<bool>()
                ? ""
                : " (the board has no EFI_S3_SAVE_STATE_PROTOCOL)")
        << "\n";
  for (const auto &e : j["boot_script"]) {
    out << "  " << S(e["phase"]) << ": " << S(e["opcode"]);
    if (e.contains("address"))
      out << " width " << e["width_bytes"].get<unsigned>() << " address " << S(e["address"])
          << " count " << e["count"].get<uint64_t>() << " data " << S(e["data"]);
    if (e.contains("why")) out << ": REFUSED, " << S(e["status"]) << " (" << S(e["why"]) << ")";
    out << "\n";
  }
  const json &resume = j["s3_resume"];
  // The steps are printed only when the resume was both requested and reached; the two other
  // outcomes return early with a line of their own.
  if (!resume["requested"].get<bool>()) {
    out << "  no resume from S3 (boot --s3-resume replays the script after the boot)\n";
    return;
  }
  if (!resume["ran"].get<bool>()) {
    out << "  resume from S3: not reached (the boot ended before the OS could suspend)\n";
    return;
  }
  out << "  resume from S3: " << resume["steps"].size() << " step(s) replayed onto the machine\n";
  // One entry can take several lines: an I/O write of three elements gives three steps with the
  // same entry number.
  for (const auto &s : resume["steps"]) {
    out << "    entry " << s["entry"].get<size_t>() << " " << S(s["opcode"]) << ": ";
    if (s.contains("port")) {
      out << "port " << S(s["port"]) << ", " << s["width_bits"].get<unsigned>()
          << " bits: " << (s["before"].is_null() ? "unreadable" : S(s["before"])) << " before, "
          << S(s["written"]);
      if (!s["refused"].is_null())
        out << " NOT written (" << S(s["refused"]) << ")\n";
      else
        out << " written, " << (s["after"].is_null() ? "unreadable" : S(s["after"])) << " after\n";
    } else if (s.contains("stall_us")) {
      out << "stalled " << s["stall_us"].get<uint64_t>() << " us\n";
    } else {
      out << "not replayed (the simulator replays I/O writes, read-writes and stalls)\n";
    }
  }
}

}  // namespace

// Built on the first call and shared by later ones. The key paths must match what ParseS3 reads;
// the empty section name stands for the top level of the scenario.
const ModelUnit &S3SaveStateUnit() {
  static const ModelUnit unit{"s3_save_state",
                              {{"firmware", "s3_save_state"}, {"", "s3_resume"}},
                              ParseS3,
                              MakeModelOnFirmware<S3SaveStateModel>,
                              {{"S3 boot script", BootScriptJson, BootScriptText}}};
  return unit;
}

}  // namespace sim
