// Device node text: the UCS-2 text form of one device-path node, built piece by piece in a
// pool block that grows as pieces are appended.
#pragma once

#include "driver/text/print.h"

// The caller owns the record, the record owns its block. Empty: all three zero. When Text is
// present it is terminated and Count < Capacity / 2. Whoever takes the text frees the block
// with FreePool.
//
// While a conversion runs, a buffer whose pool allocation failed has no Text but a non-zero
// Capacity (the size that could not be had): every later append to it writes nothing.
// DeviceNodeText returns such a buffer in the empty state.
struct NodeTextBuffer {
  CHAR16 *Text;
  UINT64 Count;
  UINT64 Capacity;
};

typedef void(EFIAPI *NodeTextHandler)(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node,
                                      BOOLEAN displayOnly, BOOLEAN allowShortcuts);

// MinLength is the node length the handler's fixed fields need; a shorter node takes the
// generic form, which reads only the bytes the node's Length covers.
struct NodeTextHandlerEntry {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinLength;
  NodeTextHandler Handler;
};

// 49 entries, closed by an entry whose Handler is null.
inline constexpr UINTN kNodeTextHandlerEntries = 49;
extern const NodeTextHandlerEntry NodeTextHandlers[kNodeTextHandlerEntries + 1];

struct NodeTypeName {
  UINT8 Type;
  const CHAR16 *Name;
};
// Closed by an entry whose Name is null.
extern const NodeTypeName NodeTypeNames[6];

// The handler DeviceNodeText gives `node`: its table entry's when the node is long enough for
// that handler's fixed fields, else NodeTextGeneric.
NodeTextHandler NodeTextHandlerOf(const EFI_DEVICE_PATH_PROTOCOL *node);

// Sets `buffer` to the text of `node`. Afterwards Text is null when the pool failed or the
// node has an empty text (a UART flow-control node whose map is 3, with shortcuts allowed).
void DeviceNodeText(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node,
                    BOOLEAN displayOnly, BOOLEAN allowShortcuts);

// Appends one formatted piece: printed at once when the block holds it, else counted, the
// block grown to fit by the growth policy and the piece printed again.
// Returns the buffer's Text: null once the pool has failed for this buffer.
CHAR16 *NodeTextAppendArgs(NodeTextBuffer *buffer, const CHAR16 *format, PrintArgs args);

template <typename... A>
inline CHAR16 *NodeTextAppend(NodeTextBuffer *buffer, const CHAR16 *format, const A &...args) {
  const UINT64 slots[sizeof...(A) + 1] = {PrintSlot(args)..., 0};
  return NodeTextAppendArgs(buffer, format, PrintArgs{slots, sizeof...(A)});
}

// Gives up the text after a pool failure: frees the block and marks the buffer so that later
// appends write nothing. `failedSize` is the allocation that could not be had.
void NodeTextDrop(NodeTextBuffer *buffer, UINT64 failedSize);

EFIAPI void NodeTextGeneric(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node,
                            BOOLEAN displayOnly, BOOLEAN allowShortcuts);
EFIAPI void NodeTextVendor(NodeTextBuffer *buffer, const EFI_DEVICE_PATH_PROTOCOL *node,
                           BOOLEAN displayOnly, BOOLEAN allowShortcuts);
