/*
 * Checks the text rendered for messaging device path nodes (type 3) against exact strings, with
 * one table of cases per family of subtypes. Small helpers lay out a node's fields in byte order,
 * and a table row pairs the finished node and its two rendering flags with the expected text.
 * Expect passes them to the fixture's Render and compares the results. Rows of unusual length pin
 * down when an optional field counts, and when a node is so short that it falls back to the
 * generic Msg(subtype,hex) form. One test measures pool allocations instead of text.
 */
#include "text/node_text_fixture.h"

namespace {

using text_test::G;
using text_test::kTestGuid;
using text_test::kTestGuidText;
using text_test::NodeBuilder;
using text_test::NodeCase;
using text_test::NodeTextTest;

// Render and pool_ come from the base fixture; this class adds only the table loop that most tests
// here use.
class MessagingText : public NodeTextTest {
 protected:
  // A mismatch does not stop the loop, so one run reports every wrong row. Failures all point at
  // this one line, so c.What is what tells the rows apart and should stay distinct within a table.
  void Expect(const std::vector<NodeCase> &cases) {
    for (const NodeCase &c : cases)
      EXPECT_EQ(Render(c.Node, c.DisplayOnly, c.Shortcuts), c.Expected) << c.What;
  }
};

// Remote and local differ in nearly every byte, so a formatter that swapped the two addresses
// would fail the IPv6 cases.
const std::vector<uint8_t> kIpv6Remote = {0xFE, 0x80, 0,    0,    0,    0,    0,    0,
                                          0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
const std::vector<uint8_t> kIpv6Local = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0, 0, 0, 0x01};
// Bytes are taken in pairs, high byte first: 0x02, 0x11 becomes 0211. All eight groups are written
// with four upper-case digits, and runs of zeros are not shortened to "::".
const std::string kIpv6RemoteText = "FE80:0000:0000:0000:0211:22FF:FE33:4455";
const std::string kIpv6LocalText = "2001:0DB8:0000:0000:0000:0000:0000:0001";

// Four body bytes after the 4-byte header make 8 in all, the least that gets the Ata form; the
// 7-byte node in the malformed cases is one short.
std::vector<uint8_t> Atapi(uint8_t channel, uint8_t drive, uint16_t lun) {
  return NodeBuilder(3, 1).U8(channel).U8(drive).U16(lun).Build();
}

// The address field is always 32 bytes, whatever the interface type, and the type byte follows it,
// so the node has 37 bytes.
std::vector<uint8_t> Mac(uint8_t interfaceType) {
  NodeBuilder b(3, 11);
  b.Bytes({0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC});
  // Filler bytes equal to their own index (06 to 1F) show in the expected text exactly where
  // printing of the address stopped.
  for (int i = 6; i < 32; ++i) b.U8(static_cast<uint8_t>(i));
  return b.U8(interfaceType).Build();
}

// Gives back the builder rather than the bytes, so that a case can append the gateway, the mask or
// stray bytes before Build.
NodeBuilder Ipv4(uint16_t protocol, uint8_t isStatic) {
  NodeBuilder b(3, 12);
  b.Bytes({192, 168, 0, 2}).Bytes({192, 168, 0, 1}).U16(1024).U16(80).U16(protocol).U8(isStatic);
  return b;
}

// Also left open for appending. Two 16-byte addresses, three 16-bit fields and the origin byte
// make 39, so 43 bytes with the header; a prefix length and a gateway add 17 and give 60.
NodeBuilder Ipv6(uint8_t origin) {
  NodeBuilder b(3, 13);
  b.Bytes(kIpv6Local).Bytes(kIpv6Remote).U16(1).U16(2).U16(6).U8(origin);
  return b;
}

// The leading 32-bit zero is a reserved field that the text leaves out.
std::vector<uint8_t> Uart(uint64_t baud, uint8_t data, uint8_t parity, uint8_t stop) {
  return NodeBuilder(3, 14).U32(0).U64(baud).U8(data).U8(parity).U8(stop).Build();
}

// Vendor and product are fixed at 0x1234 and 0x5678, so rows differ only in how class, subclass
// and protocol choose the name and the fields printed.
std::vector<uint8_t> UsbClass(uint8_t cls, uint8_t sub, uint8_t protocol) {
  return NodeBuilder(3, 15).U16(0x1234).U16(0x5678).U8(cls).U8(sub).U8(protocol).Build();
}

// Eight different LUN bytes show that the text keeps their stored order: 0x0001020304050607. The
// fixed part ends after the 16-bit portal group, at 18 bytes with the header, and the target name
// follows.
std::vector<uint8_t> Iscsi(uint16_t protocol, uint16_t login) {
  return NodeBuilder(3, 19)
      .U16(protocol)
      .U16(login)
      .Bytes({0, 1, 2, 3, 4, 5, 6, 7})
      .U16(1)
      .Ascii("iqn.2024-01.example:disk")
      .Build();
}

// The address bytes 1 to 8 print in stored order. The topology value is followed by a relative
// target port of 0, although the text prints that port before the topology.
std::vector<uint8_t> SasEx(uint16_t topology) {
  return NodeBuilder(3, 22).Bytes({1, 2, 3, 4, 5, 6, 7, 8}).Zeros(8).U16(topology).U16(0).Build();
}

// Number styles vary by subtype and must not be unified: VLAN is decimal, 1394 is 16 padded digits
// without 0x, and Bluetooth LE pads its address type to 0x01. NVMe prints its eight identifier
// bytes last to first, while Bluetooth keeps the stored order.
TEST_F(MessagingText, SimpleForms) {
  // The zero 32-bit words that open the Fibre Channel and 1394 nodes are reserved and do not show
  // in the text.
  Expect({
      {"SCSI", NodeBuilder(3, 2).U16(2).U16(5).Build(), false, false, "Scsi(0x2,0x5)"},
      {"Fibre Channel", NodeBuilder(3, 3).U32(0).U64(0x21000024FF0ABCDEull).U64(0).Build(), false,
       false, "Fibre(0x21000024FF0ABCDE,0x0)"},
      {"1394", NodeBuilder(3, 4).U32(0).U64(0xABCDEF).Build(), false, false,
       "I1394(0000000000ABCDEF)"},
      {"USB", NodeBuilder(3, 5).U8(3).U8(0).Build(), false, false, "USB(0x3,0x0)"},
      {"I2O", NodeBuilder(3, 6).U32(7).Build(), false, false, "I2O(0x7)"},
      {"InfiniBand", NodeBuilder(3, 9).U32(1).Guid(kTestGuid).U64(2).U64(3).U64(4).Build(), false,
       false, "Infiniband(0x1," + G + ",0x2,0x3,0x4)"},
      {"logical unit", NodeBuilder(3, 17).U8(5).Build(), false, false, "Unit(0x5)"},
      {"SATA", NodeBuilder(3, 18).U16(1).U16(0xFFFF).U16(0).Build(), false, false,
       "Sata(0x1,0xFFFF,0x0)"},
      {"VLAN", NodeBuilder(3, 20).U16(100).Build(), false, false, "Vlan(100)"},
      {"NVMe", NodeBuilder(3, 23).U32(1).Bytes({1, 2, 3, 4, 5, 6, 7, 8}).Build(), false, false,
       "NVMe(0x1,08-07-06-05-04-03-02-01)"},
      {"UFS", NodeBuilder(3, 25).U8(1).U8(2).Build(), false, false, "UFS(0x1,0x2)"},
      {"SD", NodeBuilder(3, 26).U8(0).Build(), false, false, "SD(0x0)"},
      {"Bluetooth", NodeBuilder(3, 27).Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0xAA}).Build(), false,
       false, "Bluetooth(0011223344AA)"},
      {"eMMC", NodeBuilder(3, 29).U8(1).Build(), false, false, "eMMC(0x1)"},
      {"Bluetooth LE", NodeBuilder(3, 30).Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0xAA}).U8(1).Build(),
       false, false, "BluetoothLE(0011223344AA,0x01)"},
      {"messaging vendor", NodeBuilder(3, 10).Guid(kTestGuid).Build(), false, false,
       "VenMsg(" + G + ")"},
  });
}

