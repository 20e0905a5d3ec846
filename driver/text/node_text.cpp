#include "driver/text/node_text.h"

#include "driver/core/services.h"
#include "driver/text/node_fields.h"

using node_text::At;
using node_text::Length;
using node_text::U16;
using node_text::U32;
using node_text::U64;
using node_text::U8;

constexpr NodeTextHandlerEntry NodeTextHandlers[kNodeTextHandlerEntries + 1] = {
    // Hardware
    {1, 1, 6, NodeTextPci},
    {1, 2, 5, NodeTextPcCard},
    {1, 3, 24, NodeTextMemoryMapped},
    {1, 4, 20, NodeTextVendor},
    {1, 5, 8, NodeTextController},
    {1, 6, 13, NodeTextBmc},
    // ACPI
    {2, 1, 12, NodeTextAcpi},
    {2, 2, 16, NodeTextAcpiExpanded},
    {2, 3, 8, NodeTextAcpiAdr},
    // Messaging
    {3, 1, 8, NodeTextAtapi},
    {3, 2, 8, NodeTextScsi},
    {3, 3, 24, NodeTextFibre},
    {3, 4, 16, NodeText1394},
    {3, 5, 6, NodeTextUsb},
    {3, 6, 8, NodeTextI2o},
    {3, 9, 48, NodeTextInfiniband},
    {3, 10, 20, NodeTextVendor},
    {3, 11, 37, NodeTextMac},
    {3, 12, 19, NodeTextIpv4},
    {3, 13, 43, NodeTextIpv6Node},
    {3, 14, 19, NodeTextUart},
    {3, 15, 11, NodeTextUsbClass},
    {3, 16, 10, NodeTextUsbWwid},
    {3, 17, 5, NodeTextUnit},
    {3, 18, 10, NodeTextSata},
    {3, 19, 18, NodeTextIscsi},
    {3, 20, 6, NodeTextVlan},
    {3, 21, 24, NodeTextFibreEx},
    {3, 22, 24, NodeTextSasEx},
    {3, 23, 16, NodeTextNvme},
    {3, 24, 4, NodeTextUri},
    {3, 25, 6, NodeTextUfs},
    {3, 26, 5, NodeTextSd},
    {3, 27, 10, NodeTextBluetooth},
    {3, 28, 36, NodeTextWifi},
    {3, 29, 5, NodeTextEmmc},
    {3, 30, 11, NodeTextBluetoothLe},
    {3, 31, 5, NodeTextDns},
    // Media
    {4, 1, 42, NodeTextHardDrive},
    {4, 2, 24, NodeTextCdrom},
    {4, 3, 20, NodeTextVendor},
    {4, 4, 4, NodeTextFilePath},
    {4, 5, 20, NodeTextMediaProtocol},
    {4, 6, 20, NodeTextFvFile},
    {4, 7, 20, NodeTextFv},
    {4, 8, 24, NodeTextRelativeOffset},
    {4, 9, 38, NodeTextRamDisk},
    // BBS
    {5, 1, 8, NodeTextBbs},
    // End
    {0x7F, 1, 4, NodeTextEndInstance},
    {0, 0, 0, nullptr},
};

// Names for the generic form, ended by the null name. A type without a row is printed by number.
const NodeTypeName NodeTypeNames[6] = {
    {1, u"HardwarePath"}, {2, u"AcpiPath"}, {3, u"Msg"},
    {4, u"MediaPath"},    {5, u"BbsPath"},  {0, nullptr},
};

// ---------------------------------------------------------------------------------------
// The buffer.

void NodeTextDrop(NodeTextBuffer *buffer, UINT64 failedSize) {
  // The partial text is freed as well, so a caller gets either a complete text or none.
  if (buffer->Text != nullptr) gDriver.BootServices->FreePool(buffer->Text);
  buffer->Text = nullptr;
  buffer->Count = 0;
  // Null Text with a nonzero Capacity is the mark of a dropped buffer, so a size of 0 is stored as
  // 1. A fresh buffer has both at zero.
  buffer->Capacity = failedSize != 0 ? failedSize : 1;
}

