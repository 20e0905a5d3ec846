/*
 * Puts protocol instances with fixed answers into the handle database and swaps function pointers
 * inside two protocols the firmware owns. The instances have static storage, so the pointers given
 * to InstallProtocolInterface stay valid after the installing function returns. Adapter calls find
 * their data through This, while the other instances answer from file-level constants and state.
 * The attribute watch keeps everything in gWatch: BeginCpuAttributeWatch comes first, then the
 * calls to be recorded, then EndCpuAttributeWatch, which puts the pointer back and prints.
 */
#include "tests/firmware/loader/platform_protocols.h"

#include "tests/firmware/loader/console.h"
#include "tests/firmware/loader/platform_ids.h"
#include "tests/firmware/loader/platform_interfaces.h"
#include "uefi/protocols/cpu_arch.h"
#include "uefi/protocols/device_path.h"
#include "uefi/protocols/pcd.h"
#include "uefi/system_table.h"

namespace loader {

namespace {

EFI_BOOT_SERVICES *Boot() {
  return gSystemTable->BootServices;
}

void CopyBytes(void *to, const void *from, UINTN count) {
  auto *d = static_cast<UINT8 *>(to);
  const auto *s = static_cast<const UINT8 *>(from);
  for (UINTN i = 0; i < count; ++i) d[i] = s[i];
}

// Returns a boot-services pool block with a copy of the bytes, or null when the allocation fails.
// Ownership passes to the caller, which is why the protocol functions below can hand the block
// straight out.
void *PoolCopy(const void *from, UINTN count) {
  void *block = nullptr;
  if (EFI_ERROR(Boot()->AllocatePool(EfiBootServicesData, count, &block))) return nullptr;
  CopyBytes(block, from, count);
  return block;
}

// ---- adapter information ----------------------------------------------------------------

// An information block: bytes 0-2 the producer's, byte 3 the health flag (1 healthy), bytes
// 4-19 the information type (GUID bytes as stored), bytes 20-27 the producer's, then the
// device data.
//
// The board's health: 19 bytes the driver stamps (a version byte it leaves, the average and
// last boot time, the boot count), then the 32-byte placeholder it replaces by one slot per
// firmware-management instance.
constexpr UINT8 kBoardHealthBlock[] = {
    0x01, 0x00, 0x00, 0x01,                          // healthy
    0x2F, 0x1C, 0xA4, 0x93, 0x9F, 0xA0, 0xC2, 0xE7,  // 93A41C2F-A09F-E7C2-
    0xAC, 0x1F, 0xF2, 0x48, 0x8F, 0x03, 0xEE, 0xC3,  //   AC1F-F2488F03EEC3
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // the producer's
    0x01,                                            // version, not touched
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // average boot time
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // last boot time
    0x00, 0x00,                                      // boot count
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  // placeholder
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  //
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  //
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
// The parts add up to 79 bytes. The stamped area starts at offset 28 with the version, the average
// is at 29, the last boot time at 37, the boot count at 45 and the placeholder at 47.
static_assert(sizeof(kBoardHealthBlock) == 28 + 19 + 32);

// Same 28-byte prefix as the board's block, followed by 8 bytes of device data: 36 bytes in all.
constexpr UINT8 kHealthyBlock[] = {
    0x01, 0x00, 0x00, 0x01,                           // healthy
    0x09, 0xFF, 0x0D, 0xA3, 0xBF, 0x56, 0x22, 0x46,   // A30DFF09-56BF-4622-
    0xA9, 0xE7, 0x39, 0x9B, 0x0A, 0x79, 0xE7, 0xC7,   //   A9E7-399B0A79E7C7
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // the producer's
    0x06, 0x01, 0x00, 0x00, 0x5A, 0x5A, 0x00, 0x01};  // ports, links up
// Here 6 bytes of device data follow the 28-byte prefix, so the block is 34 bytes long.
constexpr UINT8 kFaultyBlock[] = {
    0x01, 0x00, 0x00, 0x00,                          // health flag 0: faulty
    0x08, 0x98, 0xB2, 0x46, 0xF0, 0x06, 0xA0, 0x4C,  // 46B29808-06F0-4CA0-
    0x9F, 0x92, 0x5C, 0x49, 0x67, 0x82, 0x92, 0x78,  //   9F92-5C4967829278
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // the producer's
    0xBA, 0xD0, 0x00, 0x03, 0x00, 0x02};             // a bus error code, the failed address

// Type is both the key AdapterGetInformation compares with and the one entry
// AdapterGetSupportedTypes returns. Block carries an information type of its own in bytes 4-19,
// and nothing here compares the two, so a change of one has to be made in the other as well.
struct Adapter {
  AdapterInformationProtocol Protocol;  // first, so that This is the adapter
  const char *Name;
  UINT8 Device, Function;
  const EFI_GUID *Type;
  const UINT8 *Block;
  UINTN Size;
};

// Hands out a fresh pool copy on each call, so the caller can change or free it without touching
// the constant block. The size is written only on success; when the pool is exhausted, the block
// pointer comes back null.
EFIAPI EFI_STATUS AdapterGetInformation(AdapterInformationProtocol *This, const EFI_GUID *type,
                                        VOID **block, UINTN *size) {
  auto *adapter = reinterpret_cast<Adapter *>(This);
  if (type == nullptr || block == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  // An adapter knows a single type. For another one both outputs stay as the caller left them.
  if (!GuidEqual(*type, *adapter->Type)) return EFI_UNSUPPORTED;
  *block = PoolCopy(adapter->Block, adapter->Size);
  if (*block == nullptr) return EFI_OUT_OF_RESOURCES;
  *size = adapter->Size;
  return EFI_SUCCESS;
}

// Refuses before looking at the arguments, so even a null type gets EFI_WRITE_PROTECTED.
EFIAPI EFI_STATUS AdapterSetInformation(AdapterInformationProtocol *, const EFI_GUID *,
                                        const VOID *, UINTN) {
  return EFI_WRITE_PROTECTED;
}

// Follows the ownership rule of AdapterGetInformation: the one-element array is pool memory that
// the caller frees, and the count is written only once the copy exists.
EFIAPI EFI_STATUS AdapterGetSupportedTypes(AdapterInformationProtocol *This, EFI_GUID **types,
                                           UINTN *count) {
  auto *adapter = reinterpret_cast<Adapter *>(This);
  if (types == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  *types = static_cast<EFI_GUID *>(PoolCopy(adapter->Type, sizeof(EFI_GUID)));
  if (*types == nullptr) return EFI_OUT_OF_RESOURCES;
  *count = 1;
  return EFI_SUCCESS;
}

// constinit makes the table ready at load time, without start-up code. Device and Function select
// the PCI function InstallAdapters looks for: 0x1F and 2 stand for 00:1F.2.
constinit Adapter gAdapters[] = {
    {{AdapterGetInformation, AdapterSetInformation, AdapterGetSupportedTypes},
     "board-health",
     0x1F,
     0,
     &kBoardHealthInfoType,
     kBoardHealthBlock,
     sizeof(kBoardHealthBlock)},
    {{AdapterGetInformation, AdapterSetInformation, AdapterGetSupportedTypes},
     "healthy-sata",
     0x1F,
     2,
     &kDeviceInfoType2,
     kHealthyBlock,
     sizeof(kHealthyBlock)},
    {{AdapterGetInformation, AdapterSetInformation, AdapterGetSupportedTypes},
     "faulty-smbus",
     0x1F,
     3,
     &kDeviceInfoType3,
     kFaultyBlock,
     sizeof(kFaultyBlock)},
};

// A PCI function's path as the firmware's PCI bus driver gives it: PciRoot(0)/Pci(D,F)/End.
bool IsRootPciPath(const UINT8 *path, UINT8 device, UINT8 function) {
  // Only the kind and length of the root node are compared, not the identifiers in it. The length
  // must be 12 because the next node is looked for at that fixed offset.
  const auto *root = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path);
  if (root->Type != ACPI_DEVICE_PATH || root->SubType != 1 || DevicePathNodeLength(root) != 12)
    return false;
  const UINT8 *pci = path + 12;
  const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(pci);
  if (node->Type != HARDWARE_DEVICE_PATH || node->SubType != 1 || DevicePathNodeLength(node) != 6)
    return false;
  // A PCI node stores the function before the device, right after its 4-byte header: for 00:1F.2,
  // pci[4] is 2 and pci[5] is 0x1F.
  if (pci[4] != function || pci[5] != device) return false;
  // The path must end here. Otherwise a device behind the function, whose path starts with the
  // same two nodes, would match too.
  return IsDevicePathEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(pci + 6));
}

// Returns the first handle whose whole path matches. Null stands for a failed search as well as
// for no match, and InstallAdapters answers both by making a handle.
EFI_HANDLE FindPciFunction(UINT8 device, UINT8 function) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(Boot()->LocateHandleBuffer(ByProtocol, &EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr,
                                           &count, &handles)))
    return nullptr;
  EFI_HANDLE found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    void *path = nullptr;
    if (!EFI_ERROR(Boot()->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path)) &&
        path != nullptr && IsRootPciPath(static_cast<const UINT8 *>(path), device, function))
      found = handles[i];
  }
  // The array belongs to this function, but the handle taken from it stays good after the array is
  // freed.
  Boot()->FreePool(handles);
  return found;
}