// Fields outside their usual values still get a text. ATAPI channel 2 and drive 2 read as Primary
// and Master, since only 1 selects Secondary or Slave. Parity 6 and stop bits 4 become x. A baud
// rate with the top bit set prints as a signed number, hence the minus sign.
TEST_F(MessagingText, AtapiMacAndUart) {
  // MAC interface types 0 and 1 print the first 6 address bytes, while type 6 prints all 32. For
  // the UART, 0 means the default: DEFAULT for baud and data bits, D for parity and stop bits.
  Expect({
      {"ATAPI", Atapi(1, 0, 0), false, false, "Ata(Secondary,Master,0x0)"},
      {"ATAPI, display only", Atapi(1, 0, 0), true, false, "Ata(0x0)"},
      {"ATAPI, primary slave", Atapi(0, 1, 3), false, false, "Ata(Primary,Slave,0x3)"},
      {"ATAPI, other channel", Atapi(2, 2, 0x10), false, false, "Ata(Primary,Master,0x10)"},
      {"MAC, Ethernet", Mac(1), false, false, "MAC(001122AABBCC,0x1)"},
      {"MAC, type 0", Mac(0), false, false, "MAC(001122AABBCC,0x0)"},
      {"MAC, type 6", Mac(6), false, false,
       "MAC(001122AABBCC060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F,0x6)"},
      {"UART defaults", Uart(0, 0, 0, 0), false, false, "Uart(DEFAULT,DEFAULT,D,D)"},
      {"UART", Uart(115200, 8, 1, 1), false, false, "Uart(115200,8,N,1)"},
      {"UART even 1.5", Uart(9600, 7, 2, 2), false, false, "Uart(9600,7,E,1.5)"},
      {"UART odd 2", Uart(9600, 5, 3, 3), false, false, "Uart(9600,5,O,2)"},
      {"UART mark", Uart(1, 6, 4, 1), false, false, "Uart(1,6,M,1)"},
      {"UART space", Uart(1, 6, 5, 1), false, false, "Uart(1,6,S,1)"},
      {"UART out of range", Uart(1, 9, 6, 4), false, false, "Uart(1,9,x,x)"},
      {"UART huge baud", Uart(0x8000000000000000ull, 8, 1, 1), false, false,
       "Uart(-9223372036854775808,8,N,1)"},
  });
}

