// The simulated UEFI/PI firmware core: the system table with boot, runtime and DXE services,
// the protocol database, pool and pages, variables and configuration tables. The protocol
// models the driver calls live in sim/protocols/, units of their own (sim/scenario/model.h)
// that install their interfaces here. The tables hold real EFIAPI function pointers that
// reach the one live Firmware instance; one boot at a time per process.
//
// The boot runner sets the firmware up (HOBs, variables, protocols, clock), calls the driver
// through SystemTable(), drives the boot phases (SignalEventGroup, ExitBootServices,
// SetVirtualAddressMap) and reads the logs afterwards. Everything here runs on the boot
// processor's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/firmware/fault_plan.h"
#include "sim/firmware/guid_text.h"
#include "sim/firmware/nvram.h"
#include "sim/machine/machine.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

namespace sim {

// Thrown by ResetSystem: the platform powers off or resets at once, so the simulated boot
// ends right there. Deliberately not a std::exception, so that no generic handler on the way
// out can swallow it; the boot runner catches it by type.
struct PlatformReset {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
};

// Thrown when the boot would wait for ever (a prompt with no key left to read): the
// simulated machine is stopped there instead of hanging. Caught by the boot runner, as
// PlatformReset is, and deliberately not a std::exception either.
struct BootHeld {};

// Host code calling into EFIAPI code that may end in a PlatformReset. A function that catches
// the reset, or that has objects to destroy while the exception passes, must not call an
// EFIAPI function directly: the unwinder restores only the registers the System V convention
// preserves, so values the compiler kept across the call in RSI, RDI or XMM6-XMM15 (which the
// Microsoft convention preserves) would be garbage in the handler. These helpers put a System V
// frame of their own between the caller and the EFIAPI function.
EFI_STATUS CallImageEntry(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE imageHandle,
                          EFI_SYSTEM_TABLE *systemTable);
void CallEventNotify(EFI_EVENT_NOTIFY notify, EFI_EVENT event, void *context);
// Any other call: `call` must do nothing but the EFIAPI call (no objects of its own), e.g.
// CallEfiapi([&] { return protocol->Member(protocol, argument); }).
template <typename Call>
[[gnu::noinline]] decltype(auto) CallEfiapi(Call &&call) {
  return call();
}

// Default UEFI revision of the system table: 2.70.
constexpr uint32_t kDefaultSystemTableRevision = (2u << 16) | 70;

// ---------------------------------------------------------------------------------------
// Records of the logs. Every record carries one stamp, filled by Firmware::Stamp.

// When and where a record was made. `Order` is one sequence shared by registrations,
// dispatches, variable writes and the models' logs, so a report can interleave them (0 for
// records that keep an order of their own: pool and page blocks by serial, the reset,
// unsupported calls). `TimeNs` is the machine's virtual clock; `Phase` the name last given
// to SetPhase.
struct LogStamp {
  uint64_t Order = 0;
  uint64_t TimeNs = 0;
  std::string Phase;
};

enum class RegistrationKind {
  CreateEvent,
  CreateEventEx,
  RegisterProtocolNotify,
  StatusCodeListener
};
const char *RegistrationKindName(RegistrationKind kind);

struct RegistrationRecord : LogStamp {
  RegistrationKind Kind = RegistrationKind::CreateEvent;
  const void *Notify = nullptr;  // notify function, or status-code callback
  EFI_TPL Tpl = 0;
  EFI_EVENT Event = nullptr;  // null for status-code listeners
  uint64_t EventId = 0;       // serial of the event (0 for listeners)
  uint32_t EventType = 0;
  bool HasGuid = false;  // CreateEventEx group, or RegisterProtocolNotify protocol
  EFI_GUID Guid{};
  EFI_STATUS Status = EFI_SUCCESS;
};

// What made a notify function run.
enum class TriggerKind {
  SignalEvent,      // SignalEvent on the event itself (or from the host)
  EventGroup,       // a member of its group was signalled, or SignalEventGroup; Guid = group
  ProtocolInstall,  // an instance of Guid was installed (RegisterProtocolNotify)
  CheckEvent,       // CheckEvent on a wait event
  StatusCode        // a status-code report reached a listener
};
const char *TriggerKindName(TriggerKind kind);

struct DispatchRecord : LogStamp {
  const void *Notify = nullptr;
  EFI_EVENT Event = nullptr;  // null for status-code listeners
  uint64_t EventId = 0;
  EFI_TPL Tpl = 0;  // the TPL it ran at
  TriggerKind Trigger = TriggerKind::SignalEvent;
  EFI_GUID TriggerGuid{};
};

struct PoolBlock : LogStamp {
  void *Address = nullptr;
  size_t Size = 0;
  EFI_MEMORY_TYPE Type = EfiBootServicesData;
  uint64_t Serial = 0;         // 1-based, over all pool allocations of this firmware
  const void *Site = nullptr;  // return address in the caller of AllocatePool
  // The routine that wanted the block: the caller of the driver's pool routine
  // (Firmware::SetPoolRoutines), or of AllocatePool itself; null when the stack does not tell.
  const void *Caller = nullptr;
};

struct PoolStats {
  uint64_t Attempts = 0;          // every AllocatePool call with valid parameters
  uint64_t Allocations = 0;       // successful ones
  uint64_t InjectedFailures = 0;  // failed by FailAllocationNumber / FailAllocationsAfter
  uint64_t Frees = 0;             // successful FreePool calls
  uint64_t InvalidFrees = 0;      // FreePool of an unknown or already freed block
  uint64_t BytesHeld = 0;
  uint64_t PeakBytesHeld = 0;
};

struct PageBlock : LogStamp {
  EFI_PHYSICAL_ADDRESS Address = 0;
  uint64_t Pages = 0;
  EFI_MEMORY_TYPE Type = EfiBootServicesData;
  EFI_ALLOCATE_TYPE AllocateType = AllocateAnyPages;
  EFI_PHYSICAL_ADDRESS MaxAddress = 0;  // AllocateMaxAddress bound, or requested address
  uint64_t Serial = 0;
  const void *Site = nullptr;
  bool ByFirmware = false;  // taken by the firmware for itself (AllocateFirmwarePages)
};

// A pool or page allocation failed on purpose (FailAllocationNumber and the like): what was
// asked, from where, and which notify function was running (null: none, e.g. the entry point).
struct InjectedAllocationFailure : LogStamp {
  bool Pages = false;  // AllocatePages (Amount in pages) or AllocatePool (Amount in bytes)
  uint64_t Amount = 0;
  EFI_MEMORY_TYPE Type = EfiBootServicesData;
  const void *Site = nullptr;  // return address in the caller
  const void *Handler = nullptr;
};

struct PageStats {
  uint64_t Attempts = 0;
  uint64_t Allocations = 0;
  uint64_t InjectedFailures = 0;
  uint64_t Frees = 0;
  uint64_t InvalidFrees = 0;
  uint64_t PagesHeld = 0;
};

// A variable in the store. Names are UCS-2 without the terminating zero.
struct Variable {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

// One SetVariable call (creation, replacement, append or deletion), successful or not.
struct VariableWrite : LogStamp {
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  size_t Size = 0;
  bool Delete = false;  // size 0 or attributes 0
  EFI_STATUS Status = EFI_SUCCESS;
};

// One GetVariable call, found or not: the size the caller offered, the size it needed.
struct VariableRead : LogStamp {
  std::u16string Name;
  EFI_GUID Guid{};
  size_t SizeAsked = 0;  // *DataSize on the way in
  size_t SizeFound = 0;  // the variable's size, when it exists
  EFI_STATUS Status = EFI_SUCCESS;
};

// Store limits. A variable's stored size is its name in bytes (with the terminating zero)
// plus its data. Hardware-error-record variables have a store of their own.
struct VariableLimits {
  uint64_t MaxVariableSize = 0x10000;
  uint64_t TotalStorage = 0x40000;
  uint64_t MaxHwErrVariableSize = 0x8000;
  uint64_t HwErrStorage = 0x10000;
  // false: the store takes no hardware-error record (QueryVariableInfo for the attribute
  // answers EFI_UNSUPPORTED, SetVariable with it EFI_INVALID_PARAMETER).
  bool HwErrRecords = true;
};
// The stored size of a variable, as the limits count it.
uint64_t VariableStoredSize(const std::u16string &name, size_t dataSize);
// Why firmware refuses a variable carrying the hardware-error attribute with this name, vendor
// GUID and attributes (SetVariable answers EFI_INVALID_PARAMETER), or null when it may be
// stored, or does not carry the attribute: a hardware-error record has the vendor GUID
// EFI_HARDWARE_ERROR_VARIABLE, a name that begins with "HwErrRec", and non-volatile,
// boot-service and runtime access.
const char *HardwareErrorRecordRefusal(const std::u16string &name, const EFI_GUID &guid,
                                       uint32_t attributes);
// A variable name must end within this many characters (the terminator included).
inline constexpr size_t kMaxVariableNameChars = 1024;

// What ConvertPointer made of one call. It converts only while SetVirtualAddressMap runs,
// and only pointers into runtime memory: runtime-typed pool blocks and pages, and GCD ranges
// marked EFI_MEMORY_RUNTIME.
enum class ConversionVerdict {
  Converted,          // EFI_SUCCESS, the pointer now holds its virtual address
  OptionalNull,       // EFI_SUCCESS, a null pointer with EFI_OPTIONAL_PTR: left null
  NoPointer,          // EFI_INVALID_PARAMETER, no address of a pointer given
  NullPointer,        // EFI_INVALID_PARAMETER, a null pointer without EFI_OPTIONAL_PTR
  OutsideVirtualMap,  // EFI_NOT_FOUND, called when SetVirtualAddressMap was not running
  NotRuntimeMemory,   // EFI_NOT_FOUND, the pointer is not into runtime memory
};
const char *ConversionVerdictText(ConversionVerdict verdict);
// Whether firmware lets the call do what it asks (a conversion, or nothing for an optional
// null pointer).
bool ConversionAllowed(ConversionVerdict verdict);

struct PointerConversion : LogStamp {
  UINTN DebugDisposition = 0;
  void **Address = nullptr;  // address of the pointer
  uint64_t OldValue = 0;
  uint64_t NewValue = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  ConversionVerdict Verdict = ConversionVerdict::Converted;
  const void *Handler = nullptr;  // the notify function or listener running, if any
  // The address is one the driver keeps a pointer at: a pointer it named for the runtime
  // (Firmware::NoteRuntimePointer), or a place inside a pool block or page allocation.
  bool AtDriverPointer = false;
};

// Byte that boot-services memory is filled with when ExitBootServices reclaims it.
constexpr uint8_t kReclaimedPoison = 0xEB;

// The moment boot services ended, and the boot-services memory (EfiBootServicesCode and
// EfiBootServicesData) reclaimed then. The blocks stay listed as held: nothing freed them.
struct ExitBootServicesRecord : LogStamp {
  bool Ended = false;
  std::vector<PoolBlock> ReclaimedPool;
  std::vector<PageBlock> ReclaimedPages;
};

struct ResetRecord : LogStamp {
  EFI_RESET_TYPE Type = EfiResetShutdown;
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<uint8_t> Data;  // ResetData, at most 64 KiB of it
};

// The boot was stopped because it would have waited for ever: why, and when.
struct HoldRecord : LogStamp {
  std::string Why;
};

struct GcdAttributeChange : LogStamp {
  EFI_PHYSICAL_ADDRESS Base = 0;
  uint64_t Length = 0;
  uint64_t OldAttributes = 0;  // of the descriptor containing Base before the call
  uint64_t NewAttributes = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

struct ProtocolEvent : LogStamp {
  bool Install = true;  // false: uninstall; reinstall logs one install with Reinstall set
  bool Reinstall = false;
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Protocol{};
  void *Interface = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
};

struct InstalledProtocol {
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Protocol{};
  void *Interface = nullptr;
};

// A call to a service the simulator does not provide (it returned EFI_UNSUPPORTED).
struct UnsupportedCall : LogStamp {
  std::string Service;
};

// A call firmware answered EFI_INVALID_PARAMETER: the service with its arguments as text, and
// the notify function or listener running then (null: none, e.g. the entry point).
struct RefusedCall : LogStamp {
  std::string Call;
  const void *Handler = nullptr;
};

// ---------------------------------------------------------------------------------------

// A pointer as a report shows it, the same on every run: null and addresses of the simulated
// map as numbers, code and data of a host module as module+offset, else "a host address"
// (the heap and stack move from run to run).
std::string PointerText(const void *address);

class Firmware {
 public:
  // Becomes the live instance; constructing a second while one lives throws std::logic_error.
  explicit Firmware(Machine &machine);
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The live instance, or null.
  static Firmware *Current();