// PciRoot(0x0)/Pci(D,F) for a function the firmware has no handle for.
EFI_HANDLE NewHandleWithPciPath(UINT8 device, UINT8 function) {
  // Three nodes in 22 bytes: 12 for the root, 6 for the PCI node and 4 for the end node.
  constexpr UINT8 kTemplate[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00,
                                 0x00, 0x01, 0x01, 0x06, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  // The handle database keeps the pointer and not a copy, so the path has to live in pool memory
  // and not on the stack.
  auto *path = static_cast<UINT8 *>(PoolCopy(kTemplate, sizeof(kTemplate)));
  if (path == nullptr) return nullptr;
  // The PCI node starts at 12 and its header takes 4 bytes, which puts the function at 16 and the
  // device at 17, the order IsRootPciPath reads.
  path[16] = function;
  path[17] = device;
  // A null handle makes InstallProtocolInterface create a new one and store it here.
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(Boot()->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                 EFI_NATIVE_INTERFACE, path)))
    return nullptr;
  return handle;
}

// ---- firmware management -----------------------------------------------------------------

constinit CHAR16 kImageName[] = u"System Firmware";
constinit CHAR16 kImageVersionName[] = u"0.7.0";

// Meant to be called twice: with a size of 0 it returns EFI_BUFFER_TOO_SMALL and sets the size to
// 120, and with a buffer of that size it fills in the single descriptor.
EFIAPI EFI_STATUS FmpGetImageInfo(FirmwareManagementProtocol *, UINTN *infoSize,
                                  FirmwareImageDescriptor *info, UINT32 *descriptorVersion,
                                  UINT8 *descriptorCount, UINTN *descriptorSize,
                                  UINT32 *packageVersion, CHAR16 **packageVersionName) {
  if (infoSize == nullptr) return EFI_INVALID_PARAMETER;
  // Tested before the other pointers, so that a sizing call may pass null for all of them. With
  // the two checks swapped, such a call would get EFI_INVALID_PARAMETER and never learn the size.
  if (*infoSize < sizeof(FirmwareImageDescriptor)) {
    *infoSize = sizeof(FirmwareImageDescriptor);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (info == nullptr || descriptorVersion == nullptr || descriptorCount == nullptr ||
      descriptorSize == nullptr || packageVersion == nullptr || packageVersionName == nullptr)
    return EFI_INVALID_PARAMETER;
  *info = {};
  // Image indexes count from 1. The fields not set below, such as the attributes and the
  // dependencies, stay zero from the assignment above.
  info->ImageIndex = 1;
  info->ImageTypeId = kSystemFirmwareImageType;
  info->ImageId = 1;
  // This name and VersionName point at the static arrays themselves, so unlike the package version
  // name they must not be freed.
  info->ImageIdName = kImageName;
  // The number and the text in kImageVersionName are separate constants, so a new version has to
  // change both.
  info->Version = 0x00070000;
  info->VersionName = kImageVersionName;
  info->Size = 0x400000;
  *infoSize = sizeof(FirmwareImageDescriptor);
  *descriptorVersion = kFirmwareImageDescriptorVersion;
  *descriptorCount = 1;
  *descriptorSize = sizeof(FirmwareImageDescriptor);
  *packageVersion = 0xFFFFFFFF;  // not supported
  // The caller frees the name.
  *packageVersionName = static_cast<CHAR16 *>(PoolCopy(u"none", sizeof(u"none")));
  return EFI_SUCCESS;
}

// GetImageInfo is the only entry that may be called; the other five are null pointers.
constinit FirmwareManagementProtocol gFirmwareManagement = {FmpGetImageInfo, nullptr, nullptr,
                                                            nullptr,         nullptr, nullptr};

// ---- graphics driver version -------------------------------------------------------------

struct GopVersion {
  // Holds the first pointer slot, so that GetVersion is the second entry of the interface.
  VOID *FirstMember;
  EFI_STATUS(EFIAPI *GetVersion)(GopVersion *This, const CHAR8 *Language, CHAR16 **Version);
};
constinit CHAR16 kGopVersionText[] = u"17.0.1071";
// The language is ignored: each caller gets the same static text, which is not pool memory and
// must not be freed.
EFIAPI EFI_STATUS GopGetVersion(GopVersion *, const CHAR8 *, CHAR16 **version) {
  if (version == nullptr) return EFI_INVALID_PARAMETER;
  *version = kGopVersionText;  // owned by the protocol
  return EFI_SUCCESS;
}
constinit GopVersion gGopVersion = {nullptr, GopGetVersion};

// ---- the DIMM population check's platform-configuration value ----------------------------

constinit BOOLEAN gMemoryPopulationInvalid = FALSE;
// Stays null as long as no firmware instance has been wrapped; tokens other than the population
// check then read as FALSE.
constinit decltype(TokenPcdProtocol::GetBool) gFirmwareGetBool = nullptr;

// Used both as the replacement inside the firmware's protocol and as an entry of gTokenPcd. The
// value is read at each call, so a later ProvideMemoryPopulationInvalid changes the answer at
// once.
EFIAPI BOOLEAN GetBoolWithPopulationCheck(UINTN token) {
  if (token == kMemoryPopulationInvalidToken) return gMemoryPopulationInvalid;
  return gFirmwareGetBool != nullptr ? gFirmwareGetBool(token) : FALSE;
}
// This and the following stubs fill the other entries of gTokenPcd: they take any token, change
// nothing and return zero or null.
EFIAPI VOID NoSku(UINTN) {}
EFIAPI UINT8 Zero8(UINTN) {
  return 0;
}
EFIAPI UINT16 Zero16(UINTN) {
  return 0;
}
EFIAPI UINT32 Zero32(UINTN) {
  return 0;
}
EFIAPI UINT64 Zero64(UINTN) {
  return 0;
}
EFIAPI VOID *NoPointer(UINTN) {
  return nullptr;
}
// The initialisers are positional, so their order must stay that of the members of
// TokenPcdProtocol, with GetBoolWithPopulationCheck landing on GetBool.
constinit TokenPcdProtocol gTokenPcd = {
    NoSku, Zero8, Zero16, Zero32, Zero64, NoPointer, GetBoolWithPopulationCheck, Zero64};

// ---- processor memory attributes ---------------------------------------------------------

struct AttributeCall {
  UINT64 Base, Length, Attributes;
  EFI_STATUS Status;
};
// A fixed array lets the wrapper record without allocating memory.
constexpr UINTN kMaxAttributeCalls = 16;
// Cpu stays null when Begin found no protocol, and that is what EndCpuAttributeWatch tests.
struct AttributeWatch {
  EFI_CPU_ARCH_PROTOCOL *Cpu;
  decltype(EFI_CPU_ARCH_PROTOCOL::SetMemoryAttributes) Original;
  UINTN Count;
  AttributeCall Calls[kMaxAttributeCalls];
};
constinit AttributeWatch gWatch = {};

// Runs at the caller's TPL (the aperture handler's is TPL_NOTIFY): records, never prints.
EFIAPI EFI_STATUS WatchedSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base,
                                             UINT64 length, UINT64 attributes) {
  // Forwarded first, so that the record holds the real status and the caller gets the same result
  // as without the watch.
  const EFI_STATUS status = gWatch.Original(This, base, length, attributes);
  if (gWatch.Count < kMaxAttributeCalls)
    gWatch.Calls[gWatch.Count] = {base, length, attributes, status};
  // Counts past the end of the array on purpose: after 20 calls Count is 20, and
  // EndCpuAttributeWatch prints that total and the first 16 calls.
  ++gWatch.Count;
  return status;
}

}  // namespace

