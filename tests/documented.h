// The platform's GUIDs, names and addresses as its documentation gives them, for the tests'
// expectations. Never the driver's own constants: a wrong one in the driver then fails a test
// instead of being copied into the expectation.
#pragma once

#include <stdint.h>

#include "uefi/base.h"

namespace documented {

// HOBs.
inline constexpr EFI_GUID SettleWaitHob = {
    0x3FCA54F6, 0xE1A2, 0x4B20, {0xBE, 0x76, 0x92, 0x6B, 0x4B, 0x48, 0xBF, 0xAA}};
inline constexpr EFI_GUID SmbiosRecordHob = {
    0x798E722E, 0x15B2, 0x4E13, {0x8A, 0xE9, 0x6B, 0xA3, 0x0F, 0xF7, 0xF1, 0x67}};
inline constexpr EFI_GUID FviHob = {
    0x947C974A, 0xC5AA, 0x48A2, {0xA4, 0x77, 0x1A, 0x4C, 0x9F, 0x52, 0xE7, 0x82}};
inline constexpr EFI_GUID SetupRewriteHob = {
    0x74A81EAA, 0x033C, 0x4783, {0xBE, 0x2B, 0x84, 0x85, 0x74, 0xA6, 0x97, 0xB7}};
inline constexpr EFI_GUID ApertureConfigHob = {
    0x3B682D57, 0xD402, 0x40A6, {0xB1, 0x34, 0xA0, 0xC4, 0xF6, 0x31, 0x1D, 0x09}};
inline constexpr EFI_GUID CacheHob = {
    0xD805B74E, 0x1460, 0x4755, {0xBB, 0x36, 0x1E, 0x8C, 0x8A, 0xD6, 0x78, 0xD7}};
inline constexpr EFI_GUID ProcessorHob = {
    0xE6D73D92, 0xFF56, 0x4146, {0xAF, 0xAC, 0x1C, 0x18, 0x81, 0x7D, 0x68, 0x71}};
inline constexpr EFI_GUID HobList = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Protocols.
inline constexpr EFI_GUID PlatformReadyProtocol = {
    0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
inline constexpr EFI_GUID GopVersionProtocol = {
    0x651B7EBD, 0xCE13, 0x41D0, {0x82, 0xE5, 0xA0, 0x63, 0xAB, 0xBE, 0x9B, 0xB6}};
inline constexpr EFI_GUID PciEnumerationCompleteProtocol = {
    0x30CFE3E7, 0x3DE1, 0x4586, {0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93}};
inline constexpr EFI_GUID SharedDataAreaProtocol = {
    0xC77AE556, 0x40A3, 0x41C0, {0xAC, 0xE6, 0x71, 0x43, 0x8C, 0x60, 0xF8, 0x71}};

// Variables: vendor GUIDs and the attributes NV | BS | RT.
inline constexpr EFI_GUID SetupVariable = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID SaSetupVariable = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

// Event groups.
inline constexpr EFI_GUID EndOfDxe = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};
inline constexpr EFI_GUID ReadyToBoot = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
inline constexpr EFI_GUID VirtualAddressChange = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// Platform-configuration token space of the PCI Express window length.
inline constexpr EFI_GUID PcieWindowTokenSpace = {
    0x977C97C1, 0x47E1, 0x4B6B, {0x96, 0x69, 0x43, 0x66, 0x99, 0xCB, 0xE4, 0x5B}};

// The token of the PCI Express window length in that space.
inline constexpr uint64_t PcieWindowLengthToken = 0x200001;

// The PMC mailbox command that reads one register.
inline constexpr uint32_t PmcReadCommand = 0x20A0;

// The start-up's settle wait: more than this many PM timer ticks.
inline constexpr uint32_t SettleWaitTicks = 363;

// Firmware-version records: the variable kept across boots and the network driver's file.
inline constexpr EFI_GUID PlatformFviSetupDataGuid = {
    0xF375CC65, 0x6065, 0x48F3, {0x83, 0x70, 0x6C, 0x65, 0x33, 0x74, 0x1D, 0x3F}};
inline constexpr EFI_GUID NetworkDriverFile = {
    0xC358B1F8, 0x8A88, 0x40B6, {0x89, 0xBB, 0x28, 0xEC, 0xD6, 0xED, 0xDB, 0x24}};
inline constexpr uint64_t LanGateRegister = 0xFE001E44;

// The End-of-DXE hooks: the two registers of the PM block the boot script restores (32 and 16
// bits), the action text measured into PCR 7 as EV_EFI_ACTION, and its digests (computed
// apart, with Python's hashlib), alone and as PCR 7 holds them after one extend from zero.
inline constexpr uint16_t PmScriptMaskedPort = 0x1830;
inline constexpr uint16_t PmScriptStatusPort = 0x1800;
inline constexpr const char *DmaProtectionDisabled = "DMA Protection Disabled";
inline constexpr uint32_t EvEfiAction = 0x80000007;
inline constexpr uint32_t TpmAlgSha = 4;
inline constexpr const char *DmaActionSha1 = "9FE8D0EA5D957AFEF0687F80B6D0F0EC0AAC6111";
inline constexpr const char *DmaActionSha256 =
    "019537EEFF4F1858181E09D26FAA59A5AD3A9D8EEF3D1BBBB35288E0E16D656C";
inline constexpr const char *DmaActionPcrSha1 = "540318FEF137AA10F96F9481020DDE0410468410";
inline constexpr const char *DmaActionPcrSha256 =
    "DFFEF2C1FAEE2BF2D503A8186C401ED30FC812887B82B66284CC1A29E897A6A9";

// The reference board.
inline constexpr uint16_t PmIoBase = 0x1800;
inline constexpr uint16_t PmTimerPort = 0x1808;
inline constexpr uint32_t PmTimerHz = 3579545;
inline constexpr uint64_t PcieWindowBase = 0xC0000000;
inline constexpr uint64_t PmcMailboxBase = 0xFE000000;

}  // namespace documented