// Protocol 6 is TCP and 17 is UDP; others, such as 1, print in hex. Any nonzero IPv4 flag means
// Static, so 2 and 0xFF do too. IPv6 origin 0 is Static and 1 stateless, and other values, such as
// 7, read as stateful.
TEST_F(MessagingText, InternetProtocols) {
  // DNS servers take 16 bytes apiece, of which an IPv4 address uses the first four. The count is
  // the whole slots after the flag byte: 15 bytes give Dns(), and 16+3 give one server. URI and
  // SSID text ends at a zero or at the end of its field: "HomeNet", its terminator and 24 zeros
  // fill the 32 SSID bytes, while the full SSID has 32 characters and no terminator.
  Expect({
      {"IPv4 with gateway", Ipv4(6, 0).Bytes({192, 168, 0, 254}).Bytes({255, 255, 255, 0}).Build(),
       false, false, "IPv4(192.168.0.1,TCP,DHCP,192.168.0.2,192.168.0.254,255.255.255.0)"},
      {"IPv4 without gateway", Ipv4(6, 1).Build(), false, false,
       "IPv4(192.168.0.1,TCP,Static,192.168.0.2)"},
      {"IPv4, static flag 2", Ipv4(6, 2).Build(), false, false,
       "IPv4(192.168.0.1,TCP,Static,192.168.0.2)"},
      {"IPv4, static flag 0xFF", Ipv4(17, 0xFF).Build(), false, false,
       "IPv4(192.168.0.1,UDP,Static,192.168.0.2)"},
      // Only a node of exactly 27 bytes carries the gateway and the mask.
      {"IPv4 of 28 bytes",
       Ipv4(6, 0).Bytes({192, 168, 0, 254}).Bytes({255, 255, 255, 0}).U8(0).Build(), false, false,
       "IPv4(192.168.0.1,TCP,DHCP,192.168.0.2)"},
      {"IPv4 of 23 bytes", Ipv4(17, 1).Bytes({10, 0, 0, 1}).Build(), false, false,
       "IPv4(192.168.0.1,UDP,Static,192.168.0.2)"},
      {"IPv4 other protocol", Ipv4(1, 0).Build(), false, false,
       "IPv4(192.168.0.1,0x1,DHCP,192.168.0.2)"},
      {"IPv4, display only", Ipv4(6, 0).Bytes({1, 2, 3, 4}).Bytes({5, 6, 7, 8}).Build(), true,
       false, "IPv4(192.168.0.1)"},
      {"IPv6, display only", Ipv6(0).Build(), true, false, "IPv6(" + kIpv6RemoteText + ")"},
      {"IPv6 static", Ipv6(0).Build(), false, false,
       "IPv6(" + kIpv6RemoteText + ",TCP,Static," + kIpv6LocalText + ")"},
      {"IPv6 stateless", Ipv6(1).Build(), false, false,
       "IPv6(" + kIpv6RemoteText + ",TCP,StatelessAutoConfigure," + kIpv6LocalText + ")"},
      {"IPv6 stateful with gateway", Ipv6(2).U8(64).Bytes(kIpv6Local).Build(), false, false,
       "IPv6(" + kIpv6RemoteText + ",TCP,StatefulAutoConfigure," + kIpv6LocalText + ",0x40," +
           kIpv6LocalText + ")"},
      {"IPv6 of 59 bytes", Ipv6(7).U8(64).Zeros(15).Build(), false, false,
       "IPv6(" + kIpv6RemoteText + ",TCP,StatefulAutoConfigure," + kIpv6LocalText + ")"},
      // Only a node of exactly 60 bytes carries the prefix length and the gateway.
      {"IPv6 of 61 bytes", Ipv6(2).U8(64).Bytes(kIpv6Local).U8(0).Build(), false, false,
       "IPv6(" + kIpv6RemoteText + ",TCP,StatefulAutoConfigure," + kIpv6LocalText + ")"},
      {"DNS, two IPv4 servers",
       NodeBuilder(3, 31)
           .U8(0)
           .Bytes({10, 0, 0, 1})
           .Zeros(12)
           .Bytes({10, 0, 0, 2})
           .Zeros(12)
           .Build(),
       false, false, "Dns(10.0.0.1,10.0.0.2)"},
      {"DNS, one IPv6 server", NodeBuilder(3, 31).U8(1).Bytes(kIpv6Remote).Build(), false, false,
       "Dns(" + kIpv6RemoteText + ")"},
      {"DNS, no whole server", NodeBuilder(3, 31).U8(0).Zeros(15).Build(), false, false, "Dns()"},
      {"DNS, trailing partial server",
       NodeBuilder(3, 31).U8(0).Bytes({8, 8, 8, 8}).Zeros(12).Zeros(3).Build(), false, false,
       "Dns(8.8.8.8)"},
      {"URI", NodeBuilder(3, 24).Ascii("http://192.168.0.1/boot.efi", false).Build(), false, false,
       "Uri(http://192.168.0.1/boot.efi)"},
      {"URI, empty", NodeBuilder(3, 24).Build(), false, false, "Uri()"},
      {"URI with a zero inside", NodeBuilder(3, 24).Ascii("ab").Ascii("cd", false).Build(), false,
       false, "Uri(ab)"},
      {"Wi-Fi", NodeBuilder(3, 28).Ascii("HomeNet").Zeros(24).Build(), false, false,
       "Wi-Fi(HomeNet)"},
      {"Wi-Fi, full SSID",
       NodeBuilder(3, 28).Ascii("0123456789abcdefghijklmnopqrstuv", false).Build(), false, false,
       "Wi-Fi(0123456789abcdefghijklmnopqrstuv)"},
  });
}