void InstallAdapters() {
  for (Adapter &adapter : gAdapters) {
    EFI_HANDLE handle = FindPciFunction(adapter.Device, adapter.Function);
    // Noted before handle may be replaced by a new one, since afterwards the printed line could
    // not tell the two cases apart.
    const bool firmwareHandle = handle != nullptr;
    if (!firmwareHandle) handle = NewHandleWithPciPath(adapter.Device, adapter.Function);
    // A handle still null here means that no path could be installed. Passing it on would create a
    // handle without a device path, so the failure is reported and the loop goes on to the next
    // adapter.
    const EFI_STATUS status = handle == nullptr ? EFI_OUT_OF_RESOURCES
                                                : Boot()->InstallProtocolInterface(
                                                      &handle, &kAdapterInformationProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, &adapter.Protocol);
    Line()
        .Text("adapter ")
        .Text(adapter.Name)
        .Text(" on PciRoot(0x0)/Pci(")
        .Hex(adapter.Device, 2)
        .Text(",")
        .Hex(adapter.Function)
        .Text(firmwareHandle ? ") (the firmware's handle)" : ") (a new handle with that path)")
        .Text(" type=")
        .Guid(*adapter.Type)
        .Text(" block=")
        .Bytes(adapter.Block, adapter.Size)
        .Text(" install ")
        .Status(status)
        .Print();
  }
}