  Machine &Owner() { return machine_; }

  // Tables handed to the driver.
  EFI_SYSTEM_TABLE *SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES *BootServices() { return &boot_services_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtime_services_; }
  EFI_DXE_SERVICES *DxeServices() { return &dxe_services_; }
  // The driver's image handle: a valid handle that carries no protocol (not listed by
  // LocateHandle).
  EFI_HANDLE ImageHandle() const { return image_handle_; }

  // Header revision of the system table (and of the boot and runtime services tables).
  void SetSystemTableRevision(uint32_t revision);

  // ---- Images ---------------------------------------------------------------------------
  // The DXE dispatcher starting the driver's image: `entry` is called with the image handle
  // and the system table at the current TPL. The entry point must return at the TPL it was
  // called at, and with interrupts enabled when they were: anything else is a driver fault.
  // What the image registers while its entry point runs (notify functions, status-code
  // listeners, protocol interfaces) lives in the image. When the entry point returns an
  // error the image is unloaded, as the DXE core does: a later call of one of its notify
  // functions or listeners is a driver fault and is not made, and so is handing out an
  // interface it installed.
  EFI_STATUS StartImage(EFI_IMAGE_ENTRY_POINT entry);
  // The entry point's error status, when the image was unloaded for it.
  const std::optional<EFI_STATUS> &ImageUnloadedFor() const { return unloaded_for_; }
  // Whether `pointer` is a notify function, listener or interface of the unloaded image.
  bool InUnloadedImage(const void *pointer) const { return unloaded_.count(pointer) != 0; }
  // Faults a call into the unloaded image (`what` names it); true when it must not be made.
  bool RefuseUnloadedCall(const void *code, const std::string &what);
  // After driver code called at `tpl`, with interrupts enabled or not: a return at another TPL,
  // or with interrupts masked that were enabled, is a driver fault naming `call`.
  void CheckReturn(const std::string &call, EFI_TPL tpl, bool interruptsEnabled);
  bool InterruptsEnabled() const;