// A class with its own name drops the class number and prints subclass and protocol. Class 0xFE is
// named by subclass, so subclasses 1 to 3 print the protocol alone; subclass 4 has no name and
// falls back to UsbClass with all three numbers.
TEST_F(MessagingText, UsbClassesAndWwid) {
  // The WWID node stores the interface number before vendor and product, but the text prints it
  // after them. A serial holds only whole 16-bit characters: "AB" plus one byte is 5 bytes, so two
  // characters are printed and the odd byte is dropped.
  Expect({
      {"HID", UsbClass(3, 1, 2), false, false, "UsbHID(0x1234,0x5678,0x1,0x2)"},
      {"audio", UsbClass(1, 0, 0), false, false, "UsbAudio(0x1234,0x5678,0x0,0x0)"},
      {"CDC control", UsbClass(2, 0, 0), false, false, "UsbCDCControl(0x1234,0x5678,0x0,0x0)"},
      {"image", UsbClass(6, 0, 0), false, false, "UsbImage(0x1234,0x5678,0x0,0x0)"},
      {"printer", UsbClass(7, 0, 0), false, false, "UsbPrinter(0x1234,0x5678,0x0,0x0)"},
      {"mass storage", UsbClass(8, 6, 0x50), false, false,
       "UsbMassStorage(0x1234,0x5678,0x6,0x50)"},
      {"hub", UsbClass(9, 0, 0), false, false, "UsbHub(0x1234,0x5678,0x0,0x0)"},
      {"CDC data", UsbClass(10, 0, 0), false, false, "UsbCDCData(0x1234,0x5678,0x0,0x0)"},
      {"smart card", UsbClass(11, 0, 0), false, false, "UsbSmartCard(0x1234,0x5678,0x0,0x0)"},
      {"video", UsbClass(14, 0, 0), false, false, "UsbVideo(0x1234,0x5678,0x0,0x0)"},
      {"diagnostic", UsbClass(0xDC, 0, 0), false, false, "UsbDiagnostic(0x1234,0x5678,0x0,0x0)"},
      {"wireless", UsbClass(0xE0, 1, 1), false, false, "UsbWireless(0x1234,0x5678,0x1,0x1)"},
      {"firmware update", UsbClass(0xFE, 1, 0), false, false,
       "UsbDeviceFirmwareUpdate(0x1234,0x5678,0x0)"},
      {"IrDA bridge", UsbClass(0xFE, 2, 1), false, false, "UsbIrdaBridge(0x1234,0x5678,0x1)"},
      {"test and measurement", UsbClass(0xFE, 3, 2), false, false,
       "UsbTestAndMeasurement(0x1234,0x5678,0x2)"},
      {"application, other subclass", UsbClass(0xFE, 4, 0), false, false,
       "UsbClass(0x1234,0x5678,0xFE,0x4,0x0)"},
      {"unnamed class", UsbClass(0xFF, 0x5D, 1), false, false,
       "UsbClass(0x1234,0x5678,0xFF,0x5D,0x1)"},
      {"WWID, no serial", NodeBuilder(3, 16).U16(0).U16(0x1234).U16(0x5678).Build(), false, false,
       "UsbWwid(0x1234,0x5678,0x0,\"\")"},
      {"WWID, terminated", NodeBuilder(3, 16).U16(2).U16(0x1234).U16(0x5678).Wide(u"AB12").Build(),
       false, false, "UsbWwid(0x1234,0x5678,0x2,\"AB12\")"},
      {"WWID, not terminated",
       NodeBuilder(3, 16).U16(2).U16(0x1234).U16(0x5678).Wide(u"AB12", false).Build(), false, false,
       "UsbWwid(0x1234,0x5678,0x2,\"AB12\")"},
      {"WWID, odd byte after the serial",
       NodeBuilder(3, 16).U16(2).U16(0x1234).U16(0x5678).Wide(u"AB", false).U8('C').Build(), false,
       false, "UsbWwid(0x1234,0x5678,0x2,\"AB\")"},
  });
}