CHAR16 *NodeTextAppendArgs(NodeTextBuffer *buffer, const CHAR16 *format, PrintArgs args) {
  if (buffer->Text == nullptr && buffer->Capacity != 0) return nullptr;  // dropped earlier
  if (buffer->Text != nullptr) {
    // A piece that fits the block as it is needs no growth, so it is printed at once; its
    // length is what was written. One that does not fit leaves its cut-off part past Count,
    // which the grown block does not keep, and is counted and printed again below.
    UINT64 room = buffer->Capacity / 2 - buffer->Count;
    if (room > PRINT_MAX_CHARS) room = PRINT_MAX_CHARS;
    const UINT64 written =
        PrintFormatFit(buffer->Text + buffer->Count, room, kPrintWide, format, args);
    if (written != kPrintDidNotFit) {
      buffer->Count += written;
      return buffer->Text;
    }
  }
  const UINT64 n = PrintFormatCore(nullptr, 0, kPrintWideCount, format, args);
  if (n >= PRINT_MAX_CHARS) {
    // More than the engine prints in one call: no block could be sized for it.
    NodeTextDrop(buffer, ~0ull);
    return nullptr;
  }
  if (buffer->Capacity < (buffer->Count + n) * 2 + 2) {
    // Room for the present text, twice the new piece and two more characters.
    const UINT64 capacity = (buffer->Count + 2 * n + 2) * 2;
    void *text = PoolResize(buffer->Count * 2, capacity, buffer->Text);
    if (text == nullptr) {
      NodeTextDrop(buffer, capacity);
      return nullptr;
    }
    buffer->Text = static_cast<CHAR16 *>(text);
    buffer->Capacity = capacity;
  }
  UINT64 room = buffer->Capacity / 2 - buffer->Count;
  if (room > PRINT_MAX_CHARS) room = PRINT_MAX_CHARS;
  PrintFormatCore(buffer->Text + buffer->Count, room, kPrintWide, format, args);
  buffer->Count += n;
  return buffer->Text;
}

namespace {

// Where each (type, subtype) pair's entry stands in NodeTextHandlers, worked out from the
// table when the driver is built, so that a lookup is one index rather than a walk of up to
// 49 entries. No two entries share a pair, so the index finds the entry the walk would.
constexpr UINTN kIndexedSubTypes = 32;
constexpr UINTN kIndexedTypes = 7;

// The row of a node type in the index: types 1 to 5 and the end type; none for the others,
// which the table has no entry for.
constexpr int IndexRow(UINT8 type) {
  if (type >= 1 && type <= 5) return type;
  return type == 0x7F ? 6 : -1;
}

struct HandlerIndex {
  UINT8 Entry[kIndexedTypes][kIndexedSubTypes];  // the entry's position + 1; 0: no entry
};

constexpr HandlerIndex BuildHandlerIndex() {
  HandlerIndex index{};
  for (UINTN i = 0; NodeTextHandlers[i].Handler != nullptr; ++i) {
    const NodeTextHandlerEntry &e = NodeTextHandlers[i];
    index.Entry[IndexRow(e.Type)][e.SubType] = static_cast<UINT8>(i + 1);
  }
  return index;
}

constexpr bool EveryEntryIndexed() {
  const HandlerIndex index = BuildHandlerIndex();
  for (UINTN i = 0; NodeTextHandlers[i].Handler != nullptr; ++i) {
    const NodeTextHandlerEntry &e = NodeTextHandlers[i];
    if (IndexRow(e.Type) < 0 || e.SubType >= kIndexedSubTypes ||
        index.Entry[IndexRow(e.Type)][e.SubType] != i + 1)
      return false;
  }
  return true;
}
static_assert(EveryEntryIndexed(), "an entry the index does not reach, or a pair given twice");

constexpr HandlerIndex kHandlerIndex = BuildHandlerIndex();

}  // namespace

NodeTextHandler NodeTextHandlerOf(const EFI_DEVICE_PATH_PROTOCOL *node) {
  const int row = IndexRow(node->Type);
  if (row < 0 || node->SubType >= kIndexedSubTypes) return NodeTextGeneric;
  const UINT8 position = kHandlerIndex.Entry[row][node->SubType];
  if (position == 0) return NodeTextGeneric;
  const NodeTextHandlerEntry &e = NodeTextHandlers[position - 1];
  return Length(node) >= e.MinLength ? e.Handler : NodeTextGeneric;
}

