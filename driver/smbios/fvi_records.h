// Firmware version information records (SMBIOS OEM type 221): a list of components, each with
// a label string, an optional value text and a numeric version.
#pragma once

#include "uefi/base.h"

inline constexpr UINT8 kFviRecordType = 221;

#pragma pack(push, 1)
struct FviRecordHeader {
  UINT8 Type;
  UINT8 Length;  // 5 + 7 * Count
  UINT16 Handle;
  UINT8 Count;
};
struct FviEntry {
  UINT8 NameString;  // string numbers, 1-based; 0 for none
  UINT8 TextString;
  UINT8 VersionMajor;
  UINT8 VersionMinor;
  UINT8 VersionRevision;
  UINT16 VersionBuild;
};
// Contents of the "PlatformFviSetupDataVar" variable.
struct PlatformFviSetupData {
  UINT8 LanPhyVersion;  // low byte of the PHY version read on an earlier boot
  UINT16 IccMajor;      // nonzero: the ICC fields are valid
  UINT16 IccMinor;
  UINT16 IccRevision;
  UINT16 IccBuild;
};
#pragma pack(pop)
static_assert(sizeof(FviRecordHeader) == 5);
static_assert(sizeof(FviEntry) == 7);
static_assert(sizeof(PlatformFviSetupData) == 9);

// A hand-off block's count must keep 5 + 7 * count within the one-byte length.
inline constexpr UINTN kFviMaxEntries = 35;
static_assert(5 + 7 * kFviMaxEntries <= 0xFF);

// The platform record: twelve components, two string pointers (label, value text) each.
inline constexpr UINTN kPlatformFviEntries = 12;
struct PlatformFviTableLayout {
  FviRecordHeader Header;
  FviEntry Entries[kPlatformFviEntries];
  const CHAR8 *Strings[2 * kPlatformFviEntries];
};
extern constinit PlatformFviTableLayout PlatformFviTable;

// The entries whose versions the driver fills.
enum PlatformFviEntry : UINTN {
  kFviLanPhy = 0,
  kFviIccOverclocking = 5,
  kFviUndi = 6,
  kFviEmbeddedController = 7,
  kFviGop = 8,
  kFviPlatform = 10,
  kFviClientSilicon = 11,
};

// Numbers the table's strings, builds the record that `header` describes (its length and
// count) from PlatformFviTable and adds it.
EFI_STATUS SubmitFviRecord(const FviRecordHeader &header);
void CaptureLanPhyVersion();
void CaptureIccVersion();

// Back to the load-time table (host boots in one process).
void FviModuleReset();