// The serial number is printed in place when it ends in a terminator and from a pool copy
// otherwise: one more allocation, and the copy is given back (the fixture checks).
TEST_F(MessagingText, UsbWwidCopiesOnlyAnUnterminatedSerial) {
  // Counts the allocations of a single Render as the difference in the pool's counter, so earlier
  // renders in the same test do not matter.
  auto allocations = [this](const std::vector<uint8_t> &node) {
    const uint64_t before = pool_.Attempts();
    Render(node);
    return pool_.Attempts() - before;
  };
  // Both nodes carry the same numbers and the same serial and so give the same text; the missing
  // terminator is the only thing that can change the count.
  const uint64_t inPlace =
      allocations(NodeBuilder(3, 16).U16(0).U16(1).U16(2).Wide(u"SERIAL").Build());
  const uint64_t copied =
      allocations(NodeBuilder(3, 16).U16(0).U16(1).U16(2).Wide(u"SERIAL", false).Build());
  // Compared with the first count rather than a fixed number, so that a change in how the text
  // itself is allocated does not break the test.
  EXPECT_EQ(copied, inPlace + 1);
}

// In the login options 0x0002 turns on the header CRC and 0x0008 the data CRC. 0x1000 selects
// CHAP_UNI, but 0x0800 takes precedence and gives None, as the row with both bits shows. With
// neither bit set the text is CHAP_BI.
TEST_F(MessagingText, IscsiFibreExAndSasEx) {
  // SAS topology 0x0312: the low digit 2 says that the high byte is valid too, the next digit 1
  // gives SATA and Internal, and the high byte 3 prints as bay 0x4, one more than stored. In
  // 0x0083 bit 7 is set, so the low byte is printed raw and the other three fields are 0.
  Expect({
      {"iSCSI, header CRC and CHAP_UNI", Iscsi(0, 0x1000 + 0x0002), false, false,
       "iSCSI(iqn.2024-01.example:disk,0x1,0x0001020304050607,CRC32C,None,CHAP_UNI,TCP)"},
      {"iSCSI, login 0", Iscsi(0, 0), false, false,
       "iSCSI(iqn.2024-01.example:disk,0x1,0x0001020304050607,None,None,CHAP_BI,TCP)"},
      {"iSCSI, data CRC, no authentication", Iscsi(1, 0x0800 + 0x1000 + 0x0008), false, false,
       "iSCSI(iqn.2024-01.example:disk,0x1,0x0001020304050607,None,CRC32C,None,reserved)"},
      {"iSCSI, name cut at the node's end",
       NodeBuilder(3, 19).U16(0).U16(0).Zeros(8).U16(0).Ascii("iqn.x", false).Build(), false, false,
       "iSCSI(iqn.x,0x0,0x0000000000000000,None,None,CHAP_BI,TCP)"},
      {"Fibre Channel Ex",
       NodeBuilder(3, 21)
           .U32(0)
           .Bytes({0x21, 0, 0, 0x24, 0xFF, 0x0A, 0xBC, 0xDE})
           .Bytes({0, 1, 0, 0, 0, 0, 0, 0})
           .Build(),
       false, false, "FibreEx(0x21000024FF0ABCDE,0x0001000000000000)"},
      {"SAS Ex, no topology", SasEx(0), false, false,
       "SasEx(0x0102030405060708,0x0000000000000000,0x0,NoTopology,0,0,0)"},
      {"SAS Ex, SAS internal direct", SasEx(0x0001), false, false,
       "SasEx(0x0102030405060708,0x0000000000000000,0x0,SAS,Internal,Direct,0)"},
      {"SAS Ex, SATA with drive bay", SasEx(0x0312), false, false,
       "SasEx(0x0102030405060708,0x0000000000000000,0x0,SATA,Internal,Direct,0x4)"},
      {"SAS Ex, reserved bit", SasEx(0x0083), false, false,
       "SasEx(0x0102030405060708,0x0000000000000000,0x0,0x83,0,0,0)"},
  });
}

