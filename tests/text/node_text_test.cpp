/*
 * Renders device path nodes to text and compares the result with expected strings, then exercises
 * the growing text buffer underneath. Small builder functions produce node bytes, and the table
 * tests send each node with its two flags through the fixture, which renders from a heap block of
 * exactly the node's size and frees the text. Other tests append to a buffer directly. They must
 * free the text themselves unless a failure has already dropped it, because the fixture's teardown
 * counts blocks still held. The failure tests arm the fixture's pool to refuse a chosen allocation
 * and check that no partial text survives.
 */
#include <set>
#include <utility>

#include "driver/text/node_fields.h"
#include "text/node_text_fixture.h"

namespace {

using text_test::G;
using text_test::kTestGuid;
using text_test::kTestGuidText;
using text_test::NodeBuilder;
using text_test::NodeCase;
using text_test::NodeTextTest;

// The low 16 bits of an id hold the packed vendor and the high 16 bits the product, so 0x0C0941D0
// is product 0C09 of vendor value 0x41D0, which prints as PNP0C09.
std::vector<uint8_t> Acpi(uint32_t hid, uint32_t uid) {
  return NodeBuilder(2, 1).U32(hid).U32(uid).Build();
}

// Both the numbers and the strings go in HID, UID, CID order, as the node stores them, whereas the
// AcpiEx text puts the CID before the UID. Strings "ABC", "U1", "CID" therefore come out as
// ABC,CID,U1. An empty string still adds its zero byte, so all three terminators are present; the
// cases with cut or absent strings build their nodes by hand.
std::vector<uint8_t> AcpiEx(uint32_t hid, uint32_t uid, uint32_t cid, const std::string &hidStr,
                            const std::string &uidStr, const std::string &cidStr) {
  return NodeBuilder(2, 2)
      .U32(hid)
      .U32(uid)
      .U32(cid)
      .Ascii(hidStr)
      .Ascii(uidStr)
      .Ascii(cidStr)
      .Build();
}

// The vendor subtype depends on the type: 4 for hardware (1), 10 for messaging (3), and 3 for
// anything else, which is right for media (4) but for no other type used here.
std::vector<uint8_t> Vendor(uint8_t type, const EFI_GUID &g, const std::vector<uint8_t> &data) {
  return NodeBuilder(type, type == 1 ? 4 : type == 3 ? 10 : 3).Guid(g).Bytes(data).Build();
}

// The node is 44 bytes: header 4, GUID 16, reserved 4, address 8, LUN 8, topology 2 and port 2.
// The fixed fields have distinct values so that a swapped field shows in the text, where the port
// comes before the topology and the reserved value comes last.
std::vector<uint8_t> SasVendor(uint16_t topology) {
  return NodeBuilder(3, 10)
      .Guid(node_text::DEVICE_PATH_MESSAGING_SAS)
      .U32(0x77)                   // reserved
      .U64(0x5000C500A1B2C3D4ull)  // SAS address
      .U64(0x2)                    // LUN
      .U16(topology)
      .U16(0x1)  // relative target port
      .Build();
}

// Builds a 42-byte node whatever the signature type.
std::vector<uint8_t> HardDrive(uint8_t signatureType, uint32_t partition = 1) {
  NodeBuilder b(4, 1);
  b.U32(partition).U64(0x800).U64(0x100000);
  // The signature field takes 16 bytes either way: a GUID, or four bytes padded with 12 zeros. A
  // different size would shift the signature type byte behind it. Types 0 and 7 also get
  // 0x12345678 here, which lets the tests show that the value is not printed for them.
  if (signatureType == 2) {
    b.Guid(kTestGuid);
  } else {
    b.U32(0x12345678).Zeros(12);
  }
  return b.U8(2).U8(signatureType).Build();
}

// Each 64-bit address is written as its low half and then its high half. Both high halves are zero
// here, so the case with nonzero halves builds its own node. The total is 38 bytes.
std::vector<uint8_t> RamDisk(const EFI_GUID &type) {
  return NodeBuilder(4, 9).U32(0x1000).U32(0).U32(0x1FFF).U32(0).Guid(type).U16(0).Build();
}

std::vector<uint8_t> Bbs(uint16_t deviceType) {
  return NodeBuilder(5, 1).U16(deviceType).U16(0).Ascii("Disk").Build();
}

class NodeText : public NodeTextTest {
 protected:
  // A mismatch does not stop the table, and What tells which case failed. Render also requires
  // that there is a text at all, so a case expecting "" fails when the renderer returns no text.
  void Expect(const std::vector<NodeCase> &cases) {
    for (const NodeCase &c : cases)
      EXPECT_EQ(Render(c.Node, c.DisplayOnly, c.Shortcuts), c.Expected) << c.What;
  }
};

// The PCI node stores the two numbers in the opposite order to the text: bytes 03 1F give
// Pci(0x1F,0x3). The last case has two bytes beyond the PCI layout, and they must be ignored, not
// printed or taken as a reason to fall back to the generic form.
TEST_F(NodeText, HardwareNodes) {
  Expect({
      {"PCI", {0x01, 0x01, 0x06, 0x00, 0x03, 0x1F}, false, false, "Pci(0x1F,0x3)"},
      {"PC card", NodeBuilder(1, 2).U8(2).Build(), false, false, "PcCard(0x2)"},
      {"memory mapped", NodeBuilder(1, 3).U32(11).U64(0xFED00000).U64(0xFED003FF).Build(), false,
       false, "MemoryMapped(0xB,0xFED00000,0xFED003FF)"},
      {"controller", NodeBuilder(1, 5).U32(1).Build(), false, false, "Ctrl(0x1)"},
      {"BMC", NodeBuilder(1, 6).U8(1).U64(0xCA2).Build(), false, false, "BMC(0x1,0xCA2)"},
      {"a node longer than its layout", NodeBuilder(1, 1).U8(2).U8(3).U16(0xFFFF).Build(), false,
       false, "Pci(0x3,0x2)"},
  });
}

// An id counts as PNP by its low half alone: 0x41D1 differs by one bit and is printed as a raw
// number padded to eight digits. The number of _ADR values follows from the node's Length, and
// only whole ones count: with 10 bytes, 6 follow the header, giving one address and two bytes that
// are left out.
TEST_F(NodeText, AcpiNodes) {
  Expect({
      {"PCI root", Acpi(0x0A0341D0, 0), false, false, "PciRoot(0x0)"},
      {"PCIe root", Acpi(0x0A0841D0, 2), false, false, "PcieRoot(0x2)"},
      {"floppy", Acpi(0x060441D0, 2), false, false, "Floppy(0x2)"},
      {"keyboard", Acpi(0x030141D0, 2), false, false, "Keyboard(0x2)"},
      {"serial", Acpi(0x050141D0, 2), false, false, "Serial(0x2)"},
      {"parallel", Acpi(0x040141D0, 2), false, false, "ParallelPort(0x2)"},
      {"other PNP", Acpi(0x0C0941D0, 0), false, false, "Acpi(PNP0C09,0x0)"},
      {"other PNP, short product", Acpi(0x000941D0, 0x10), false, false, "Acpi(PNP0009,0x10)"},
      {"not PNP", Acpi(0x12345678, 1), false, false, "Acpi(0x12345678,0x1)"},
      {"not PNP, zero-padded", Acpi(0x41D1, 1), false, false, "Acpi(0x000041D1,0x1)"},
      {"_ADR of two", NodeBuilder(2, 3).U32(0x80010100).U32(0x80010200).Build(), false, false,
       "AcpiAdr(0x80010100,0x80010200)"},
      {"_ADR of one", NodeBuilder(2, 3).U32(0x80010100).Build(), false, false,
       "AcpiAdr(0x80010100)"},
      {"_ADR with a partial second address", NodeBuilder(2, 3).U32(0x80010100).U16(0x0200).Build(),
       false, false, "AcpiAdr(0x80010100)"},
  });
}

// Three forms compete here. AcpiExp is used when UIDSTR is the only string that is not empty,
// AcpiEx otherwise, and DisplayOnly puts the root-bridge shorthands ahead of both. The shorthand
// looks at the product half of the HID or CID, so 0x0A031234 still gives PciRoot, and a PCIe HID
// wins over a PCI CID. In the DisplayOnly AcpiEx form a nonzero number wins over its string, as
// UID 5 does over "U1", while AcpiExp prints the string and ignores the UID.
TEST_F(NodeText, ExpandedAcpiNodes) {
  // An id's vendor is three 5-bit letters counted from '@': 0x41D0 splits into 16, 14, 16, which
  // is PNP. A zero id therefore prints as @@@0000 in AcpiEx, while AcpiExp prints a zero CID as
  // plain 0.
  Expect({
      {"root bridge, flags off", AcpiEx(0x0A0841D0, 0, 0x0A0341D0, "", "", ""), false, false,
       "AcpiEx(PNP0A08,PNP0A03,0x0,,,)"},
      {"root bridge, display only", AcpiEx(0x0A0841D0, 0, 0x0A0341D0, "", "", ""), true, false,
       "PcieRoot()"},
      {"PCI root by CID, display only", AcpiEx(0x0A0541D0, 3, 0x0A0341D0, "", "", ""), true, false,
       "PciRoot(0x3)"},
      {"PCI root by HID, UIDSTR and HIDSTR, display only", AcpiEx(0x0A0341D0, 0, 0, "H", "U7", ""),
       true, false, "PciRoot(U7)"},
      // Under DisplayOnly the root-bridge shorthands come before the UIDSTR-only form.
      {"UIDSTR only, display only", AcpiEx(0x0A0341D0, 0, 0, "", "0", ""), true, false,
       "PciRoot(0)"},
      {"UIDSTR only, both flags", AcpiEx(0x0A0341D0, 0, 0, "", "0", ""), true, true, "PciRoot(0)"},
      {"PCIe root by HID, UIDSTR only, display only",
       AcpiEx(0x0A0841D0, 0, 0x0A0341D0, "", "7", ""), true, false, "PcieRoot(7)"},
      {"PCIe root by HID, UIDSTR only", AcpiEx(0x0A0841D0, 0, 0x0A0341D0, "", "7", ""), false,
       false, "AcpiExp(PNP0A08,PNP0A03,7)"},
      {"PCI root by CID, UIDSTR only, display only",
       AcpiEx(0x0C0941D0, 0, 0x0A0341D0, "", "x1", ""), true, false, "PciRoot(x1)"},
      {"PCIe root by CID, UIDSTR only, display only",
       AcpiEx(0x0C0941D0, 0, 0x0A0841D0, "", "2", ""), true, false, "PcieRoot(2)"},
      {"root bridge of another vendor, UIDSTR only, display only",
       AcpiEx(0x0A031234, 0, 0, "", "R", ""), true, false, "PciRoot(R)"},
      {"UIDSTR only", AcpiEx(0x0A0341D0, 0, 0, "", "0", ""), false, false, "AcpiExp(PNP0A03,0,0)"},
      {"UIDSTR only, shortcuts", AcpiEx(0x0A0341D0, 0, 0, "", "0", ""), false, true,
       "AcpiExp(PNP0A03,0,0)"},
      {"UIDSTR only, with a CID", AcpiEx(0x0C0941D0, 0, 0x0A0341D0, "", "x1", ""), false, false,
       "AcpiExp(PNP0C09,PNP0A03,x1)"},
      {"UIDSTR only, CID, display only", AcpiEx(0x0C0941D0, 0, 0x060441D0, "", "x1", ""), true,
       false, "AcpiExp(PNP0C09,PNP0604,x1)"},
      {"strings, flags off", AcpiEx(0, 5, 0, "ABC", "U1", "CID"), false, false,
       "AcpiEx(@@@0000,@@@0000,0x5,ABC,CID,U1)"},
      {"strings, display only", AcpiEx(0, 5, 0, "ABC", "U1", "CID"), true, false,
       "AcpiEx(ABC,CID,0x5)"},
      {"ids, display only", AcpiEx(0x0C0941D0, 0, 0x050141D0, "H", "U", "C"), true, false,
       "AcpiEx(PNP0C09,PNP0501,U)"},
      // A root bridge's UID, when not 0, wins over its UID string under DisplayOnly.
      {"PCI root, UIDSTR only and a UID, display only", AcpiEx(0x0A0341D0, 5, 0, "", "U5", ""),
       true, false, "PciRoot(0x5)"},
      {"PCIe root, UIDSTR only and a UID, display only",
       AcpiEx(0x0C0941D0, 0x10, 0x0A0841D0, "", "x", ""), true, false, "PcieRoot(0x10)"},
      {"PCI root, UIDSTR only and a UID", AcpiEx(0x0A0341D0, 5, 0, "", "U5", ""), false, false,
       "AcpiExp(PNP0A03,0,U5)"},
      {"not a root bridge, UIDSTR only and a UID, display only",
       AcpiEx(0x0C0941D0, 5, 0, "", "U5", ""), true, false, "AcpiExp(PNP0C09,0,U5)"},
  });
}

// The signature type selects both the second and third fields of HD: 2 gives GPT and the GUID, 1
// gives MBR and the 32-bit value, and others print the type number and 0. For the RAM disk halves,
// low 0x1000 with high 0x2 must join to 0x200001000. An empty file path is a valid empty text, not
// an absent one.
TEST_F(NodeText, MediaNodes) {
  Expect({
      {"hard drive, GPT", HardDrive(2), false, false, "HD(1,GPT," + G + ",0x800,0x100000)"},
      {"hard drive, MBR", HardDrive(1), false, false, "HD(1,MBR,0x12345678,0x800,0x100000)"},
      {"hard drive, no signature", HardDrive(0), false, false, "HD(1,0,0,0x800,0x100000)"},
      {"hard drive, unknown signature", HardDrive(7), false, false, "HD(1,7,0,0x800,0x100000)"},
      // The partition number is signed decimal.
      {"hard drive, partition 2^31", HardDrive(1, 0x80000000), false, false,
       "HD(-2147483648,MBR,0x12345678,0x800,0x100000)"},
      {"hard drive, partition 2^32 - 1", HardDrive(2, 0xFFFFFFFF), false, false,
       "HD(-1,GPT," + G + ",0x800,0x100000)"},
      {"hard drive, partition 2^31 - 1", HardDrive(0, 0x7FFFFFFF), false, false,
       "HD(2147483647,0,0,0x800,0x100000)"},
      {"hard drive, no signature, partition 2^31", HardDrive(0, 0x80000000), false, false,
       "HD(-2147483648,0,0,0x800,0x100000)"},
      {"hard drive, unknown signature, partition 2^32 - 2", HardDrive(7, 0xFFFFFFFE), false, false,
       "HD(-2,7,0,0x800,0x100000)"},
      {"CD-ROM", NodeBuilder(4, 2).U32(0).U64(0x10).U64(0x20).Build(), false, false,
       "CDROM(0x0,0x10,0x20)"},
      {"CD-ROM, display only", NodeBuilder(4, 2).U32(0).U64(0x10).U64(0x20).Build(), true, false,
       "CDROM(0x0)"},
      {"media vendor", Vendor(4, kTestGuid, {0xAB}), false, true, "VenMedia(" + G + ",AB)"},
      {"file path", NodeBuilder(4, 4).Wide(u"\\EFI\\BOOT\\BOOTX64.EFI").Build(), false, false,
       "\\EFI\\BOOT\\BOOTX64.EFI"},
      {"empty file path", NodeBuilder(4, 4).Wide(u"").Build(), false, false, ""},
      {"media protocol", NodeBuilder(4, 5).Guid(kTestGuid).Build(), false, false,
       "Media(" + G + ")"},
      {"firmware file", NodeBuilder(4, 6).Guid(kTestGuid).Build(), false, false,
       "FvFile(" + G + ")"},
      {"firmware volume", NodeBuilder(4, 7).Guid(kTestGuid).Build(), false, false, "Fv(" + G + ")"},
      {"relative offset", NodeBuilder(4, 8).U32(0).U64(0x10).U64(0x2000).Build(), false, false,
       "Offset(0x10,0x2000)"},
      {"virtual disk", RamDisk(node_text::EFI_VIRTUAL_DISK_GUID), false, false,
       "VirtualDisk(0x1000,0x1FFF,0)"},
      {"virtual CD", RamDisk(node_text::EFI_VIRTUAL_CD_GUID), false, false,
       "VirtualCD(0x1000,0x1FFF,0)"},
      {"persistent virtual disk", RamDisk(node_text::EFI_PERSISTENT_VIRTUAL_DISK_GUID), false,
       false, "PersistentVirtualDisk(0x1000,0x1FFF,0)"},
      {"persistent virtual CD", RamDisk(node_text::EFI_PERSISTENT_VIRTUAL_CD_GUID), false, false,
       "PersistentVirtualCD(0x1000,0x1FFF,0)"},
      {"other RAM disk", RamDisk(kTestGuid), false, false, "RamDisk(0x1000,0x1FFF,0," + G + ")"},
      {"RAM disk halves",
       NodeBuilder(4, 9).U32(0x1000).U32(0x2).U32(0x1FFF).U32(0x3).Guid(kTestGuid).U16(7).Build(),
       false, false, "RamDisk(0x200001000,0x300001FFF,7," + G + ")"},
  });
}

// A device type without a name, such as 0x80, is printed in hex, and DisplayOnly leaves out the
// status flag. Only the end-of-instance node has a text of its own, the comma between instances;
// the end of the entire path takes the generic form.
TEST_F(NodeText, BbsAndEndNodes) {
  Expect({
      {"BBS", Bbs(2), false, false, "BBS(HD,Disk,0x0)"},
      {"BBS, display only", Bbs(2), true, false, "BBS(HD,Disk)"},
      {"BBS, other type", Bbs(0x80), false, false, "BBS(0x80,Disk,0x0)"},
      {"BBS, network", NodeBuilder(5, 1).U16(6).U16(0x1F).Ascii("PXE").Build(), false, false,
       "BBS(Network,PXE,0x1F)"},
      {"end of instance", {0x7F, 0x01, 0x04, 0x00}, false, false, ","},
      {"end of entire path", {0x7F, 0xFF, 0x04, 0x00}, false, false, "Path(127,255)"},
  });
}

// A named type prints its name, the subtype in decimal and the bytes after the header in hex. For
// 03 63 06 00 AB CD the Length is 6, so two data bytes follow and the text is Msg(99,ABCD).
// Without data there is no second comma. A type without a name prints as Path with both type and
// subtype. These cases hold only while the listed subtypes have no handler entry.
TEST_F(NodeText, GenericForm) {
  Expect({
      {"unlisted messaging", {0x03, 0x63, 0x06, 0x00, 0xAB, 0xCD}, false, false, "Msg(99,ABCD)"},
      {"unknown type", {0x09, 0x01, 0x04, 0x00}, false, false, "Path(9,1)"},
      {"messaging subtype 0", NodeBuilder(3, 0).U8(1).Build(), false, false, "Msg(0,01)"},
      {"messaging subtype 7", NodeBuilder(3, 7).Build(), false, false, "Msg(7)"},
      {"messaging subtype 8", NodeBuilder(3, 8).Build(), false, false, "Msg(8)"},
      {"messaging subtype 32", NodeBuilder(3, 32).U8(0xFF).Build(), false, false, "Msg(32,FF)"},
      {"hardware subtype 7", NodeBuilder(1, 7).Build(), false, false, "HardwarePath(7)"},
      {"ACPI subtype 4", NodeBuilder(2, 4).Build(), false, false, "AcpiPath(4)"},
      {"media subtype 10", NodeBuilder(4, 10).U8(0).Build(), false, false, "MediaPath(10,00)"},
      {"BBS subtype 2", NodeBuilder(5, 2).Build(), false, false, "BbsPath(2)"},
      {"type 0", NodeBuilder(0, 0).Build(), false, false, "Path(0,0)"},
      {"end type, other subtype", NodeBuilder(0x7F, 2).Build(), false, false, "Path(127,2)"},
  });
}

// The GUID shortcuts need the shortcuts flag and a messaging node; a hardware node with the same
// GUID keeps its VenHw form. A shortcut replaces the whole text, so the data byte of the VT-UTF8
// node is not shown. The flow control map is cut to its low two bits: 0x80000006 & 3 = 2, which is
// XonXoff.
TEST_F(NodeText, VendorForms) {
  // In the SAS topology, 0x0312 reads as follows: low digit 2 means the drive bay byte counts,
  // bits 4 and 5 hold 1 for SATA internal, bit 6 is clear for Direct, and the high byte 3 is
  // printed plus one as 0x4. With low digit 1 the bay is printed as 0. A low digit above 2 makes
  // the raw value appear, followed by three zeros.
  Expect({
      {"hardware vendor", Vendor(1, kTestGuid, {}), false, false, "VenHw(" + G + ")"},
      {"hardware vendor with data", Vendor(1, kTestGuid, {0x01, 0x02}), false, false,
       "VenHw(" + G + ",0102)"},
      {"messaging vendor", Vendor(3, kTestGuid, {0xFF}), false, true, "VenMsg(" + G + ",FF)"},
      {"VT-100, shortcuts off", Vendor(3, node_text::EFI_VT_100_GUID, {}), false, false,
       "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
      {"VT-100", Vendor(3, node_text::EFI_VT_100_GUID, {}), false, true, "VenVt100()"},
      {"PC-ANSI", Vendor(3, node_text::EFI_PC_ANSI_GUID, {}), false, true, "VenPcAnsi()"},
      {"PC-ANSI, shortcuts off", Vendor(3, node_text::EFI_PC_ANSI_GUID, {}), false, false,
       "VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)"},
      {"VT-100+", Vendor(3, node_text::EFI_VT_100_PLUS_GUID, {}), false, true, "VenVt100Plus()"},
      {"VT-UTF8", Vendor(3, node_text::EFI_VT_UTF8_GUID, {1}), false, true, "VenUtf8()"},
      {"debug port", Vendor(3, node_text::EFI_DEBUGPORT_PROTOCOL_GUID, {}), false, true,
       "DebugPort()"},
      {"shortcut GUID on a hardware vendor", Vendor(1, node_text::EFI_VT_100_GUID, {}), false, true,
       "VenHw(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
      {"flow control none",
       Vendor(3, node_text::DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, {0, 0, 0, 0}), false, true,
       "UartFlowCtrl(None)"},
      {"flow control hardware",
       Vendor(3, node_text::DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, {1, 0, 0, 0}), false, true,
       "UartFlowCtrl(Hardware)"},
      {"flow control XON/XOFF",
       Vendor(3, node_text::DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, {2, 0, 0, 0}), false, true,
       "UartFlowCtrl(XonXoff)"},
      {"flow control map masked",
       Vendor(3, node_text::DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, {6, 0, 0, 0x80}), false, true,
       "UartFlowCtrl(XonXoff)"},
      {"flow control, shortcuts off",
       Vendor(3, node_text::DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, {2, 0, 0, 0}), false, false,
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,02000000)"},
      {"SAS, no topology", SasVendor(0), false, true,
       "SAS(0x5000C500A1B2C3D4,0x2,0x1,NoTopology,0,0,0,0x77)"},
      {"SAS, SAS internal direct", SasVendor(0x0001), false, true,
       "SAS(0x5000C500A1B2C3D4,0x2,0x1,SAS,Internal,Direct,0,0x77)"},
      {"SAS, SATA with drive bay", SasVendor(0x0312), false, true,
       "SAS(0x5000C500A1B2C3D4,0x2,0x1,SATA,Internal,Direct,0x4,0x77)"},
      {"SAS, reserved topology bit", SasVendor(0x0083), false, true,
       "SAS(0x5000C500A1B2C3D4,0x2,0x1,0x83,0,0,0,0x77)"},
      {"SAS, external expanded", SasVendor(0x0062), false, true,
       "SAS(0x5000C500A1B2C3D4,0x2,0x1,SAS,External,Expanded,0x1,0x77)"},
      {"SAS, topology above 2", SasVendor(0x0003), false, true,
       "SAS(0x5000C500A1B2C3D4,0x2,0x1,0x3,0,0,0,0x77)"},
  });
}

// Value 3 is the one value of the two-bit map without a name, and it yields no text instead of a
// generic form. RenderNode is called directly because Render would itself fail on a missing text.
// With shortcuts off the GUID is not special, so the same node renders as VenMsg.
TEST_F(NodeText, UartFlowControlMapThreeHasNoText) {
  const auto node = Vendor(3, node_text::DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, {3, 0, 0, 0});
  EXPECT_FALSE(RenderNode(node, false, true).HasText);
  EXPECT_TRUE(RenderNode(node, false, false).HasText);
}

TEST(NodeTextTables, HaveFortyNineDistinctEntriesAndTheTypeNames) {
  std::set<std::pair<int, int>> seen;
  size_t entries = 0, messaging = 0;
  // The table ends at an entry with a null Handler, so this walk also proves that the terminator
  // sits where kNodeTextHandlerEntries says.
  for (const NodeTextHandlerEntry *e = NodeTextHandlers; e->Handler != nullptr; ++e) {
    EXPECT_TRUE(seen.insert({e->Type, e->SubType}).second)
        << "duplicate " << int(e->Type) << "," << int(e->SubType);
    // A handler's minimum covers at least the 4-byte header; a smaller one could never be a real
    // node size.
    EXPECT_GE(e->MinLength, 4u);
    ++entries;
    if (e->Type == 3) ++messaging;
  }
  EXPECT_EQ(entries, kNodeTextHandlerEntries);
  EXPECT_EQ(messaging, 29u);
  for (int sub : {0, 7, 8, 32}) EXPECT_EQ(seen.count({3, sub}), 0u) << sub;
  const std::vector<std::pair<int, std::u16string>> names = {
      {1, u"HardwarePath"}, {2, u"AcpiPath"}, {3, u"Msg"}, {4, u"MediaPath"}, {5, u"BbsPath"}};
  // Kept outside the loop so that the check after it also catches a name table that ends too
  // early.
  size_t i = 0;
  for (; NodeTypeNames[i].Name != nullptr; ++i) {
    // Must stop the test, not just record a failure, because the next lines index names with i.
    ASSERT_LT(i, names.size());
    EXPECT_EQ(NodeTypeNames[i].Type, names[i].first);
    EXPECT_EQ(std::u16string(NodeTypeNames[i].Name), names[i].second);
  }
  EXPECT_EQ(i, names.size());
}

// Capacity is in bytes and Count in characters, without the terminator. The first piece asks for
// (0 + 26 + 2) * 2 = 56 bytes, or 28 characters. After the second, 23 characters and the
// terminator still fit. The third would need 29, so the block grows to (23 + 10 + 2) * 2 = 70. An
// empty piece changes nothing.
TEST_F(NodeText, AppendGrowsByTwiceThePiecePlusTwoCharacters) {
  NodeTextBuffer b{};
  struct Step {
    const CHAR16 *Piece;
    uint64_t Capacity;
  } steps[] = {{u"thirteen char", 56},
               {u"ten chars.", 56},
               {u"five.", 70},
               {u"", 70},
               {u"0123456789abcdef", (28 + 32 + 2) * 2}};
  std::u16string expect;
  for (const Step &s : steps) {
    EXPECT_EQ(NodeTextAppend(&b, u"%s", s.Piece), b.Text);
    expect += s.Piece;
    EXPECT_EQ(b.Capacity, s.Capacity) << "after \"" << text_test::Narrow(s.Piece, expect.size());
    EXPECT_EQ(b.Count, expect.size());
    EXPECT_EQ(std::u16string(b.Text), expect);
  }
  gDriver.BootServices->FreePool(b.Text);
}

// A piece that does not fit the block is printed in part before the block grows; nothing of
// that part is kept, whatever the block held past the text.
TEST_F(NodeText, APieceThatDoesNotFitLeavesNoTraceOfItsCutPart) {
  NodeTextBuffer b{};
  ASSERT_NE(NodeTextAppend(&b, u"ab"), nullptr);  // Capacity (0 + 4 + 2) * 2 = 12: 6 characters
  EXPECT_EQ(b.Capacity, 12u);
  ASSERT_NE(NodeTextAppend(&b, u"%s", u"cdefgh"), nullptr);  // 8 characters: grows
  EXPECT_EQ(b.Capacity, (2 + 12 + 2) * 2u);
  EXPECT_EQ(b.Count, 8u);
  EXPECT_EQ(std::u16string(b.Text), u"abcdefgh");
  // The grown block has 16 characters, so indexes 8 to 15 must all be zero. Checking the text
  // alone would miss leftovers behind its terminator.
  for (uint64_t i = b.Count; i < b.Capacity / 2; ++i) EXPECT_EQ(b.Text[i], 0) << i;
  gDriver.BootServices->FreePool(b.Text);
}

// The growth rule gives (0 + 0 + 2) * 2 = 4 bytes even for nothing, so an empty text has a block
// and can be told apart from a dropped one, whose Text is null.
TEST_F(NodeText, AppendOfAnEmptyPieceToAnEmptyBufferGivesAnEmptyText) {
  NodeTextBuffer b{};
  ASSERT_NE(NodeTextAppend(&b, u""), nullptr);
  EXPECT_EQ(b.Count, 0u);
  EXPECT_EQ(b.Capacity, 4u);
  EXPECT_EQ(b.Text[0], 0);
  gDriver.BootServices->FreePool(b.Text);
}

// A failed allocation drops the text for good: the block is freed, and later appends write
// nothing even though the pool works again.
TEST_F(NodeText, PoolFailureDropsTheTextAndLaterAppendsWriteNothing) {
  NodeTextBuffer b{};
  ASSERT_NE(NodeTextAppend(&b, u"abc"), nullptr);
  // Numbers count from this call, so 1 means the next allocation, although "abc" has already taken
  // a block. That block holds (0 + 6 + 2) * 2 = 16 bytes, or 8 characters, so the 29-character
  // piece below has to ask for a new one.
  pool_.FailAllocationNumber(1);
  EXPECT_EQ(NodeTextAppend(&b, u"%s", u"a piece too long for the block"), nullptr);
  EXPECT_EQ(b.Text, nullptr);
  EXPECT_EQ(NodeTextAppend(&b, u"more"), nullptr);
  EXPECT_EQ(NodeTextAppend(&b, u"%s", u"and a piece that needs a new block"), nullptr);
  EXPECT_EQ(b.Text, nullptr);
  // There is no FreePool in this test: the failed append has already given the block back, and
  // freeing here would be a second free.
  EXPECT_EQ(pool_.Held(), 0u);
}

// A piece longer than one engine call can print cannot be held: the text is dropped
// instead of being cut, and no block is asked for.
TEST_F(NodeText, APieceBeyondThePrintLimitDropsTheText) {
  NodeTextBuffer b{};
  ASSERT_NE(NodeTextAppend(&b, u"abc"), nullptr);
  const uint64_t attempts = pool_.Attempts();
  // The width argument pads the number 1 to PRINT_MAX_CHARS characters, which makes an oversized
  // piece without a huge literal. The attempt count taken before shows that the piece is refused
  // before the pool is asked.
  EXPECT_EQ(NodeTextAppend(&b, u"%*d", PRINT_MAX_CHARS, 1), nullptr);
  EXPECT_EQ(b.Text, nullptr);
  EXPECT_EQ(pool_.Attempts(), attempts);
  EXPECT_EQ(NodeTextAppend(&b, u"x"), nullptr);
  // One character less fits.
  NodeTextBuffer c{};
  // A fresh zeroed buffer is needed because b stays dropped. The '1' at the very end shows that
  // the longest piece that fits was not cut.
  ASSERT_NE(NodeTextAppend(&c, u"%*d", PRINT_MAX_CHARS - 1, 1), nullptr);
  EXPECT_EQ(c.Count, PRINT_MAX_CHARS - 1);
  EXPECT_EQ(c.Text[c.Count - 1], u'1');
  EXPECT_EQ(c.Text[c.Count], 0);
  gDriver.BootServices->FreePool(c.Text);
}

// Nodes whose rendering takes at least one pool block, for the test that fails each allocation in
// turn. The strings are built without terminators, so their end comes from the node's Length.
std::vector<std::pair<std::string, std::vector<uint8_t>>> NodesThatAllocate() {
  return {
      {"generic", NodeBuilder(9, 9).Zeros(40).Build()},
      {"vendor", Vendor(1, kTestGuid, std::vector<uint8_t>(12, 0x5A))},
      {"MAC", NodeBuilder(3, 11).Zeros(32).U8(6).Build()},
      {"URI", NodeBuilder(3, 24).Ascii("http://example/boot.efi", false).Build()},
      {"USB WWID copy", NodeBuilder(3, 16).U16(0).U16(1).U16(2).Wide(u"SERIAL", false).Build()},
      {"Expanded ACPI copy", NodeBuilder(2, 2).U32(0).U32(0).U32(0).Ascii("HID", false).Build()},
      {"file path copy", NodeBuilder(4, 4).Wide(u"\\a\\b", false).Build()},
      {"BBS copy", NodeBuilder(5, 1).U16(1).U16(0).Ascii("Floppy", false).Build()},
      {"iSCSI copy", NodeBuilder(3, 19).U16(0).U16(0).Zeros(8).U16(1).Ascii("iqn", false).Build()},
  };
}

// A successful render first gives the reference text and the number of allocations; the node is
// then rendered once per allocation with that one refused. Every such render must return no text,
// never a shortened one.
TEST_F(NodeText, EveryFailedAllocationDropsTheWholeText) {
  for (const auto &[what, node] : NodesThatAllocate()) {
    const uint64_t before = pool_.Attempts();
    const std::string full = Render(node);
    const uint64_t allocations = pool_.Attempts() - before;
    // Without this a node that allocates nothing would skip the loop below and pass without
    // testing anything.
    ASSERT_GT(allocations, 0u) << what;
    for (uint64_t k = 1; k <= allocations; ++k) {
      pool_.FailAllocationNumber(k);
      EXPECT_FALSE(RenderNode(node).HasText) << what << ", allocation " << k << " failed";
      // Checked per allocation so that a leak is tied to the step that caused it; teardown would
      // only see the final count.
      EXPECT_EQ(pool_.Held(), 0u) << what << ", allocation " << k << " failed";
    }
    // Disarms the pool before the last render, which shows that the failures left nothing behind
    // that changes later texts.
    pool_.FailNone();
    EXPECT_EQ(Render(node), full) << what;
  }
}

// Malformed nodes render while reading only inside the node (each case is rendered from a
// block of exactly its bytes): a node shorter than its handler's fixed fields takes the
// generic form; a string without its terminator ends at the node's end.
TEST_F(NodeText, MalformedNodesStayInsideTheNode) {
  // A Length below 4 counts as no data, so no bytes are dumped. Several cases sit just under a
  // minimum: 41 bytes against the hard drive's 42 leaves 37 data bytes, hence 74 hex digits. The
  // dump follows memory order, so id 0x0A0341D0 appears as D041030A. A vendor node with a shortcut
  // GUID but too little data goes to the generic form only when shortcuts are on; otherwise VenMsg
  // still fits it. In the odd-length file path the single byte left over is not a whole character
  // and is dropped.
  Expect({
      {"Length 0", NodeBuilder(1, 1).WithLength(0), false, false, "HardwarePath(1)"},
      {"Length 2", NodeBuilder(9, 1).WithLength(2), false, false, "Path(9,1)"},
      {"Length 3 end of instance", NodeBuilder(0x7F, 1).WithLength(3), false, false, "Path(127,1)"},
      {"PCI of 5 bytes", NodeBuilder(1, 1).U8(3).Build(), false, false, "HardwarePath(1,03)"},
      {"ACPI of 8 bytes", NodeBuilder(2, 1).U32(0x0A0341D0).Build(), false, false,
       "AcpiPath(1,D041030A)"},
      {"_ADR of 6 bytes", NodeBuilder(2, 3).U16(1).Build(), false, false, "AcpiPath(3,0100)"},
      {"vendor of 19 bytes", NodeBuilder(1, 4).Zeros(15).Build(), false, false,
       "HardwarePath(4,000000000000000000000000000000)"},
      {"SAS vendor too short for its fields",
       NodeBuilder(3, 10).Guid(node_text::DEVICE_PATH_MESSAGING_SAS).U32(0).U64(1).Build(), false,
       true, "Msg(10,B4DD87D48B00D911AFDC001083FFCA4D000000000100000000000000)"},
      {"SAS vendor too short, shortcuts off",
       NodeBuilder(3, 10).Guid(node_text::DEVICE_PATH_MESSAGING_SAS).U16(0).Build(), false, false,
       "VenMsg(D487DDB4-008B-11D9-AFDC-001083FFCA4D,0000)"},
      {"flow control without its map",
       NodeBuilder(3, 10).Guid(node_text::DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL).U16(2).Build(),
       false, true, "Msg(10,9D9A49372F54894CA02635DA142094E40200)"},
      {"hard drive of 41 bytes", NodeBuilder(4, 1).Zeros(37).Build(), false, false,
       "MediaPath(1," + std::string(74, '0') + ")"},
      {"RAM disk of 37 bytes", NodeBuilder(4, 9).Zeros(33).Build(), false, false,
       "MediaPath(9," + std::string(66, '0') + ")"},
      {"BBS description without terminator",
       NodeBuilder(5, 1).U16(2).U16(0).Ascii("Disk", false).Build(), false, false,
       "BBS(HD,Disk,0x0)"},
      {"BBS without description", NodeBuilder(5, 1).U16(2).U16(0).Build(), false, false,
       "BBS(HD,,0x0)"},
      {"BBS of 7 bytes", NodeBuilder(5, 1).U16(2).U8(0).Build(), false, false, "BbsPath(1,020000)"},
      {"Expanded ACPI without strings", NodeBuilder(2, 2).U32(0x0A0341D0).U32(1).U32(0).Build(),
       false, false, "AcpiEx(PNP0A03,@@@0000,0x1,,,)"},
      {"Expanded ACPI, HIDSTR cut at the end",
       NodeBuilder(2, 2).U32(0).U32(0).U32(0).Ascii("ABC", false).Build(), false, false,
       "AcpiEx(@@@0000,@@@0000,0x0,ABC,,)"},
      {"Expanded ACPI, UIDSTR cut at the end",
       NodeBuilder(2, 2).U32(0).U32(0).U32(0).Ascii("").Ascii("U9", false).Build(), false, false,
       "AcpiExp(@@@0000,0,U9)"},
      {"Expanded ACPI of 15 bytes", NodeBuilder(2, 2).Zeros(11).Build(), false, false,
       "AcpiPath(2,0000000000000000000000)"},
      {"file path without terminator, odd length",
       NodeBuilder(4, 4).Wide(u"ab", false).U8('c').Build(), false, false, "ab"},
      {"file path of 5 bytes", NodeBuilder(4, 4).U8('a').Build(), false, false, ""},
  });
}

}  // namespace
