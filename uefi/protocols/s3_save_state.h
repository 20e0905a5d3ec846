// EFI_S3_SAVE_STATE_PROTOCOL: records boot-script operations replayed on resume from S3.
#pragma once

#include "uefi/base.h"

// Describes how a driver adds hardware operations to the script replayed on S3 resume. Write
// appends an operation, Insert places one beside a given position, Label names or finds a
// position, and Compare tells which of two comes first. The opcode decides which variadic
// arguments are read, so the compiler cannot check them and each must be passed with the exact
// type that opcode expects.
struct EFI_S3_SAVE_STATE_PROTOCOL;

// Write and Insert take operation-specific arguments after the opcode (variadic, ms_abi).
typedef EFI_STATUS(EFIAPI *EFI_S3_SAVE_STATE_WRITE)(const EFI_S3_SAVE_STATE_PROTOCOL *This,
                                                    UINTN OpCode, ...);
// BeforeOrAfter is TRUE for before. Position is in and out: a null *Position means the start or
// end of the script, and on return it identifies the new entry.
typedef EFI_STATUS(EFIAPI *EFI_S3_SAVE_STATE_INSERT)(const EFI_S3_SAVE_STATE_PROTOCOL *This,
                                                     BOOLEAN BeforeOrAfter, VOID **Position,
                                                     UINTN OpCode, ...);
typedef EFI_STATUS(EFIAPI *EFI_S3_SAVE_STATE_LABEL)(const EFI_S3_SAVE_STATE_PROTOCOL *This,
                                                    BOOLEAN BeforeOrAfter, BOOLEAN CreateIfNotFound,
                                                    VOID **Position, const CHAR8 *Label);
// The result is a signed order held in a UINTN: -1 reads as a huge positive number unless cast to
// INTN.
typedef EFI_STATUS(EFIAPI *EFI_S3_SAVE_STATE_COMPARE)(const EFI_S3_SAVE_STATE_PROTOCOL *This,
                                                      VOID *Position1, VOID *Position2,
                                                      UINTN *RelativePosition);

struct EFI_S3_SAVE_STATE_PROTOCOL {
  EFI_S3_SAVE_STATE_WRITE Write;
  EFI_S3_SAVE_STATE_INSERT Insert;
  EFI_S3_SAVE_STATE_LABEL Label;
  EFI_S3_SAVE_STATE_COMPARE Compare;
};

// Boot-script opcodes.
constexpr UINTN EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
// The read-write forms AND the value read with a mask, then OR in the data: 0xF3 with mask 0x0F
// and data 0x40 becomes 0x43.
constexpr UINTN EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE = 0x01;
constexpr UINTN EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
constexpr UINTN EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE = 0x03;
constexpr UINTN EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE = 0x04;
constexpr UINTN EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE = 0x05;
constexpr UINTN EFI_BOOT_SCRIPT_SMBUS_EXECUTE_OPCODE = 0x06;
constexpr UINTN EFI_BOOT_SCRIPT_STALL_OPCODE = 0x07;
constexpr UINTN EFI_BOOT_SCRIPT_DISPATCH_OPCODE = 0x08;

// Access widths of the boot-script I/O, memory and PCI operations.
enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  // Values count up from 0 in groups of four, so the low two bits give the log2 of the size:
  // FifoUint32 is 6, 6 & 3 = 2, 1 << 2 = 4 bytes.
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  // Fifo widths keep the address fixed while the buffer advances; Fill widths do the reverse.
  EfiBootScriptWidthFifoUint8,
  EfiBootScriptWidthFifoUint16,
  EfiBootScriptWidthFifoUint32,
  EfiBootScriptWidthFifoUint64,
  EfiBootScriptWidthFillUint8,
  EfiBootScriptWidthFillUint16,
  EfiBootScriptWidthFillUint32,
  EfiBootScriptWidthFillUint64,
  EfiBootScriptWidthMaximum
};

constexpr EFI_GUID EFI_S3_SAVE_STATE_PROTOCOL_GUID = {
    0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};