// Starts from a null handle, so the instance gets a handle of its own, and a second call would add
// another one.
void InstallFirmwareManagement() {
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = Boot()->InstallProtocolInterface(
      &handle, &kFirmwareManagementProtocolGuid, EFI_NATIVE_INTERFACE, &gFirmwareManagement);
  Line()
      .Text("firmware-management image-type=")
      .Guid(kSystemFirmwareImageType)
      .Text(" install ")
      .Status(status)
      .Print();
}

void InstallGopVersion() {
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = Boot()->InstallProtocolInterface(&handle, &kGopVersionProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &gGopVersion);
  Line().Text("gop-version text=").Text(kGopVersionText).Text(" install ").Status(status).Print();
}

void ReportPcieWindowLength() {
  constexpr EFI_GUID kTokenSpace = {
      0x977C97C1, 0x47E1, 0x4B6B, {0x96, 0x69, 0x43, 0x66, 0x99, 0xCB, 0xE4, 0x5B}};
  void *iface = nullptr;
  if (EFI_ERROR(Boot()->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &iface))) {
    Line().Text("pcd: no EFI_PCD_PROTOCOL").Print();
    return;
  }
  // This protocol names a value by token space and token, unlike the token-number protocol in
  // ProvideMemoryPopulationInvalid, which takes the token alone.
  const UINT32 length = static_cast<EFI_PCD_PROTOCOL *>(iface)->Get32(&kTokenSpace, 0x200001);
  Line()
      .Text("pcd token-space 977C97C1 token 0x200001 (PCI Express window length) = ")
      .Hex(length)
      .Print();
}

