// The firmware as a whole: construction and the one live instance, symbol names for
// reports, the log of unsupported services, the boot-processor check, and small helpers the
// other parts share.
#include "sim/firmware/firmware.h"

#include <dlfcn.h>

#include <atomic>
#include <stdexcept>

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/known_guids.h"
#include "sim/report/names.h"

namespace sim {

namespace {

// Holds the single live instance: the constructor claims it by swapping null for itself, the
// destructor gives it back, and Current() hands it to code that has no Firmware pointer of its
// own.
std::atomic<Firmware *> gLive{nullptr};

}  // namespace

// ---- Small shared helpers ---------------------------------------------------------------

[[gnu::noinline]] EFI_STATUS CallImageEntry(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE imageHandle,
                                            EFI_SYSTEM_TABLE *systemTable) {
  return entry(imageHandle, systemTable);
}

// Both call helpers must stay out of line: inlined, their frame would vanish and the EFIAPI call
// would sit directly in a caller that may catch or clean up after a PlatformReset.
[[gnu::noinline]] void CallEventNotify(EFI_EVENT_NOTIFY notify, EFI_EVENT event, void *context) {
  notify(event, context);
}

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The terminator counts towards `limit`, so a limit of 1024 accepts at most 1023 characters. On
// false, `out` holds the first `limit` characters, not an empty string. `name` must not be null.
bool ReadName(const CHAR16 *name, size_t limit, std::u16string &out) {
  out.clear();
  for (size_t i = 0; i < limit; ++i) {
    if (name[i] == 0) return true;
    out.push_back(name[i]);
  }
  return false;
}

// Bitwise reflected CRC-32 with initial value and final inversion; an empty input gives 0.
uint32_t Crc32(const void *data, size_t size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// ---- Construction -----------------------------------------------------------------------

Firmware::Firmware(Machine &machine) : machine_(machine) {
  Firmware *expected = nullptr;
  // The claim comes before any other set-up. A throw here means this object's destructor never
  // runs, so the instance already alive stays registered.
  if (!gLive.compare_exchange_strong(expected, this))
    throw std::logic_error("a simulated firmware is already alive in this process");

  BuildServiceTables(system_table_, boot_services_, runtime_services_, dxe_services_);

  clock_base_ = EFI_TIME{2024, 1, 1, 0, 0, 0, 0, 0, 0x07FF, 0, 0};
  gcd_.push_back(EFI_GCD_MEMORY_SPACE_DESCRIPTOR{0, 1ull << 48, 0, 0, EfiGcdMemoryTypeNonExistent,
                                                 nullptr, nullptr});

  // The driver's image handle gets Id 1. `image_handle_` is a plain pointer taken before the move;
  // `handles_` owns the object, which stays put when the vector grows.
  auto image = std::make_unique<Handle>();
  image->Id = ++handle_serial_;
  image->Permanent = true;
  image_handle_ = image.get();
  handles_.push_back(std::move(image));

  InstallConfigurationTable(KnownGuidOf("EFI_DXE_SERVICES"), &dxe_services_);
  RefreshSystemTable();
}

Firmware::~Firmware() {
  // Whatever the driver still holds is released only here. Pool blocks are keyed by their host
  // address; pages need their size in bytes, e.g. 3 pages give 12288.
  for (auto &entry : pool_) std::free(entry.first);
  for (auto &entry : pages_) ReleaseSimulatedPages(entry.first, entry.second.Pages * EFI_PAGE_SIZE);
  Firmware *self = this;
  gLive.compare_exchange_strong(self, nullptr);
}

Firmware *Firmware::Current() {
  return gLive.load();
}

void Firmware::NameSymbol(const void *address, std::string name) {
  symbols_[address] = std::move(name);
}

std::string Firmware::SymbolName(const void *address) const {
  auto it = symbols_.find(address);
  if (it != symbols_.end()) return it->second;
  return PointerText(address);
}

std::string PointerText(const void *address) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  // Addresses in the page window are the same on every run, so they print as plain numbers; the
  // window's end is exclusive.
  if (value == 0 || (value >= Firmware::kPageWindowBase && value < Firmware::kPageWindowEnd))
    return HexText(value);
  Dl_info info{};
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fbase != nullptr) {
    std::string module = info.dli_fname;
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    module = module.substr(module.find_last_of('/') + 1);
    return module + "+" + HexText(value - reinterpret_cast<uintptr_t>(info.dli_fbase));
  }
  return "a host address";
}

