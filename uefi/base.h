// Base types of the UEFI and PI interfaces, written from the published layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every function the firmware calls, or that we call in the firmware, uses the Microsoft x64
// calling convention, in the image and in the host build alike.
#define EFIAPI __attribute__((ms_abi))

// Sets the integer types, status codes, handles and records that our code and the firmware
// exchange. The records are plain structs, so field order, width and natural alignment are the
// binary interface: moving or resizing a field makes the two sides read different bytes. A status
// travels as one 64-bit number; EfiErrorCode sets its top bit to build an error and EFI_ERROR
// tests that bit, while warnings stay small and non-zero without it.
typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
// Fixed at 64 bits instead of following the target's word size, so it matches a pointer only on a
// 64-bit build.
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef char CHAR8;
// A distinct 2-byte type, so string literals for it need the u"" prefix; L"" gives wchar_t and
// does not convert.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain void pointers, so the compiler accepts one where the other is
// expected.
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// A BOOLEAN is a whole byte: a value of 2 passes an if but is not equal to TRUE, so test for
// non-zero.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// The first three fields are stored low byte first and Data4 in written order, so a Data1 of
// 0x05AD34BA begins BA 34 AD 05 in memory.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Compares two 16-byte GUIDs as two 64-bit halves, without assuming alignment.
inline bool GuidBytesEqual(const void *a, const void *b) {
  // Both pointers must have 16 readable bytes behind them; null is not checked.
  const UINT8 *x = static_cast<const UINT8 *>(a);
  const UINT8 *y = static_cast<const UINT8 *>(b);
  UINT64 xl = 0, xh = 0, yl = 0, yh = 0;
  // Counting down leaves byte 0 in the lowest position, as a little-endian load would. Reading
  // single bytes is what lets the pointers be unaligned.
  for (int i = 7; i >= 0; --i) {
    xl = (xl << 8) | x[i];
    xh = (xh << 8) | x[8 + i];
    yl = (yl << 8) | y[i];
    yh = (yh << 8) | y[8 + i];
  }
  return xl == yl && xh == yh;
}
inline bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) {
  return GuidBytesEqual(&a, &b);
}

// 8 + 4 * 4 = 24 bytes, so a pointer placed after the header needs no padding. HeaderSize covers
// the whole table, not just this struct.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
// EfiErrorCode(14) gives 0x800000000000000E, which is EFI_NOT_FOUND.
constexpr EFI_STATUS EfiErrorCode(UINTN n) {
  return EFI_ERROR_BIT | n;
}
// False for warnings too: EFI_WARN_STALE_DATA (5) has no top bit. Compare with EFI_SUCCESS where a
// warning matters.
constexpr bool EFI_ERROR(EFI_STATUS s) {
  return (s & EFI_ERROR_BIT) != 0;
}

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErrorCode(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErrorCode(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErrorCode(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErrorCode(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErrorCode(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiErrorCode(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErrorCode(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErrorCode(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErrorCode(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErrorCode(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErrorCode(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiErrorCode(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErrorCode(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiErrorCode(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErrorCode(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErrorCode(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiErrorCode(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiErrorCode(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiErrorCode(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErrorCode(20);
constexpr EFI_STATUS EFI_ABORTED = EfiErrorCode(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErrorCode(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErrorCode(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErrorCode(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErrorCode(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErrorCode(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EfiErrorCode(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErrorCode(28);
// The numbering jumps from 28 to 31, so codes cannot index a table without gaps.
constexpr EFI_STATUS EFI_END_OF_FILE = EfiErrorCode(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErrorCode(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErrorCode(33);
constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EfiErrorCode(34);
constexpr EFI_STATUS EFI_HTTP_ERROR = EfiErrorCode(35);

// Warnings reuse the low numbers of errors: 4 is EFI_WARN_BUFFER_TOO_SMALL, yet error 4 is
// EFI_BAD_BUFFER_SIZE. Keep the top bit when storing or printing a status.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;

constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Pad1 fills byte 7 so that Nanosecond starts at offset 8; Pad2 brings the total to 16.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Nine bytes of fields, rounded up to 12 by the alignment of UINT32.
struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// Values come from position, counting from 0, so EfiConventionalMemory is 7. Inserting a name in
// the middle would renumber the ones after it.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // A bound (16), not a type. Firmware may report vendor-defined types far above it, so check
  // before indexing an array of this size.
  EfiMaxMemoryType
};

enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
};

// The unit of NumberOfPages whatever page size the processor maps with: 256 pages are 1 MiB.
constexpr UINT64 EFI_PAGE_SIZE = 4096;

// Memory attribute bits (memory map and GCD descriptors).
constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WC = 0x2;
constexpr UINT64 EFI_MEMORY_WT = 0x4;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
constexpr UINT64 EFI_MEMORY_UCE = 0x10;
constexpr UINT64 EFI_MEMORY_WP = 0x1000;
constexpr UINT64 EFI_MEMORY_RP = 0x2000;
constexpr UINT64 EFI_MEMORY_XP = 0x4000;
constexpr UINT64 EFI_MEMORY_RO = 0x20000;
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// Four bytes of padding follow Type, making 40 bytes here. Firmware may use a larger stride, so
// walk a memory map by the descriptor size it returns, not by sizeof.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // A byte pair, low byte first, keeps the struct at alignment 1, so nodes can follow each other
  // at odd addresses. The length includes this 4-byte header.
  UINT8 Length[2];
};