void ProvideMemoryPopulationInvalid(bool invalid) {
  // Set before the wrapper or the instance can be reached, so the first query already gets the
  // right answer.
  gMemoryPopulationInvalid = invalid ? TRUE : FALSE;
  void *iface = nullptr;
  Line line;
  line.Text("token-pcd token 464 (memory population invalid) = ").Text(invalid ? "TRUE" : "FALSE");
  if (!EFI_ERROR(Boot()->LocateProtocol(&kTokenPcdProtocolGuid, nullptr, &iface))) {
    auto *firmware = static_cast<TokenPcdProtocol *>(iface);
    // Keeps a repeated call from saving the wrapper as the firmware's function, after which any
    // other token would make it call itself without end.
    if (firmware->GetBool != GetBoolWithPopulationCheck) {
      gFirmwareGetBool = firmware->GetBool;
      firmware->GetBool = GetBoolWithPopulationCheck;
    }
    line.Text(": the firmware's instance answers it").Print();
    return;
  }
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = Boot()->InstallProtocolInterface(&handle, &kTokenPcdProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &gTokenPcd);
  line.Text(": an instance of the loader's, install ").Status(status).Print();
}

// Must be paired with EndCpuAttributeWatch. A second Begin in between would save the wrapper as
// Original, and the wrapper would then call itself.
void BeginCpuAttributeWatch() {
  gWatch = {};
  void *iface = nullptr;
  if (EFI_ERROR(Boot()->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &iface))) return;
  gWatch.Cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(iface);
  // Saved before the swap on the next line, because the wrapper calls through Original from its
  // first call on.
  gWatch.Original = gWatch.Cpu->SetMemoryAttributes;
  gWatch.Cpu->SetMemoryAttributes = WatchedSetMemoryAttributes;
}