  // Phase name stamped on every record from now on ("entry", "end-of-dxe", ...).
  void SetPhase(std::string name) { phase_ = std::move(name); }
  const std::string &Phase() const { return phase_; }

  // The driver's shared pool routines (PoolAlloc and the like): a block is put down to the
  // routine that called them (PoolBlock::Caller), not to them.
  void SetPoolRoutines(std::vector<const void *> routines) { pool_routines_ = std::move(routines); }

  // Names for function pointers (notify functions, callbacks, allocation sites) in reports.
  void NameSymbol(const void *address, std::string name);
  // The name given, else PointerText(address).
  std::string SymbolName(const void *address) const;
  // The notify function or listener being called, or null outside one.
  const void *RunningHandler() const { return running_handler_; }
  const std::map<const void *, std::string> &Symbols() const { return symbols_; }

  // ---- Events and TPL -------------------------------------------------------------------
  EFI_TPL CurrentTpl() const { return tpl_; }
  // When set (default), raising to TPL_HIGH_LEVEL clears the boot processor's RFLAGS.IF and
  // dropping below it sets IF again, as firmware does.
  void SetTplControlsInterrupts(bool on) { tpl_controls_interrupts_ = on; }
  // Signals every member of the group, as SignalEvent on a member would; notify functions
  // run at once when the current TPL allows. Returns the number of members.
  size_t SignalEventGroup(const EFI_GUID &group);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  bool EventIsOpen(EFI_EVENT event) const;
  // An event of the firmware's own (a console's WaitForKey): it is no registration of the
  // driver, and its notify function runs without a dispatch record. Null when the type, TPL
  // or function is not one CreateEvent accepts.
  EFI_EVENT CreateFirmwareEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context);
  const std::vector<RegistrationRecord> &Registrations() const { return registrations_; }
  const std::vector<DispatchRecord> &Dispatches() const { return dispatches_; }
  // Stamps a record now: the next place in the shared order (unless `ordered` is false),
  // the virtual time and the phase. Every log record is stamped here.
  void Stamp(LogStamp &record, bool ordered = true);