// The buffer is overwritten on entry without freeing, so it must not hold a text the caller still
// needs. Afterwards the caller owns Text, which is null for a null node, after a failed allocation
// or when the form printed nothing.
void DeviceNodeText(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node,
                    BOOLEAN displayOnly, BOOLEAN allowShortcuts) {
  *buffer = {};
  if (node == nullptr) return;
  NodeTextHandlerOf(node)(buffer, node, displayOnly, allowShortcuts);
  // Clears the drop mark left in Capacity, so that the caller can append to the buffer again.
  if (buffer->Text == nullptr) *buffer = {};
}

// ---------------------------------------------------------------------------------------
// Helpers shared by the handlers.

namespace node_text {

// The three integer fields are assembled from little-endian bytes and the last eight bytes
// compared as they are, so the node need not be aligned. The caller ensures that 16 bytes are
// present at `offset`.
bool GuidAt(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset, const EFI_GUID &guid) {
  const UINT8 *p = At(node, offset);
  if (U32(node, offset) != guid.Data1 || U16(node, offset + 4) != guid.Data2 ||
      U16(node, offset + 6) != guid.Data3)
    return false;
  for (UINTN i = 0; i < 8; ++i)
    if (p[8 + i] != guid.Data4[i]) return false;
  return true;
}

NodeString::~NodeString() {
  Release();
}

// Clears copy_ so that the destructor does not free the block again. text_ may still point into
// it, so both readers set text_ anew after calling this.
void NodeString::Release() {
  if (copy_ != nullptr) gDriver.BootServices->FreePool(copy_);
  copy_ = nullptr;
}

// Needs an earlier Ascii or Wide call, because text_ starts as null. A wide string is empty only
// when both bytes of its first character are zero.
bool NodeString::Empty() const {
  const auto *p = static_cast<const UINT8 *>(text_);
  return wide_ ? (p[0] | p[1]) == 0 : p[0] == 0;
}

// Looks for the terminator within the node and points straight at the bytes when it finds one;
// otherwise it makes a terminated copy. Text used in place is valid only as long as the node is.
bool NodeString::Ascii(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset,
                       UINTN *next) {
  Release();
  wide_ = false;
  const UINTN length = Length(node);
  text_ = "";
  // Starting from the node's end makes the next string of a sequence empty when this one has no
  // terminator. `offset` is a copy, so a caller may pass the same variable as `offset` and `next`.
  // A string AB at offset 16 sets it to 19.
  if (next != nullptr) *next = length;
  if (offset >= length) return true;
  const UINT8 *p = At(node, offset);
  for (UINTN i = 0; offset + i < length; ++i) {
    if (p[i] == 0) {
      text_ = p;
      if (next != nullptr) *next = offset + i + 1;
      return true;
    }
  }
  const UINTN size = length - offset;
  auto *copy = static_cast<CHAR8 *>(PoolAlloc(size + 1));
  if (copy == nullptr) {
    NodeTextDrop(buffer, size + 1);
    return false;
  }
  for (UINTN i = 0; i < size; ++i) copy[i] = static_cast<CHAR8>(p[i]);
  copy[size] = 0;
  copy_ = copy;
  text_ = copy;
  return true;
}

// Works as Ascii does, in two-byte steps from `offset`, and treats a character as the terminator
// when both of its bytes are zero.
bool NodeString::Wide(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node, UINTN offset) {
  Release();
  wide_ = true;
  const UINTN length = Length(node);
  text_ = u"";
  if (offset >= length) return true;
  // An odd last byte is ignored. With a single byte left this is 0, and the copy below holds just
  // a terminator.
  const UINTN chars = (length - offset) / 2;
  const UINT8 *p = At(node, offset);
  for (UINTN i = 0; i < chars; ++i) {
    if ((p[2 * i] | p[2 * i + 1]) == 0) {
      text_ = p;
      return true;
    }
  }
  const UINTN size = (chars + 1) * 2;
  auto *copy = static_cast<UINT8 *>(PoolAlloc(size));
  if (copy == nullptr) {
    NodeTextDrop(buffer, size);
    return false;
  }
  for (UINTN i = 0; i < chars * 2; ++i) copy[i] = p[i];
  copy[chars * 2] = 0;
  copy[chars * 2 + 1] = 0;
  copy_ = copy;
  text_ = copy;
  return true;
}

// The low four bits choose the form: 0 means no topology, 1 and 2 print words from bits 4 to 6,
// and larger values, or bit 7 set, print the raw number. For 2 the high byte plus one is added:
// 0x0352 gives SATA,Internal,Expanded,0x4.
void AppendSasTopology(NodeTextBuffer *buffer, UINT16 t, bool trailingComma) {
  if ((t & 0x8F) == 0) {
    NodeTextAppend(buffer, trailingComma ? u"NoTopology,0,0,0," : u"NoTopology,0,0,0");
    return;
  }
  if ((t & 0x0F) > 2 || (t & 0x80) != 0) {
    NodeTextAppend(buffer, trailingComma ? u"0x%x,0,0,0," : u"0x%x,0,0,0", t);
    return;
  }
  NodeTextAppend(buffer, u"%s,%s,%s,", (t & 0x10) ? u"SATA" : u"SAS",
                 (t & 0x20) ? u"External" : u"Internal", (t & 0x40) ? u"Expanded" : u"Direct");
  if ((t & 0x0F) == 1) {
    // The value 1 carries no count from the high byte, so a fixed 0 fills the fourth place.
    NodeTextAppend(buffer, trailingComma ? u"0," : u"0");
  } else {
    NodeTextAppend(buffer, trailingComma ? u"0x%x," : u"0x%x", ((t >> 8) & 0xFF) + 1);
  }
}

}  // namespace node_text