void EndCpuAttributeWatch() {
  if (gWatch.Cpu == nullptr) {
    Line().Text("cpu-arch: no EFI_CPU_ARCH_PROTOCOL to watch").Print();
    return;
  }
  // Put back before anything is printed, so the count and the records no longer change while the
  // loop reads them.
  gWatch.Cpu->SetMemoryAttributes = gWatch.Original;
  Line().Text("cpu-arch set-memory-attributes calls=").Dec(gWatch.Count).Print();
  for (UINTN i = 0; i < gWatch.Count && i < kMaxAttributeCalls; ++i) {
    const AttributeCall &call = gWatch.Calls[i];
    Line()
        .Text("cpu-arch set-memory-attributes base=")
        .Hex(call.Base, 16)
        .Text(" length=")
        .Hex(call.Length, 16)
        .Text(" attributes=")
        .Hex(call.Attributes)
        .Text(" status=")
        .Status(call.Status)
        .Print();
  }
}

// The protocol carries nothing anyone reads, but an interface all the same: LocateProtocol of
// a protocol installed without one hands its caller a null pointer.
constinit UINT64 gPlatformReady = 0;

void InstallPlatformReady() {
  EFI_HANDLE handle = nullptr;
  // Printed ahead of the installation because that call signals the events waiting for the
  // protocol, and whatever their handlers print then falls between the two lines.
  Line().Text("platform-ready: installing PlatformReadyProtocol").Print();
  const EFI_STATUS status = Boot()->InstallProtocolInterface(&handle, &kPlatformReadyProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &gPlatformReady);
  Line().Text("platform-ready: installed ").Status(status).Print();
}

}  // namespace loader
