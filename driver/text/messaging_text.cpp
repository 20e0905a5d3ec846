// Text forms of the messaging device-path nodes (type 3). The messaging vendor node uses
// the shared vendor form of node_text.cpp.
#include "driver/core/primitives.h"
#include "driver/core/services.h"
#include "driver/text/node_fields.h"

using node_text::At;
using node_text::Length;
using node_text::U16;
using node_text::U32;
using node_text::U64;
using node_text::U8;

namespace {

// One "%02x" piece per byte, as the byte arrays of these nodes are printed.
void AppendBytes(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset,
                 UINTN count) {
  // Two fixed digits per byte keep leading zeros, so bytes 0x0A, 0x01 print as 0a01, in stored
  // order and without a separator.
  for (UINTN i = 0; i < count; ++i) NodeTextAppend(buffer, u"%02x", U8(node, offset + i));
}

// Prints four raw bytes in stored order: 192, 168, 0, 1 give 192.168.0.1. The caller guarantees
// that four bytes are readable at `a`.
void AppendIpv4(NodeTextBuffer *buffer, const UINT8 *a) {
  NodeTextAppend(buffer, u"%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

// 6 and 17 are the IP protocol numbers of TCP and UDP; another value keeps its number, so 1 prints
// as 0x1.
void AppendProtocol(NodeTextBuffer *buffer, UINT16 protocol) {
  if (protocol == 6) {
    NodeTextAppend(buffer, u"TCP");
  } else if (protocol == 17) {
    NodeTextAppend(buffer, u"UDP");
  } else {
    NodeTextAppend(buffer, u"0x%x", protocol);
  }
}

// Accepts null, so a handler that printed in place and made no copy can call it unconditionally.
void FreeTemporary(void *block) {
  if (block != nullptr) gDriver.BootServices->FreePool(block);
}

}  // namespace

// Every group keeps its four digits and runs of zero groups are not shortened: the loopback
// address ends in :0000:0001 after six groups of 0000.
void NodeTextIpv6(NodeTextBuffer *buffer, const UINT8 *a) {
  NodeTextAppend(buffer, u"%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                 a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                 a[13], a[14], a[15]);
}

// ---------------------------------------------------------------------------------------
// Simple forms.

NODE_TEXT_HANDLER(NodeTextScsi) {
  NodeTextAppend(buffer, u"Scsi(0x%x,0x%x)", U16(node, 4), U16(node, 6));
}

// Bytes 4 to 7 are left out of the text. The two 64-bit values end at offset 24, the minimum
// length the handler table sets for this node.
NODE_TEXT_HANDLER(NodeTextFibre) {
  NodeTextAppend(buffer, u"Fibre(0x%lx,0x%lx)", U64(node, 8), U64(node, 16));
}

NODE_TEXT_HANDLER(NodeText1394) {
  NodeTextAppend(buffer, u"I1394(%016lx)", U64(node, 8));
}

NODE_TEXT_HANDLER(NodeTextUsb) {
  NodeTextAppend(buffer, u"USB(0x%x,0x%x)", U8(node, 4), U8(node, 5));
}

NODE_TEXT_HANDLER(NodeTextI2o) {
  NodeTextAppend(buffer, u"I2O(0x%x)", U32(node, 4));
}

// The %g piece takes a pointer to the 16 GUID bytes at offsets 8 to 23, not a value, which is why
// At is used here instead of a field read.
NODE_TEXT_HANDLER(NodeTextInfiniband) {
  NodeTextAppend(buffer, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", U32(node, 4), At(node, 8),
                 U64(node, 24), U64(node, 32), U64(node, 40));
}

NODE_TEXT_HANDLER(NodeTextUnit) {
  NodeTextAppend(buffer, u"Unit(0x%x)", U8(node, 4));
}

NODE_TEXT_HANDLER(NodeTextSata) {
  NodeTextAppend(buffer, u"Sata(0x%x,0x%x,0x%x)", U16(node, 4), U16(node, 6), U16(node, 8));
}

NODE_TEXT_HANDLER(NodeTextVlan) {
  NodeTextAppend(buffer, u"Vlan(%d)", U16(node, 4));
}

// The eight identifier bytes are printed from last to first: the byte at offset 15 leads and the
// one at offset 8 ends the text.
NODE_TEXT_HANDLER(NodeTextNvme) {
  const UINT8 *e = At(node, 8);
  NodeTextAppend(buffer, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", U32(node, 4), e[7],
                 e[6], e[5], e[4], e[3], e[2], e[1], e[0]);
}

NODE_TEXT_HANDLER(NodeTextUfs) {
  NodeTextAppend(buffer, u"UFS(0x%x,0x%x)", U8(node, 4), U8(node, 5));
}

NODE_TEXT_HANDLER(NodeTextSd) {
  NodeTextAppend(buffer, u"SD(0x%x)", U8(node, 4));
}

NODE_TEXT_HANDLER(NodeTextBluetooth) {
  const UINT8 *a = At(node, 4);
  NodeTextAppend(buffer, u"Bluetooth(%02x%02x%02x%02x%02x%02x)", a[0], a[1], a[2], a[3], a[4],
                 a[5]);
}

NODE_TEXT_HANDLER(NodeTextEmmc) {
  NodeTextAppend(buffer, u"eMMC(0x%x)", U8(node, 4));
}

// The first six bytes are the address, run together; the seventh is printed as a separate value,
// so the node needs 4 + 7 = 11 bytes.
NODE_TEXT_HANDLER(NodeTextBluetoothLe) {
  const UINT8 *a = At(node, 4);
  NodeTextAppend(buffer, u"BluetoothLE(%02x%02x%02x%02x%02x%02x,0x%02x)", a[0], a[1], a[2], a[3],
                 a[4], a[5], a[6]);
}

// ---------------------------------------------------------------------------------------
// Forms with rules.

NODE_TEXT_HANDLER(NodeTextAtapi) {
  const UINT16 lun = U16(node, 6);
  // The display form leaves out both position words and keeps just the number at offset 6.
  if (displayOnly) {
    NodeTextAppend(buffer, u"Ata(0x%x)", lun);
    return;
  }
  // Only the value 1 selects Secondary or Slave; 0 and every other value print as Primary or
  // Master.
  NodeTextAppend(buffer, u"Ata(%s,%s,0x%x)", U8(node, 4) == 1 ? u"Secondary" : u"Primary",
                 U8(node, 5) == 1 ? u"Slave" : u"Master", lun);
}

// The type byte at offset 36 decides how much of the 32-byte address field is printed: types 0 and
// 1 show the first 6 bytes, other types all 32. It is read first because it also closes the text.
NODE_TEXT_HANDLER(NodeTextMac) {
  const UINT8 interfaceType = U8(node, 36);
  NodeTextAppend(buffer, u"MAC(");
  AppendBytes(buffer, node, 4, interfaceType <= 1 ? 6 : 32);
  NodeTextAppend(buffer, u",0x%x)", interfaceType);
}

// The address at offset 8 is printed before the one at offset 4, the reverse of their stored
// order. The display form stops after that first address.
NODE_TEXT_HANDLER(NodeTextIpv4) {
  NodeTextAppend(buffer, u"IPv4(");
  AppendIpv4(buffer, At(node, 8));
  if (displayOnly) {
    NodeTextAppend(buffer, u")");
    return;
  }
  NodeTextAppend(buffer, u",");
  AppendProtocol(buffer, U16(node, 16));
  NodeTextAppend(buffer, u",%s,", U8(node, 18) != 0 ? u"Static" : u"DHCP");
  AppendIpv4(buffer, At(node, 4));
  // The two further addresses occupy offsets 19 to 22 and 23 to 26, so they are present when the
  // length is exactly 27. The table admits nodes from 19 bytes, and reading them there would run
  // past the node.
  if (Length(node) == 27) {
    NodeTextAppend(buffer, u",");
    AppendIpv4(buffer, At(node, 19));
    NodeTextAppend(buffer, u",");
    AppendIpv4(buffer, At(node, 23));
  }
  NodeTextAppend(buffer, u")");
}

// Follows the IPv4 form with 16-byte addresses: offset 20 first, then, outside the display form,
// the protocol, the address origin and the address at offset 4.
NODE_TEXT_HANDLER(NodeTextIpv6Node) {
  NodeTextAppend(buffer, u"IPv6(");
  NodeTextIpv6(buffer, At(node, 20));
  if (displayOnly) {
    NodeTextAppend(buffer, u")");
    return;
  }
  NodeTextAppend(buffer, u",");
  AppendProtocol(buffer, U16(node, 40));
  switch (U8(node, 42)) {
    case 0:
      NodeTextAppend(buffer, u",Static,");
      break;
    case 1:
      NodeTextAppend(buffer, u",StatelessAutoConfigure,");
      break;
    default:
      NodeTextAppend(buffer, u",StatefulAutoConfigure,");
      break;
  }
  NodeTextIpv6(buffer, At(node, 4));
  // A 60-byte node also holds a one-byte value at 43 and a further address at 44 to 59; the
  // table's minimum of 43 bytes covers neither.
  if (Length(node) == 60) {
    NodeTextAppend(buffer, u",0x%x,", U8(node, 43));
    NodeTextIpv6(buffer, At(node, 44));
  }
  NodeTextAppend(buffer, u")");
}

// Zero in the rate or data bits prints as DEFAULT. For example, 115200, 8, parity 1 and stop bits
// 1 give Uart(115200,8,N,1).
NODE_TEXT_HANDLER(NodeTextUart) {
  static constexpr CHAR16 kParity[] = u"DNEOMS";
  // Each word carries the closing parenthesis, so the stop-bits piece also ends the text; the
  // fallback x) does the same.
  static constexpr const CHAR16 *kStopBits[4] = {u"D)", u"1)", u"1.5)", u"2)"};
  const UINT64 baud = U64(node, 8);
  const UINT8 dataBits = U8(node, 16);
  const UINT8 parity = U8(node, 17);
  const UINT8 stopBits = U8(node, 18);
  if (baud == 0) {
    NodeTextAppend(buffer, u"Uart(DEFAULT,");
  } else {
    NodeTextAppend(buffer, u"Uart(%ld,", baud);
  }
  if (dataBits == 0) {
    NodeTextAppend(buffer, u"DEFAULT,");
  } else {
    NodeTextAppend(buffer, u"%d,", dataBits);
  }
  // Parity values 0 to 5 index the letters D, N, E, O, M, S; the range check keeps larger values
  // from reading beyond them.
  NodeTextAppend(buffer, u"%c,", parity <= 5 ? kParity[parity] : u'x');
  NodeTextAppend(buffer, stopBits <= 3 ? kStopBits[stopBits] : u"x)");
}

namespace {

struct UsbClassWord {
  UINT8 Class;
  const CHAR16 *Word;
};
// Searched by class code, so the order of the rows does not matter as long as no class appears
// twice.
constexpr UsbClassWord kUsbClassWords[] = {
    {1, u"UsbAudio"},      {2, u"UsbCDCControl"},  {3, u"UsbHID"},           {6, u"UsbImage"},
    {7, u"UsbPrinter"},    {8, u"UsbMassStorage"}, {9, u"UsbHub"},           {10, u"UsbCDCData"},
    {11, u"UsbSmartCard"}, {14, u"UsbVideo"},      {0xDC, u"UsbDiagnostic"}, {0xE0, u"UsbWireless"},
};

// Class 0xFE, subclasses 1 to 3.
constexpr const CHAR16 *kUsbApplicationForms[3] = {
    u"UsbDeviceFirmwareUpdate(0x%x,0x%x,0x%x)",
    u"UsbIrdaBridge(0x%x,0x%x,0x%x)",
    u"UsbTestAndMeasurement(0x%x,0x%x,0x%x)",
};

}  // namespace

// Tries the class words first, then the three class 0xFE forms, then the general form. A form that
// names the class leaves its number out: class 8, subclass 6, protocol 0x50 prints
// UsbMassStorage(vendor,product,0x6,0x50).
NODE_TEXT_HANDLER(NodeTextUsbClass) {
  const UINT16 vendor = U16(node, 4);
  const UINT16 product = U16(node, 6);
  const UINT8 usbClass = U8(node, 8);
  const UINT8 subClass = U8(node, 9);
  const UINT8 protocol = U8(node, 10);
  for (const UsbClassWord &w : kUsbClassWords) {
    if (w.Class == usbClass) {
      // The word itself is passed as the format string, so a word added to the table must not
      // contain a percent sign.
      NodeTextAppend(buffer, w.Word);
      NodeTextAppend(buffer, u"(0x%x,0x%x,0x%x,0x%x)", vendor, product, subClass, protocol);
      return;
    }
  }
  if (usbClass == 0xFE && subClass >= 1 && subClass <= 3) {
    // These forms imply the subclass as well as the class, so just three values are passed.
    // Subclass 1 selects entry 0.
    NodeTextAppend(buffer, kUsbApplicationForms[subClass - 1], vendor, product, protocol);
    return;
  }
  NodeTextAppend(buffer, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", vendor, product, usbClass, subClass,
                 protocol);
}

// The serial number is printed in place when its last character is the terminator, and
// otherwise from a terminated pool copy. When the pool has no block for the copy, the text
// is dropped, as for any pool failure during the conversion.
NODE_TEXT_HANDLER(NodeTextUsbWwid) {
  // The table guarantees at least 10 bytes, so the subtraction cannot wrap. An odd trailing byte
  // is dropped by the division: length 15 gives n = 2.
  const UINTN n = (Length(node) - 10u) / 2;
  const UINT8 *serial = At(node, 10);
  const CHAR16 *text = u"";
  void *copy = nullptr;
  if (n != 0) {
    if ((serial[2 * n - 2] | serial[2 * n - 1]) == 0) {
      text = reinterpret_cast<const CHAR16 *>(serial);
    } else {
      // Copied by hand: the terminator is not in the node, so nothing past it is read.
      copy = PoolAlloc((n + 1) * 2);
      if (copy == nullptr) {
        NodeTextDrop(buffer, (n + 1) * 2);
        return;
      }
      MoveBytes(copy, serial, n * 2);
      static_cast<UINT8 *>(copy)[2 * n] = 0;
      static_cast<UINT8 *>(copy)[2 * n + 1] = 0;
      text = static_cast<const CHAR16 *>(copy);
    }
  }
  NodeTextAppend(buffer, u"UsbWwid(0x%x,0x%x,0x%x,\"%s\")", U16(node, 6), U16(node, 8),
                 U16(node, 4), text);
  // Freed after the append, since `text` may point into the copy.
  FreeTemporary(copy);
}

// The target name at offset 18 is read before anything is printed, because a failed copy drops the
// whole text. The name object owns any copy and releases it when the handler returns.
NODE_TEXT_HANDLER(NodeTextIscsi) {
  node_text::NodeString targetName;
  if (!targetName.Ascii(buffer, node, 18)) return;
  const UINT16 login = U16(node, 6);
  NodeTextAppend(buffer, u"iSCSI(%a,0x%x,0x", targetName.AsciiText(), U16(node, 16));
  AppendBytes(buffer, node, 8, 8);
  // The login word is tested bit by bit: 0x0002 and 0x0008 choose the two digests, and 0x0800
  // takes priority over 0x1000 for the authentication word. A login of 0x1002 gives
  // CRC32C,None,CHAP_UNI.
  NodeTextAppend(buffer, u",%s,", (login & 0x0002) ? u"CRC32C" : u"None");
  NodeTextAppend(buffer, u"%s,", (login & 0x0008) ? u"CRC32C" : u"None");
  NodeTextAppend(buffer, u"%s,",
                 (login & 0x0800) ? u"None" : ((login & 0x1000) ? u"CHAP_UNI" : u"CHAP_BI"));
  NodeTextAppend(buffer, u"%s)", U16(node, 4) == 0 ? u"TCP" : u"reserved");
}

NODE_TEXT_HANDLER(NodeTextFibreEx) {
  NodeTextAppend(buffer, u"FibreEx(0x");
  AppendBytes(buffer, node, 8, 8);
  NodeTextAppend(buffer, u",0x");
  AppendBytes(buffer, node, 16, 8);
  NodeTextAppend(buffer, u")");
}

NODE_TEXT_HANDLER(NodeTextSasEx) {
  NodeTextAppend(buffer, u"SasEx(0x");
  AppendBytes(buffer, node, 4, 8);
  NodeTextAppend(buffer, u",0x");
  AppendBytes(buffer, node, 12, 8);
  NodeTextAppend(buffer, u",0x%x,", U16(node, 22));
  // The value at offset 22 has been printed before the topology at 20. No trailing comma is
  // requested because the closing parenthesis follows directly.
  node_text::AppendSasTopology(buffer, U16(node, 20), false);
  NodeTextAppend(buffer, u")");
}

// The URI is not terminated in the node. It is printed in place with its length as the
// precision: the bytes up to the first zero, or all Length - 4 of them, the text a terminated
// copy would give (the precision is the text's own length, so no blanks pad it) without the
// pool block a copy takes.
NODE_TEXT_HANDLER(NodeTextUri) {
  const UINTN size = Length(node) - 4u;
  const UINT8 *uri = At(node, 4);
  UINTN length = 0;
  while (length < size && uri[length] != 0) ++length;
  NodeTextAppend(buffer, u"Uri(%.*a)", length, uri);
}

NODE_TEXT_HANDLER(NodeTextWifi) {
  // One byte more than the 32-byte name field, for a terminator when the name fills it. A zero
  // byte inside the field ends the printed name earlier.
  CHAR8 ssid[33];
  MoveBytes(ssid, At(node, 4), 32);
  ssid[32] = 0;
  NodeTextAppend(buffer, u"Wi-Fi(%a)", ssid);
}

// The byte at offset 4 selects the address family for the whole list. Every entry takes 16 bytes,
// and an IPv4 entry prints its first four. Length 37 gives (37 - 5) / 16 = 2 entries, at offsets 5
// and 21; an incomplete last entry is not printed.
NODE_TEXT_HANDLER(NodeTextDns) {
  const bool ipv6 = U8(node, 4) != 0;
  const UINTN count = (Length(node) - 5u) / 16;
  NodeTextAppend(buffer, u"Dns(");
  for (UINTN i = 0; i < count; ++i) {
    const UINT8 *address = At(node, 5 + 16 * i);
    if (ipv6) {
      NodeTextIpv6(buffer, address);
    } else {
      AppendIpv4(buffer, address);
    }
    if (i + 1 < count) NodeTextAppend(buffer, u",");
  }
  NodeTextAppend(buffer, u")");
}