// ---------------------------------------------------------------------------------------
// The generic and vendor forms.

EFIAPI void NodeTextGeneric(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN,
                            BOOLEAN) {
  // Type 3, subtype 99 with data bytes AB CD gives Msg(99,abcd); the unlisted type 9 gives
  // Path(9,99,abcd).
  const CHAR16 *name = nullptr;
  for (const NodeTypeName *e = NodeTypeNames; e->Name != nullptr; ++e) {
    if (e->Type == node->Type) {
      name = e->Name;
      break;
    }
  }
  if (name != nullptr) {
    NodeTextAppend(buffer, u"%s(%d", name, node->SubType);
  } else {
    NodeTextAppend(buffer, u"Path(%d,%d", node->Type, node->SubType);
  }
  const UINT16 length = Length(node);
  // The first 4 bytes are the node header. A node with nothing after it gets no comma.
  if (length > 4) {
    NodeTextAppend(buffer, u",");
    for (UINTN i = 4; i < length; ++i) NodeTextAppend(buffer, u"%02x", U8(node, i));
  }
  NodeTextAppend(buffer, u")");
}

namespace {

using node_text::GuidAt;

void AppendUartFlowControl(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node) {
  static constexpr const CHAR16 *kMaps[3] = {u"None", u"Hardware", u"XonXoff"};
  const UINT32 map = U32(node, 20) & 3;
  // The masked value can also be 3, which has no word and appends nothing.
  if (map < 3) NodeTextAppend(buffer, u"UartFlowCtrl(%s)", kMaps[map]);
}

// Fields are printed out of stored order: the topology at offset 40 comes after the value at 42,
// and the 32-bit value at 20 ends the text. The last field read ends at 44, the minimum length in
// the shortcut table.
void AppendSasVendor(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node) {
  NodeTextAppend(buffer, u"SAS(0x%lx,0x%lx,0x%x,", U64(node, 24), U64(node, 32), U16(node, 42));
  node_text::AppendSasTopology(buffer, U16(node, 40), true);
  NodeTextAppend(buffer, u"0x%x)", U32(node, 20));
}

// Short named forms of well-known messaging vendor nodes, tried in order. A node too short
// for the fields of its form takes the generic form.
struct VendorShortcut {
  // A row has either a fixed Text or a Form function that prints node fields; Form is tested first
  // and Text is used when it is null.
  const EFI_GUID *Guid;
  const CHAR16 *Text;
  void (*Form)(NodeTextBuffer *, const EFI_DEVICE_PATH_PROTOCOL *);
  UINT16 MinLength;
};
constexpr VendorShortcut kVendorShortcuts[] = {
    {&node_text::EFI_PC_ANSI_GUID, u"VenPcAnsi()", nullptr, 20},
    {&node_text::EFI_VT_100_GUID, u"VenVt100()", nullptr, 20},
    {&node_text::EFI_VT_100_PLUS_GUID, u"VenVt100Plus()", nullptr, 20},
    {&node_text::EFI_VT_UTF8_GUID, u"VenUtf8()", nullptr, 20},
    {&node_text::DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, nullptr, AppendUartFlowControl, 24},
    {&node_text::DEVICE_PATH_MESSAGING_SAS, nullptr, AppendSasVendor, 44},
    {&node_text::EFI_DEBUGPORT_PROTOCOL_GUID, u"DebugPort()", nullptr, 20},
};

// The handler table sends types 1, 3 and 4 here; the question mark covers a direct call with
// another type.
const CHAR16 *VendorTypeWord(UINT8 type) {
  switch (type) {
    case 1:
      return u"Hw";
    case 3:
      return u"Msg";
    case 4:
      return u"Media";
    default:
      return u"?";
  }
}

}  // namespace

