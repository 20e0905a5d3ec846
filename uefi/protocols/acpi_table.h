// EFI_ACPI_TABLE_PROTOCOL: installs a copy of a table, lists it in the root tables, and
// removes it again by the key it returned.
#pragma once

#include "uefi/base.h"

struct EFI_ACPI_TABLE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_INSTALL_ACPI_TABLE)(const EFI_ACPI_TABLE_PROTOCOL *This,
                                                              const VOID *AcpiTableBuffer,
                                                              UINTN AcpiTableBufferSize,
                                                              UINTN *TableKey);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE)(const EFI_ACPI_TABLE_PROTOCOL *This,
                                                                UINTN TableKey);

struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_ACPI_TABLE_INSTALL_ACPI_TABLE InstallAcpiTable;
  EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE UninstallAcpiTable;
};

constexpr EFI_GUID EFI_ACPI_TABLE_PROTOCOL_GUID = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};