  // ---- Protocol database ----------------------------------------------------------------
  // Installs on `handle`, or on a new handle when null; notifications run as for the boot
  // service. Returns the handle, or null when the boot service refused (status in `status`).
  EFI_HANDLE InstallProtocol(const EFI_GUID &protocol, void *interface, EFI_HANDLE handle = nullptr,
                             EFI_STATUS *status = nullptr);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  // First installed instance, or null.
  void *FindProtocol(const EFI_GUID &protocol) const;
  // Every installed instance, handles in creation order, protocols in installation order.
  std::vector<InstalledProtocol> InstalledProtocols() const;
  const std::vector<ProtocolEvent> &ProtocolEvents() const { return protocol_events_; }

  // ---- Pool and pages -------------------------------------------------------------------
  std::vector<PoolBlock> HeldBlocks() const;
  const PoolStats &PoolCounters() const { return pool_stats_; }
  // Fail the n-th allocation counted from this call (1-based); 0 switches it off.
  void FailAllocationNumber(uint64_t n);
  // Every allocation after the n-th (counted from this call) fails.
  void FailAllocationsAfter(uint64_t n);
  void ClearAllocationFaults();
  // Byte that fresh pool blocks and pages are filled with (pool memory is not zeroed).
  void SetFillByte(uint8_t value) { fill_byte_ = value; }