EFIAPI void NodeTextVendor(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node,
                           BOOLEAN displayOnly, BOOLEAN allowShortcuts) {
  const UINT16 length = Length(node);
  if (length < 20) {  // reached directly, not through the table's length check
    NodeTextGeneric(buffer, node, displayOnly, allowShortcuts);
    return;
  }
  // Named forms apply to messaging nodes alone, and only when the caller allows them. Otherwise
  // the same node is printed with its GUID and data.
  if (node->Type == 3 && allowShortcuts) {
    for (const VendorShortcut &s : kVendorShortcuts) {
      if (!GuidAt(node, 4, *s.Guid)) continue;
      if (length < s.MinLength) {
        NodeTextGeneric(buffer, node, displayOnly, allowShortcuts);
      } else if (s.Form != nullptr) {
        s.Form(buffer, node);
      } else {
        NodeTextAppend(buffer, s.Text);
      }
      return;
    }
  }
  // The data after the GUID follows in hex: a 22-byte hardware node with data 01 02 prints
  // VenHw(guid,0102).
  NodeTextAppend(buffer, u"Ven%s(%g", VendorTypeWord(node->Type), At(node, 4));
  if (length != 20) {
    NodeTextAppend(buffer, u",");
    for (UINTN i = 20; i < length; ++i) NodeTextAppend(buffer, u"%02x", U8(node, i));
  }
  NodeTextAppend(buffer, u")");
}

// ---------------------------------------------------------------------------------------
// Hardware nodes.

NODE_TEXT_HANDLER(NodeTextPci) {
  NodeTextAppend(buffer, u"Pci(0x%x,0x%x)", U8(node, 5), U8(node, 4));
}

NODE_TEXT_HANDLER(NodeTextPcCard) {
  NodeTextAppend(buffer, u"PcCard(0x%x)", U8(node, 4));
}

NODE_TEXT_HANDLER(NodeTextMemoryMapped) {
  NodeTextAppend(buffer, u"MemoryMapped(0x%x,0x%lx,0x%lx)", U32(node, 4), U64(node, 8),
                 U64(node, 16));
}

NODE_TEXT_HANDLER(NodeTextController) {
  NodeTextAppend(buffer, u"Ctrl(0x%x)", U32(node, 4));
}

// The 64-bit address starts at the odd offset 5; U64 builds it from single bytes, so alignment
// does not matter.
NODE_TEXT_HANDLER(NodeTextBmc) {
  NodeTextAppend(buffer, u"BMC(0x%x,0x%lx)", U8(node, 4), U64(node, 5));
}

// ---------------------------------------------------------------------------------------
// ACPI nodes.

