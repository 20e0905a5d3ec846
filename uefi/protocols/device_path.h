// EFI_DEVICE_PATH_PROTOCOL: the protocol GUID and the node types needed to build paths.
// The node header itself (Type, SubType, 16-bit Length) is in uefi/base.h.
#pragma once

#include "uefi/base.h"

constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 BBS_DEVICE_PATH = 0x05;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// Media node: a file path, a null-terminated UCS-2 name following the 4-byte header.
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;

inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}
inline void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL *node, UINT16 length) {
  node->Length[0] = static_cast<UINT8>(length);
  node->Length[1] = static_cast<UINT8>(length >> 8);
}
inline bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