  // Pages come from the system memory of the GCD map inside this window of the simulated
  // physical map (or from the whole window when the map has none there), top-down below the
  // caller's limit, so the same scenario gets the same addresses on every run and host. The
  // host maps each allocation at its simulated address (physical = host address); the window
  // lies below 4 GiB, where the host leaves room, and below AddressSanitizer's low shadow.
  static constexpr EFI_PHYSICAL_ADDRESS kPageWindowBase = 0x40000000;
  static constexpr EFI_PHYSICAL_ADDRESS kPageWindowEnd = 0x70000000;  // exclusive
  std::vector<PageBlock> HeldPages() const;
  const PageStats &PageCounters() const { return page_stats_; }
  const std::vector<InjectedAllocationFailure> &InjectedAllocationFailures() const {
    return injected_failures_;
  }
  // Memory the firmware takes for itself below 4 GiB, for the tables it publishes (ACPI):
  // zeroed pages of the simulated map from the bottom of the page window up, so that 32-bit
  // table pointers reach them. They are not AllocatePages calls of the driver: not counted,
  // never failed on purpose, not listed by HeldPages, and FreePages of them is a fault.
  // Returns 0 when the window has no room.
  EFI_PHYSICAL_ADDRESS AllocateFirmwarePages(uint64_t pages, EFI_MEMORY_TYPE type);
  void FreeFirmwarePages(EFI_PHYSICAL_ADDRESS address);
  void FailPageAllocationNumber(uint64_t n);
  void FailPageAllocationsAfter(uint64_t n);
  void ClearPageAllocationFaults();

  // ---- Variables ------------------------------------------------------------------------
  void SetVariableLimits(const VariableLimits &limits) { variable_limits_ = limits; }
  const VariableLimits &Limits() const { return variable_limits_; }
  // Presets a variable without the write log or the limits.
  void PresetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                      std::vector<uint8_t> data);
  std::optional<Variable> FindVariable(const std::u16string &name, const EFI_GUID &guid) const;
  // Replaces the store with these variables (one of each name and GUID), without the write
  // log or the limits.
  void ReplaceVariables(std::vector<Variable> variables) { variables_ = std::move(variables); }
  // The store in creation order.
  const std::vector<Variable> &Variables() const { return variables_; }
  const std::vector<VariableWrite> &VariableWrites() const { return variable_writes_; }
  const std::vector<VariableRead> &VariableReads() const { return variable_reads_; }
  // NVRAM file: replaces the store with the non-volatile variables of the file. Returns
  // false when the file does not exist (the store is then empty); throws NvramError when it
  // is malformed (the message names the entry and field). Format in nvram.h.
  bool LoadNvram(const std::string &path);
  // Writes the non-volatile variables; throws NvramError when the file cannot be written.
  void SaveNvram(const std::string &path) const;

  // ---- Time, reset, virtual addresses ---------------------------------------------------
  // GetTime returns this base plus the machine's virtual time. Default 2024-01-01 00:00:00,
  // time zone unspecified.
  void SetClockBase(const EFI_TIME &base) { clock_base_ = base; }
  const std::optional<ResetRecord> &Reset() const { return reset_; }
  // Stops the boot that would wait for ever: records why and throws BootHeld.
  [[noreturn]] void HoldBoot(std::string why);
  const std::optional<HoldRecord> &Hold() const { return hold_; }