namespace {

// The low half of an EISA id packs three letters of five bits each. 0x41D0 splits into 16, 14 and
// 16, which added to 0x40 give P, N, P.
constexpr UINT32 kEisaPnpVendor = 0x41D0;

struct AcpiNamedForm {
  UINT16 Product;
  const CHAR16 *Format;
};
// Product numbers sit in the upper half of the id and count only under the PNP vendor, which
// NodeTextAcpi checks before searching.
constexpr AcpiNamedForm kAcpiNamedForms[] = {
    {0x0A03, u"PciRoot(0x%x)"},  {0x0A08, u"PcieRoot(0x%x)"}, {0x0604, u"Floppy(0x%x)"},
    {0x0301, u"Keyboard(0x%x)"}, {0x0501, u"Serial(0x%x)"},   {0x0401, u"ParallelPort(0x%x)"},
};

// The seven-character EISA text of an id: three letters and the product number.
void EisaText(CHAR16 (&text)[11], UINT32 id) {
  // The id 0x0A0341D0 gives PNP0A03. An id of 0 gives @@@0000, so callers that want another form
  // for zero test for it themselves. Seven characters and the terminator fit in the 11 available.
  PrintFormatWide(text, sizeof text, u"%c%c%c%04X", 0x40 + ((id >> 10) & 0x1F),
                  0x40 + ((id >> 5) & 0x1F), 0x40 + (id & 0x1F), id >> 16);
}

// The display shorthand of a PCI or PCI Express root bridge, decided by the product numbers
// of HID and CID alone (whatever their vendor), and tried before every other form. Returns
// false for any other node.
bool AppendRootBridge(NodeTextBuffer *buffer, UINT32 hid, UINT32 uid, UINT32 cid,
                      const CHAR8 *uidStr) {
  const UINT32 hidProduct = hid >> 16;
  const UINT32 cidProduct = cid >> 16;
  const CHAR16 *numbered = nullptr;
  const CHAR16 *named = nullptr;
  // HID takes priority over CID: HID 0x0A08 with CID 0x0A03 is a PCI Express root, while CID
  // 0x0A03 under any other HID is a PCI root.
  if (hidProduct == 0x0A03 || (cidProduct == 0x0A03 && hidProduct != 0x0A08)) {
    numbered = u"PciRoot(0x%x)";
    named = u"PciRoot(%a)";
  } else if (hidProduct == 0x0A08 || cidProduct == 0x0A08) {
    numbered = u"PcieRoot(0x%x)";
    named = u"PcieRoot(%a)";
  } else {
    return false;
  }
  // A nonzero number wins over the string; with UID 0 the string is printed, even when it is
  // empty.
  if (uid != 0) {
    NodeTextAppend(buffer, numbered, uid);
  } else {
    NodeTextAppend(buffer, named, uidStr);
  }
  return true;
}

}  // namespace

NODE_TEXT_HANDLER(NodeTextAcpi) {
  const UINT32 hid = U32(node, 4);
  const UINT32 uid = U32(node, 8);
  // An id from another vendor is printed whole, since its product number could otherwise match a
  // PNP name by chance.
  if ((hid & 0xFFFF) != kEisaPnpVendor) {
    NodeTextAppend(buffer, u"Acpi(0x%08x,0x%x)", hid, uid);
    return;
  }
  const UINT16 product = static_cast<UINT16>(hid >> 16);
  for (const AcpiNamedForm &f : kAcpiNamedForms) {
    if (f.Product == product) {
      NodeTextAppend(buffer, f.Format, uid);
      return;
    }
  }
  NodeTextAppend(buffer, u"Acpi(PNP%04x,0x%x)", product, uid);
}

