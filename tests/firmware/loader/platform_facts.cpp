#include "tests/firmware/loader/platform_facts.h"

#include "driver/cpu/cpu.h"
#include "tests/firmware/loader/console.h"
#include "tests/firmware/loader/platform_ids.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

namespace loader {

namespace {

constexpr EFI_GUID kAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// ACPI tables are byte layouts; fields are read unaligned, little-endian.
UINT64 ReadLe(const UINT8 *p, int bytes) {
  UINT64 v = 0;
  // Starts at the highest byte: 34 12 gives 0x12, then 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool SignatureIs(const UINT8 *p, const char *signature) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] != static_cast<UINT8>(signature[i])) return false;
  }
  return true;
}

const void *ConfigTable(const EFI_GUID &guid) {
  for (UINTN i = 0; i < gSystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &entry = gSystemTable->ConfigurationTable[i];
    if (GuidEqual(entry.VendorGuid, guid)) return entry.VendorTable;
  }
  return nullptr;
}

// The XSDT entry with the given signature (the RSDT's on ACPI 1.0 tables).
const UINT8 *FindAcpiTable(const char *signature) {
  const auto *rsdp = static_cast<const UINT8 *>(ConfigTable(kAcpi20TableGuid));
  if (rsdp == nullptr) return nullptr;
  const UINT8 revision = rsdp[15];
  // The 64-bit XSDT address at offset 24 exists from revision 2 on. When it is missing or zero,
  // the RSDT address at offset 16 is used, whose entries are 4 bytes wide.
  UINT64 root = revision >= 2 ? ReadLe(rsdp + 24, 8) : 0;
  int entrySize = 8;
  if (root == 0) {
    root = ReadLe(rsdp + 16, 4);
    entrySize = 4;
  }
  const auto *sdt = reinterpret_cast<const UINT8 *>(root);
  if (sdt == nullptr) return nullptr;
  const UINT64 length = ReadLe(sdt + 4, 4);
  // Entries follow the 36-byte table header, and a partial one at the end is not read. An XSDT of
  // length 60 has entries at 36, 44 and 52.
  for (UINT64 offset = 36; offset + entrySize <= length; offset += entrySize) {
    const auto *table = reinterpret_cast<const UINT8 *>(ReadLe(sdt + offset, entrySize));
    if (table != nullptr && SignatureIs(table, signature)) return table;
  }
  return nullptr;
}

// Address on bus 0, with 32 KiB per device and 4 KiB per function: device 2, function 0, offset
// 0x18 is base + 0x10018.
UINT64 EcamAddress(UINT64 ecamBase, UINT32 device, UINT32 function, UINT32 offset) {
  return ecamBase + (UINT64(device) << 15) + (UINT64(function) << 12) + offset;
}

const EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID &name) {
  const auto *p = static_cast<const UINT8 *>(ConfigTable(EFI_HOB_LIST_GUID));
  while (p != nullptr) {
    const auto *header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(p);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length of 0 would keep the walk on the same HOB forever.
    if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;  // malformed
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto *hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(p);
      if (GuidEqual(hob->Name, name)) return hob;
    }
    p += header->HobLength;
  }
  return nullptr;
}

}  // namespace

PlatformFacts ReadPlatformFacts() {
  PlatformFacts facts = {};
  // The first allocation follows a 36-byte header and 8 reserved bytes, and its base address fills
  // bytes 44 to 51, hence the minimum of 52.
  if (const UINT8 *mcfg = FindAcpiTable("MCFG"); mcfg != nullptr && ReadLe(mcfg + 4, 4) >= 52)
    facts.EcamBase = ReadLe(mcfg + 44, 8);
  if (const UINT8 *fadt = FindAcpiTable("FACP"); fadt != nullptr) {
    const UINT64 length = ReadLe(fadt + 4, 4);
    facts.PmTimerPort = static_cast<UINT32>(ReadLe(fadt + 76, 4));
    // The extended block is a 12-byte generic address at offset 208 with the address in its last 8
    // bytes, so the table must reach 220. Shorter, older tables leave the port 0.
    if (facts.PmTimerPort == 0 && length >= 220)
      facts.PmTimerPort = static_cast<UINT32>(ReadLe(fadt + 208 + 4, 8));
  }
  return facts;
}

ReadyToBootInputs ReadReadyToBootInputs(UINT64 ecamBase) {
  ReadyToBootInputs in = {};
  in.MaxExtendedLeaf = cpu::Cpuid(0x80000000).Eax;
  if (in.MaxExtendedLeaf >= 0x80000008) in.AddressSizes = cpu::Cpuid(0x80000008).Eax;
  in.GraphicsVendor = 0xFFFF;
  if (ecamBase != 0) {
    in.HostBridgeA8 = cpu::Load32(EcamAddress(ecamBase, 0, 0, 0xA8)) |
                      UINT64(cpu::Load32(EcamAddress(ecamBase, 0, 0, 0xAC))) << 32;
    in.GraphicsVendor = cpu::Load16(EcamAddress(ecamBase, 2, 0, 0));
    if (in.GraphicsVendor != 0xFFFF) {
      in.GraphicsBar = cpu::Load32(EcamAddress(ecamBase, 2, 0, 0x18)) |
                       UINT64(cpu::Load32(EcamAddress(ecamBase, 2, 0, 0x1C))) << 32;
    }
  }
  if (const EFI_HOB_GUID_TYPE *hob = FindGuidHob(kApertureConfigHobGuid); hob != nullptr) {
    in.ApertureHob = TRUE;
    if (hob->Header.HobLength > sizeof(EFI_HOB_GUID_TYPE))
      in.ApertureHobByte0 = reinterpret_cast<const UINT8 *>(hob + 1)[0];
  }
  return in;
}

void PrintPlatformFacts(const PlatformFacts &facts) {
  Line().Text("platform ecam-base=").Hex(facts.EcamBase, 8).Print();
  Line().Text("platform pm-timer-port=").Hex(facts.PmTimerPort, 3).Print();
}

void PrintReadyToBootInputs(const ReadyToBootInputs &in) {
  Line().Text("rtb-input cpuid-80000000-eax=").Hex(in.MaxExtendedLeaf, 8).Print();
  Line().Text("rtb-input cpuid-80000008-eax=").Hex(in.AddressSizes, 8).Print();
  Line().Text("rtb-input host-bridge-a8=").Hex(in.HostBridgeA8, 16).Print();
  Line().Text("rtb-input graphics-vendor=").Hex(in.GraphicsVendor, 4).Print();
  Line().Text("rtb-input graphics-bar=").Hex(in.GraphicsBar, 16).Print();
  if (in.ApertureHob)
    Line().Text("rtb-input aperture-config-hob=").Hex(in.ApertureHobByte0, 2).Print();
  else
    Line().Text("rtb-input aperture-config-hob=absent").Print();
}

}  // namespace loader