// Most rows are one byte short of the smallest node their own form accepts, for instance 47 bytes
// for InfiniBand, which needs 48. They guard against reading fields past the node's end.
TEST_F(MessagingText, MalformedNodesTakeTheGenericForm) {
  // The generic form prints two hex digits per body byte, so 38 zero bytes give 76 digits, and it
  // leaves out the comma when there is no body. Length 3 is below the header itself: the body must
  // count as empty, not as 3 - 4 wrapped to a huge size. The ATAPI row sets the shortcuts flag,
  // which makes no difference here.
  Expect({
      {"USB WWID of 9 bytes", NodeBuilder(3, 16).U16(0).U16(1).U8(2).Build(), false, false,
       "Msg(16,0000010002)"},
      {"DNS of 4 bytes", NodeBuilder(3, 31).Build(), false, false, "Msg(31)"},
      {"IPv4 of 18 bytes", NodeBuilder(3, 12).Zeros(14).Build(), false, false,
       "Msg(12,0000000000000000000000000000)"},
      {"IPv6 of 42 bytes", NodeBuilder(3, 13).Zeros(38).Build(), false, false,
       "Msg(13," + std::string(76, '0') + ")"},
      {"MAC of 36 bytes", NodeBuilder(3, 11).Zeros(32).Build(), false, false,
       "Msg(11," + std::string(64, '0') + ")"},
      {"Wi-Fi of 35 bytes", NodeBuilder(3, 28).Zeros(31).Build(), false, false,
       "Msg(28," + std::string(62, '0') + ")"},
      {"URI of Length 3", NodeBuilder(3, 24).WithLength(3), false, false, "Msg(24)"},
      {"iSCSI of 17 bytes", NodeBuilder(3, 19).Zeros(13).Build(), false, false,
       "Msg(19," + std::string(26, '0') + ")"},
      {"InfiniBand of 47 bytes", NodeBuilder(3, 9).Zeros(43).Build(), false, false,
       "Msg(9," + std::string(86, '0') + ")"},
      {"ATAPI of 7 bytes", NodeBuilder(3, 1).Zeros(3).Build(), false, true, "Msg(1,000000)"},
  });
}

}  // namespace