// Three numeric ids are followed by three strings stored in the order HID, UID, CID. The forms are
// tried from most to least specific: root bridge, UID string alone, display form, full form.
NODE_TEXT_HANDLER(NodeTextAcpiExpanded) {
  const UINT32 hid = U32(node, 4);
  const UINT32 uid = U32(node, 8);
  const UINT32 cid = U32(node, 12);
  node_text::NodeString hidStr, uidStr, cidStr;
  UINTN next = 16;
  // Each string starts where the one before ended, so the order of the calls is the stored order.
  // On a failed copy the text is already dropped and the rest is skipped; the destructors release
  // earlier copies on every return.
  if (!hidStr.Ascii(buffer, node, next, &next) || !uidStr.Ascii(buffer, node, next, &next) ||
      !cidStr.Ascii(buffer, node, next, &next))
    return;
  CHAR16 hidText[11], cidText[11];
  EisaText(hidText, hid);
  EisaText(cidText, cid);

  if (displayOnly && AppendRootBridge(buffer, hid, uid, cid, uidStr.AsciiText())) return;
  if (hidStr.Empty() && cidStr.Empty() && !uidStr.Empty()) {
    // A zero CID is printed as a plain 0 here instead of the @@@0000 that EisaText makes of it.
    if (cid == 0) {
      NodeTextAppend(buffer, u"AcpiExp(%s,0,%a)", hidText, uidStr.AsciiText());
    } else {
      NodeTextAppend(buffer, u"AcpiExp(%s,%s,%a)", hidText, cidText, uidStr.AsciiText());
    }
    return;
  }
  // For display, each id is shown once: as its number when that is nonzero, otherwise as its
  // string.
  if (displayOnly) {
    if (hid == 0) {
      NodeTextAppend(buffer, u"AcpiEx(%a,", hidStr.AsciiText());
    } else {
      NodeTextAppend(buffer, u"AcpiEx(%s,", hidText);
    }
    if (cid == 0) {
      NodeTextAppend(buffer, u"%a,", cidStr.AsciiText());
    } else {
      NodeTextAppend(buffer, u"%s,", cidText);
    }
    if (uid == 0) {
      NodeTextAppend(buffer, u"%a)", uidStr.AsciiText());
    } else {
      NodeTextAppend(buffer, u"0x%x)", uid);
    }
    return;
  }
  // The full form gives all six values. The strings are printed as HID, CID, UID, which differs
  // from their stored order.
  NodeTextAppend(buffer, u"AcpiEx(%s,%s,0x%x,%a,%a,%a)", hidText, cidText, uid, hidStr.AsciiText(),
                 cidStr.AsciiText(), uidStr.AsciiText());
}

NODE_TEXT_HANDLER(NodeTextAcpiAdr) {
  const UINT16 length = Length(node);
  NodeTextAppend(buffer, u"AcpiAdr(0x%x", U32(node, 4));
  // The first value is at offset 4 and the table guarantees 8 bytes. Length 16 gives (16 - 8) / 4
  // = 2 more, at offsets 8 and 12; a partial last value is ignored.
  const UINTN further = (length - 8u) / 4;
  for (UINTN i = 0; i < further; ++i) NodeTextAppend(buffer, u",0x%x", U32(node, 8 + 4 * i));
  NodeTextAppend(buffer, u")");
}

// ---------------------------------------------------------------------------------------
// Media nodes.

NODE_TEXT_HANDLER(NodeTextHardDrive) {
  const UINT32 partition = U32(node, 4);
  // The byte at offset 41 says how to read the signature field at 24: a 32-bit number for 1, a
  // GUID for 2. Other types print their number and a 0 in its place.
  switch (U8(node, 41)) {
    case 1:
      NodeTextAppend(buffer, u"HD(%d,%s,0x%08x,", partition, u"MBR", U32(node, 24));
      break;
    case 2:
      NodeTextAppend(buffer, u"HD(%d,%s,%g,", partition, u"GPT", At(node, 24));
      break;
    default:
      NodeTextAppend(buffer, u"HD(%d,%d,0,", partition, U8(node, 41));
      break;
  }
  NodeTextAppend(buffer, u"0x%lx,0x%lx)", U64(node, 8), U64(node, 16));
}

NODE_TEXT_HANDLER(NodeTextCdrom) {
  if (displayOnly) {
    NodeTextAppend(buffer, u"CDROM(0x%x)", U32(node, 4));
  } else {
    NodeTextAppend(buffer, u"CDROM(0x%x,0x%lx,0x%lx)", U32(node, 4), U64(node, 8), U64(node, 16));
  }
}