void Firmware::Stamp(LogStamp &record, bool ordered) {
  // Incremented before use, so the first ordered record gets 1 and 0 stays free to mean "no place
  // in the order".
  if (ordered) record.Order = ++order_;
  record.TimeNs = machine_.NowNs();
  record.Phase = phase_;
}

void Firmware::NoteUnsupported(const char *service) {
  UnsupportedCall call;
  call.Service = service;
  Stamp(call, false);
  unsupported_.push_back(std::move(call));
}

void Firmware::NoteRefusal(std::string call) {
  RefusedCall record;
  Stamp(record);
  record.Call = std::move(call);
  record.Handler = running_handler_;
  refused_.push_back(std::move(record));
}

// ---- Images ---------------------------------------------------------------------------

bool Firmware::InterruptsEnabled() const {
  // 0x200 is RFLAGS.IF. A machine with no processors reports false before Bsp() is asked for.
  return machine_.ProcessorCount() != 0 && (machine_.Bsp().rflags & 0x200) != 0;
}

void Firmware::CheckReturn(const std::string &call, EFI_TPL tpl, bool interruptsEnabled) {
  if (tpl_ != tpl)
    machine_.Fault(call + " returned at " + report::TplName(tpl_) + ", called at " +
                   report::TplName(tpl) + ", in phase '" + phase_ +
                   "': a TPL raised must be restored before returning");
  // Checked one way only: a call made with interrupts masked may return with them enabled.
  if (interruptsEnabled && !InterruptsEnabled())
    machine_.Fault(call + " returned with interrupts masked, called with them enabled, in phase '" +
                   phase_ + "': the interrupt flag must be restored before returning");
}

EFI_STATUS Firmware::StartImage(EFI_IMAGE_ENTRY_POINT entry) {
  // These log lengths mark where the image's own entries begin: with 3 registrations before and 5
  // after, only indexes 3 and 4 are its doing.
  const size_t registrations = registrations_.size(), installs = protocol_events_.size();
  const EFI_TPL tpl = tpl_;
  const bool interrupts = InterruptsEnabled();
  EFI_STATUS status = EFI_SUCCESS;
  {
    // For the length of the call the entry point counts as the running handler, so NoteRefusal
    // records it as the Handler.
    ScopedValue<const void *> running(running_handler_, reinterpret_cast<const void *>(entry));
    status = CallImageEntry(entry, image_handle_, &system_table_);
  }
  // Comes before the status is looked at, so a failing entry point is held to the same TPL and
  // interrupt rules.
  CheckReturn(SymbolName(reinterpret_cast<const void *>(entry)) + " (the entry point)", tpl,
              interrupts);
  if (!EFI_ERROR(status)) return status;
  // The DXE core unloads an image whose entry point fails; what it left registered points
  // into memory that is gone.
  unloaded_for_ = status;
  for (size_t i = registrations; i < registrations_.size(); ++i)
    if (registrations_[i].Status == EFI_SUCCESS && registrations_[i].Notify != nullptr)
      unloaded_.insert(registrations_[i].Notify);
  // Refused installs, uninstalls and null interfaces are skipped: only interfaces really handed to
  // the database become stale.
  for (size_t i = installs; i < protocol_events_.size(); ++i)
    if (protocol_events_[i].Install && protocol_events_[i].Status == EFI_SUCCESS &&
        protocol_events_[i].Interface != nullptr)
      unloaded_.insert(protocol_events_[i].Interface);
  return status;
}

bool Firmware::RefuseUnloadedCall(const void *code, const std::string &what) {
  // Past this line `unloaded_for_` has a value, because StartImage sets it before adding anything
  // to `unloaded_`.
  if (!InUnloadedImage(code)) return false;
  machine_.Fault(what + " in phase '" + phase_ + "': the driver image was unloaded when its " +
                 "entry point returned " + report::StatusName(*unloaded_for_) +
                 ", so the call runs code that is gone");
  return true;
}

void Firmware::CheckBootProcessor(const char *service) {
  // A null processor passes, as does a machine without processors; otherwise the caller is
  // compared with the boot processor by address.
  Processor *cpu = CurrentProcessor();
  if (cpu != nullptr && machine_.ProcessorCount() != 0 && cpu != &machine_.Bsp())
    machine_.Fault(std::string(service) + " called on application processor " +
                   std::to_string(cpu->Index()) +
                   "; firmware services belong to the boot processor");
}

}  // namespace sim