  // ---- Consoles -------------------------------------------------------------------------
  // Puts the console input and output (and standard error, the same output) in the system
  // table; null leaves that console absent.
  void SetConsoles(EFI_HANDLE inHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in, EFI_HANDLE outHandle,
                   EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out);
  // ConvertPointer adds this offset to every converted pointer (default 0).
  void SetVirtualOffset(uint64_t offset) { virtual_offset_ = offset; }
  const std::vector<PointerConversion> &PointerConversions() const { return conversions_; }

  // ---- The end of boot services ---------------------------------------------------------
  // Where ExitBootServices reports its progress code (the status-code router sets it; null
  // clears it).
  void SetStatusCodeReporter(std::function<void(uint32_t type, uint32_t value)> reporter) {
    status_code_reporter_ = std::move(reporter);
  }
  // ExitBootServices as firmware runs it for the OS loader: the progress code for its start,
  // the exit-boot-services event group, then the end of boot services. From then on every
  // call of a boot service, DXE service or protocol member is a driver fault, and the
  // boot-services pool blocks and pages read as kReclaimedPoison (their host memory stays
  // valid). EFI_INVALID_PARAMETER when boot services have ended already.
  EFI_STATUS ExitBootServices();
  bool BootServicesEnded() const { return boot_services_end_.Ended; }
  const ExitBootServicesRecord &BootServicesEnd() const { return boot_services_end_; }
  // SetVirtualAddressMap as the OS calls it: signals the virtual-address-change group, during
  // which ConvertPointer converts pointers into runtime memory. EFI_UNSUPPORTED before
  // ExitBootServices or once the map is set.
  EFI_STATUS SetVirtualAddressMap();
  // Whether `address` lies in runtime memory: a runtime-typed pool block or page allocation,
  // or a GCD range with EFI_MEMORY_RUNTIME.
  bool IsRuntimeMemory(uint64_t address) const;

  // ---- Configuration tables and HOBs ----------------------------------------------------
  // Adds or replaces the entry; a null table removes it. As the boot service does, signals
  // the event group named by the GUID.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &guid, void *table);
  void *FindConfigurationTable(const EFI_GUID &guid) const;
  // Copies the list (from HobBuilder::Finish) into memory the firmware owns, fills the
  // PHIT's memory fields and end-of-list pointer when the list starts with a PHIT, and
  // installs it as the HOB-list configuration table. Returns the installed list.
  const void *InstallHobList(const std::vector<uint8_t> &list);