NODE_TEXT_HANDLER(NodeTextFilePath) {
  node_text::NodeString path;
  // The path is passed as an argument and not as the format, so a percent sign in a file name is
  // printed as it stands. On a failed copy the text is already dropped.
  if (path.Wide(buffer, node, 4)) NodeTextAppend(buffer, u"%s", path.WideText());
}

NODE_TEXT_HANDLER(NodeTextMediaProtocol) {
  NodeTextAppend(buffer, u"Media(%g)", At(node, 4));
}

NODE_TEXT_HANDLER(NodeTextFvFile) {
  NodeTextAppend(buffer, u"FvFile(%g)", At(node, 4));
}

NODE_TEXT_HANDLER(NodeTextFv) {
  NodeTextAppend(buffer, u"Fv(%g)", At(node, 4));
}

NODE_TEXT_HANDLER(NodeTextRelativeOffset) {
  NodeTextAppend(buffer, u"Offset(0x%lx,0x%lx)", U64(node, 8), U64(node, 16));
}

namespace {

struct RamDiskForm {
  const EFI_GUID *Type;
  const CHAR16 *Format;
};
// The formats share one argument list, start, end and instance, so a new row must take the same
// three in that order.
constexpr RamDiskForm kRamDiskForms[] = {
    {&node_text::EFI_VIRTUAL_DISK_GUID, u"VirtualDisk(0x%lx,0x%lx,%d)"},
    {&node_text::EFI_VIRTUAL_CD_GUID, u"VirtualCD(0x%lx,0x%lx,%d)"},
    {&node_text::EFI_PERSISTENT_VIRTUAL_DISK_GUID, u"PersistentVirtualDisk(0x%lx,0x%lx,%d)"},
    {&node_text::EFI_PERSISTENT_VIRTUAL_CD_GUID, u"PersistentVirtualCD(0x%lx,0x%lx,%d)"},
};

}  // namespace

NODE_TEXT_HANDLER(NodeTextRamDisk) {
  // Both 64-bit addresses are put together from a low half and a high half four bytes later: low
  // 0x1000 and high 0x1 give 0x100001000.
  const UINT64 start = UINT64(U32(node, 8)) << 32 | U32(node, 4);
  const UINT64 end = UINT64(U32(node, 16)) << 32 | U32(node, 12);
  const UINT16 instance = U16(node, 36);
  for (const RamDiskForm &f : kRamDiskForms) {
    if (node_text::GuidAt(node, 20, *f.Type)) {
      NodeTextAppend(buffer, f.Format, start, end, instance);
      return;
    }
  }
  // An unknown disk type keeps the same three values and adds its GUID.
  NodeTextAppend(buffer, u"RamDisk(0x%lx,0x%lx,%d,%g)", start, end, instance, At(node, 20));
}

// ---------------------------------------------------------------------------------------
// BBS and end nodes.

NODE_TEXT_HANDLER(NodeTextBbs) {
  static constexpr const CHAR16 *kDeviceTypes[7] = {nullptr,   u"Floppy", u"HD",     u"CDROM",
                                                    u"PCMCIA", u"USB",    u"Network"};
  const UINT16 deviceType = U16(node, 4);
  node_text::NodeString description;
  if (!description.Ascii(buffer, node, 8)) return;
  // One piece: "BBS(" with the device type's word (or its number) and the description, then
  // ")" for display or the status flag and ")" — the text of the two pieces the form is
  // made of, printed with one engine call.
  if (deviceType >= 1 && deviceType <= 6) {
    NodeTextAppend(buffer, displayOnly ? u"BBS(%s,%a)" : u"BBS(%s,%a,0x%x)",
                   kDeviceTypes[deviceType], description.AsciiText(), U16(node, 6));
  } else {
    NodeTextAppend(buffer, displayOnly ? u"BBS(0x%x,%a)" : u"BBS(0x%x,%a,0x%x)", deviceType,
                   description.AsciiText(), U16(node, 6));
  }
}

// An instance end prints as a bare comma, which separates the instances of a multi-instance path.
NODE_TEXT_HANDLER(NodeTextEndInstance) {
  NodeTextAppend(buffer, u",");
}
