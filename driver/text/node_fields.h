// Shared by the node-text handlers: little-endian field reads at node offsets (unaligned),
// the vendor GUIDs the forms recognise, strings held inside a node, and the handler set.
#pragma once

#include "driver/text/node_text.h"

namespace node_text {

inline const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<const UINT8 *>(node);
}
inline UINT16 Length(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<UINT16>(node->Length[0] | node->Length[1] << 8);
}
inline UINT8 U8(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  return Bytes(node)[offset];
}
inline UINT16 U16(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  const UINT8 *p = Bytes(node) + offset;
  return static_cast<UINT16>(p[0] | p[1] << 8);
}
inline UINT32 U32(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  const UINT8 *p = Bytes(node) + offset;
  return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24;
}
inline UINT64 U64(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  return UINT64(U32(node, offset)) | UINT64(U32(node, offset + 4)) << 32;
}
inline const UINT8 *At(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  return Bytes(node) + offset;
}

// Compares 16 node bytes with a GUID in its stored (little-endian) layout.
bool GuidAt(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset, const EFI_GUID &guid);

// A string stored inside a node. Malformed nodes: a string whose terminator is not inside
// the node ends at the node's end and is printed from a terminated pool copy of the bytes it
// has (the approach the USB WWID form takes for its serial number); a string that starts at
// or past the node's end is empty. Nothing outside the node is read.
class NodeString {
 public:
  NodeString() = default;
  NodeString(const NodeString &) = delete;
  NodeString &operator=(const NodeString &) = delete;
  ~NodeString();

  // An 8-bit string at `offset`. Returns false, with the buffer's text dropped, when a copy
  // is needed and the pool has none. `next` receives the offset after the terminator.
  bool Ascii(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset,
             UINTN *next = nullptr);
  // A UCS-2 string of whole characters from `offset` to the node's end.
  bool Wide(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset);

  const CHAR8 *AsciiText() const { return static_cast<const CHAR8 *>(text_); }
  const CHAR16 *WideText() const { return static_cast<const CHAR16 *>(text_); }
  bool Empty() const;

 private:
  void Release();
  const void *text_ = nullptr;
  bool wide_ = false;
  void *copy_ = nullptr;
};

// Vendor GUIDs of the vendor and RAM-disk forms.
inline constexpr EFI_GUID EFI_PC_ANSI_GUID = {
    0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_VT_100_GUID = {
    0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_VT_100_PLUS_GUID = {
    0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
inline constexpr EFI_GUID EFI_VT_UTF8_GUID = {
    0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL = {
    0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_SAS = {
    0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};
inline constexpr EFI_GUID EFI_DEBUGPORT_PROTOCOL_GUID = {
    0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};
inline constexpr EFI_GUID EFI_VIRTUAL_DISK_GUID = {
    0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
inline constexpr EFI_GUID EFI_VIRTUAL_CD_GUID = {
    0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
inline constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_DISK_GUID = {
    0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
inline constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_CD_GUID = {
    0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

// Appends the SAS device-topology part shared by the SAS vendor form (each part followed by
// a comma) and the SAS Ex node (no trailing comma).
void AppendSasTopology(NodeTextBuffer *buffer, UINT16 topology, bool trailingComma);

}  // namespace node_text

#define NODE_TEXT_HANDLER(name)                                                                   \
  EFIAPI void name(NodeTextBuffer *buffer, [[maybe_unused]] const EFI_DEVICE_PATH_PROTOCOL *node, \
                   [[maybe_unused]] BOOLEAN displayOnly, [[maybe_unused]] BOOLEAN allowShortcuts)

// Hardware, ACPI, media, BBS and end nodes.
NODE_TEXT_HANDLER(NodeTextPci);
NODE_TEXT_HANDLER(NodeTextPcCard);
NODE_TEXT_HANDLER(NodeTextMemoryMapped);
NODE_TEXT_HANDLER(NodeTextController);
NODE_TEXT_HANDLER(NodeTextBmc);
NODE_TEXT_HANDLER(NodeTextAcpi);
NODE_TEXT_HANDLER(NodeTextAcpiExpanded);
NODE_TEXT_HANDLER(NodeTextAcpiAdr);
NODE_TEXT_HANDLER(NodeTextHardDrive);
NODE_TEXT_HANDLER(NodeTextCdrom);
NODE_TEXT_HANDLER(NodeTextFilePath);
NODE_TEXT_HANDLER(NodeTextMediaProtocol);
NODE_TEXT_HANDLER(NodeTextFvFile);
NODE_TEXT_HANDLER(NodeTextFv);
NODE_TEXT_HANDLER(NodeTextRelativeOffset);
NODE_TEXT_HANDLER(NodeTextRamDisk);
NODE_TEXT_HANDLER(NodeTextBbs);
NODE_TEXT_HANDLER(NodeTextEndInstance);

// Messaging nodes.
NODE_TEXT_HANDLER(NodeTextAtapi);
NODE_TEXT_HANDLER(NodeTextScsi);
NODE_TEXT_HANDLER(NodeTextFibre);
NODE_TEXT_HANDLER(NodeText1394);
NODE_TEXT_HANDLER(NodeTextUsb);
NODE_TEXT_HANDLER(NodeTextI2o);
NODE_TEXT_HANDLER(NodeTextInfiniband);
NODE_TEXT_HANDLER(NodeTextMac);
NODE_TEXT_HANDLER(NodeTextIpv4);
NODE_TEXT_HANDLER(NodeTextIpv6Node);
NODE_TEXT_HANDLER(NodeTextUart);
NODE_TEXT_HANDLER(NodeTextUsbClass);
NODE_TEXT_HANDLER(NodeTextUsbWwid);
NODE_TEXT_HANDLER(NodeTextUnit);
NODE_TEXT_HANDLER(NodeTextSata);
NODE_TEXT_HANDLER(NodeTextIscsi);
NODE_TEXT_HANDLER(NodeTextVlan);
NODE_TEXT_HANDLER(NodeTextFibreEx);
NODE_TEXT_HANDLER(NodeTextSasEx);
NODE_TEXT_HANDLER(NodeTextNvme);
NODE_TEXT_HANDLER(NodeTextUri);
NODE_TEXT_HANDLER(NodeTextUfs);
NODE_TEXT_HANDLER(NodeTextSd);
NODE_TEXT_HANDLER(NodeTextBluetooth);
NODE_TEXT_HANDLER(NodeTextWifi);
NODE_TEXT_HANDLER(NodeTextEmmc);
NODE_TEXT_HANDLER(NodeTextBluetoothLe);
NODE_TEXT_HANDLER(NodeTextDns);

// Appends the eight four-digit groups of a 16-byte IPv6 address.
void NodeTextIpv6(NodeTextBuffer *buffer, const UINT8 *address);