  // ---- GCD memory space -----------------------------------------------------------------
  // The map starts as one non-existent range over the 48-bit address space.
  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                            uint64_t capabilities);
  // Sets attributes without the capability check and without the change log (scenario set-up).
  EFI_STATUS PresetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                         uint64_t attributes);
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> MemorySpaceMap() const { return gcd_; }
  const std::vector<GcdAttributeChange> &AttributeChanges() const { return gcd_changes_; }

  const std::vector<UnsupportedCall> &UnsupportedCalls() const { return unsupported_; }
  // Calls answered EFI_INVALID_PARAMETER, logged by the service that refused them (the
  // firmware's own services, and protocol models that report theirs here).
  void NoteRefusal(std::string call);
  const std::vector<RefusedCall> &RefusedCalls() const { return refused_; }

  // A place where the driver keeps a pointer for the runtime (ConvertPointer's rule: the
  // address asked for holds a pointer the driver owns).
  void NoteRuntimePointer(const void *address) { runtime_pointers_.insert(address); }

  // ---- Internals used by the service trampolines and the models -------------------------
  struct Event;
  struct Handle;
  struct NotifyRegistration;

  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  void RestoreTpl(EFI_TPL oldTpl);
  // Host-side listeners (status-code callbacks), logged as dispatches of `callback`.
  // CallListenerNow runs `fn` at once at the current TPL. QueueListener queues it as an event
  // notification at `tpl`: it runs at once when `tpl` is above the current TPL, else when
  // the TPL drops below `tpl`. CancelQueuedListeners drops the queued calls of `callback`.
  void CallListenerNow(const void *callback, TriggerKind trigger, const std::function<void()> &fn);
  void QueueListener(const void *callback, EFI_TPL tpl, TriggerKind trigger,
                     std::function<void()> fn);
  void CancelQueuedListeners(const void *callback);
  void LogRegistration(RegistrationRecord record);
  void NoteUnsupported(const char *service);
  void LogInjectedFailure(bool pages, uint64_t amount, EFI_MEMORY_TYPE type, const void *site);
  // Pool allocation as the boot service does it, with an explicit allocation site and, when
  // known, the frame record of the routine the site lies in (CallingRoutine).
  EFI_STATUS AllocatePoolAt(EFI_MEMORY_TYPE type, UINTN size, void **buffer, const void *site,
                            const void *siteFrame = nullptr);
  EFI_STATUS FreePoolChecked(void *buffer);
  // Faults (Machine::Fault) a service called against the firmware's rules: from an
  // application processor, above the service's TPL limit, a boot-time service after
  // ExitBootServices, or a memory allocation service from code ExitBootServices runs.
  void CheckServiceCall(const char *service);

  // Boot services.
  EFI_STATUS CreateEventImpl(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                             const void *context, const EFI_GUID *group, EFI_EVENT *event, bool ex);
  EFI_STATUS SignalEventImpl(EFI_EVENT event, TriggerKind trigger, const EFI_GUID *guid);
  EFI_STATUS CloseEventImpl(EFI_EVENT event);
  EFI_STATUS CheckEventImpl(EFI_EVENT event);
  EFI_STATUS InstallProtocolImpl(EFI_HANDLE *handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS UninstallProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS ReinstallProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface,
                                   void *newInterface);
  EFI_STATUS HandleProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  EFI_STATUS OpenProtocolImpl(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                              uint32_t attributes);
  EFI_STATUS RegisterProtocolNotifyImpl(const EFI_GUID *protocol, EFI_EVENT event,
                                        void **registration);
  EFI_STATUS LocateHandleImpl(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                              UINTN *bufferSize, EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBufferImpl(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                    void *key, UINTN *count, EFI_HANDLE **buffer, const void *site);
  EFI_STATUS LocateProtocolImpl(const EFI_GUID *protocol, void *registration, void **interface);
  EFI_STATUS ProtocolsPerHandleImpl(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count,
                                    const void *site);
  EFI_STATUS AllocatePagesImpl(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                               EFI_PHYSICAL_ADDRESS *memory, const void *site);
  EFI_STATUS FreePagesImpl(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // The [base, end) ranges pages may come from, in address order.
  std::vector<std::pair<uint64_t, uint64_t>> PageRegions() const;
  // The highest free range of `bytes` ending at or below `last` (inclusive), or 0.
  EFI_PHYSICAL_ADDRESS FindFreePages(uint64_t bytes, uint64_t last) const;
  bool PagesAreFree(EFI_PHYSICAL_ADDRESS address, uint64_t bytes) const;

  // Runtime services.
  EFI_STATUS GetTimeImpl(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  bool VisibleNow(const Variable &variable) const;
  EFI_STATUS GetVariableImpl(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes,
                             UINTN *dataSize, void *data);
  EFI_STATUS GetNextVariableNameImpl(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS SetVariableImpl(const CHAR16 *name, const EFI_GUID *guid, uint32_t attributes,
                             UINTN dataSize, const void *data);
  EFI_STATUS QueryVariableInfoImpl(uint32_t attributes, uint64_t *maxStorage,
                                   uint64_t *remainingStorage, uint64_t *maxSize);
  [[noreturn]] void ResetSystemImpl(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize,
                                    const void *data);
  EFI_STATUS ConvertPointerImpl(UINTN disposition, void **address);

  // DXE services.
  EFI_STATUS GetMemorySpaceDescriptorImpl(EFI_PHYSICAL_ADDRESS base,
                                          EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);
  EFI_STATUS SetMemorySpaceAttributesImpl(EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                          uint64_t attributes);
  EFI_STATUS GetMemorySpaceMapImpl(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map,
                                   const void *site);

 private:
  struct PendingNotify;

  Event *FindEvent(EFI_EVENT event) const;
  Handle *FindHandle(EFI_HANDLE handle) const;
  void QueueNotify(Event &event, TriggerKind trigger, const EFI_GUID *guid);
  void DispatchAbove(EFI_TPL tpl);
  void SetTplValue(EFI_TPL tpl);
  void NotifyProtocolInstalled(const EFI_GUID &protocol);
  void RefreshSystemTable();
  Variable *FindVariableMutable(const std::u16string &name, const EFI_GUID &guid);
  uint64_t StoreUsed(bool hwErr) const;
  void LogVariableWrite(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                        size_t size, bool isDelete, EFI_STATUS status);
  EFI_STATUS SetGcdAttributes(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes,
                              bool checkCapabilities);
  size_t SplitGcdAt(EFI_PHYSICAL_ADDRESS address);
  void MergeGcd();
  void LogProtocolEvent(bool install, bool reinstall, EFI_HANDLE handle, const EFI_GUID &protocol,
                        void *interface, EFI_STATUS status);
  void CheckBootProcessor(const char *service);
  // A notify function or listener as the faults name it: its symbol and what made it run.
  std::string CallName(const void *code, TriggerKind trigger, const EFI_GUID &guid,
                       bool notify) const;
  void ReclaimBootServicesMemory();
  bool HoldsDriverPointer(const void *address) const;
  // A fault of a service rule, reported once however often the call repeats.
  void ServiceFault(std::string message);

  Machine &machine_;
  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_DXE_SERVICES dxe_services_{};
  std::vector<EFI_CONFIGURATION_TABLE> config_tables_;
  std::vector<std::unique_ptr<uint8_t[]>> hob_lists_;  // earlier lists stay valid
  EFI_HANDLE image_handle_ = nullptr;
  std::string phase_;
  std::map<const void *, std::string> symbols_;
  uint64_t order_ = 0;

  // Events.
  EFI_TPL tpl_ = TPL_APPLICATION;
  bool tpl_controls_interrupts_ = true;
  uint64_t event_serial_ = 0;
  std::vector<std::unique_ptr<Event>> events_;  // never freed before the firmware
  std::vector<PendingNotify> pending_;
  uint64_t pending_serial_ = 0;
  std::vector<RegistrationRecord> registrations_;
  std::vector<DispatchRecord> dispatches_;

  // Protocols.
  uint64_t handle_serial_ = 0;
  uint64_t install_serial_ = 0;
  std::vector<std::unique_ptr<Handle>> handles_;  // never freed before the firmware
  std::vector<std::unique_ptr<NotifyRegistration>> notifies_;
  std::vector<ProtocolEvent> protocol_events_;
  std::map<EFI_GUID, std::unique_ptr<EFI_GUID>, GuidLess> interned_guids_;  // ProtocolsPerHandle

  // Pool and pages.
  std::map<void *, PoolBlock> pool_;
  std::map<void *, PoolBlock> freed_;  // last block freed at each address
  PoolStats pool_stats_;
  uint64_t pool_serial_ = 0;
  FaultPlan pool_faults_;
  std::map<EFI_PHYSICAL_ADDRESS, PageBlock> pages_;
  PageStats page_stats_;
  uint64_t page_serial_ = 0;
  FaultPlan page_faults_;
  std::vector<InjectedAllocationFailure> injected_failures_;
  uint8_t fill_byte_ = 0xAF;
  std::vector<const void *> pool_routines_;

  // Variables.
  std::vector<Variable> variables_;
  std::vector<VariableWrite> variable_writes_;
  std::vector<VariableRead> variable_reads_;
  VariableLimits variable_limits_;

  // Time, reset, conversions.
  EFI_TIME clock_base_{};
  std::optional<ResetRecord> reset_;
  std::optional<HoldRecord> hold_;
  uint64_t virtual_offset_ = 0;
  std::vector<PointerConversion> conversions_;

  // The end of boot services.
  std::function<void(uint32_t, uint32_t)> status_code_reporter_;
  ExitBootServicesRecord boot_services_end_;
  bool in_exit_boot_services_ = false;     // ExitBootServices runs listeners and notify functions
  bool in_virtual_map_ = false;            // SetVirtualAddressMap is running
  bool virtual_mode_ = false;              // SetVirtualAddressMap has run
  const void *running_handler_ = nullptr;  // notify function or listener being called

  // GCD.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd_;
  std::vector<GcdAttributeChange> gcd_changes_;

  std::vector<UnsupportedCall> unsupported_;
  std::vector<RefusedCall> refused_;
  std::set<const void *> runtime_pointers_;
  std::set<std::string> service_faults_;

  // The image: what it registered, once it is unloaded.
  std::set<const void *> unloaded_;
  std::optional<EFI_STATUS> unloaded_for_;
};

}  // namespace sim
