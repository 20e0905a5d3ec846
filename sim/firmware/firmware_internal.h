// Records private to the firmware's implementation files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"

namespace sim {

struct Firmware::Event {
  uint64_t Id = 0;
  uint32_t Type = 0;
  EFI_TPL Tpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  bool HasGroup = false;
  EFI_GUID Group{};
  bool Signaled = false;  // wait events and events without a notify function
  bool Queued = false;    // a notification is pending
  bool Closed = false;
  bool Internal = false;  // the firmware's own: its notify function runs without a record
  // CheckEvent calls in a row that found the event unsignalled with its notify function held
  // off by the caller's TPL (the only way a wait event's producer learns it is polled).
  uint64_t StarvedChecks = 0;
};

// A queued notification: of an event, or of a host-side listener (Target null).
struct Firmware::PendingNotify {
  Event *Target = nullptr;
  const void *Listener = nullptr;
  std::function<void()> Call;
  EFI_TPL Tpl = 0;
  uint64_t Serial = 0;  // FIFO order within a TPL
  TriggerKind Trigger = TriggerKind::SignalEvent;
  EFI_GUID Guid{};
};

struct Firmware::Handle {
  struct Entry {
    EFI_GUID Protocol{};
    void *Interface = nullptr;
    uint64_t Serial = 0;  // installation order over all protocols
  };
  uint64_t Id = 0;
  bool Alive = true;
  bool Permanent = false;  // the image handle stays valid without protocols
  std::vector<Entry> Protocols;
  Entry *Find(const EFI_GUID &protocol) {
    for (auto &entry : Protocols)
      if (GuidEqual(entry.Protocol, protocol)) return &entry;
    return nullptr;
  }
};

struct Firmware::NotifyRegistration {
  EFI_GUID Protocol{};
  Event *Target = nullptr;
  uint64_t Position = 0;  // serial of the last instance handed out (or seen at registration)
  bool Alive = true;
};

// Sets `slot` to `value` for the life of the scope, back to what it held when it ends (also
// when a PlatformReset passes).
template <class T>
class ScopedValue {
 public:
  ScopedValue(T &slot, T value) : slot_(slot), saved_(slot) { slot_ = value; }
  ~ScopedValue() { slot_ = saved_; }
  ScopedValue(const ScopedValue &) = delete;
  ScopedValue &operator=(const ScopedValue &) = delete;

 private:
  T &slot_;
  T saved_;
};

// The live firmware; a call with none is a test defect.
inline Firmware &LiveFirmware(const char *service) {
  Firmware *firmware = Firmware::Current();
  if (firmware == nullptr) {
    std::fprintf(stderr, "platinit simulator: %s called with no firmware alive\n", service);
    std::abort();
  }
  firmware->CheckServiceCall(service);
  return *firmware;
}

// Fills the boot, runtime and DXE services tables with the trampolines that reach the live
// firmware, and the system table's fixed fields (the CRCs are RefreshSystemTable's).
void BuildServiceTables(EFI_SYSTEM_TABLE &table, EFI_BOOT_SERVICES &boot,
                        EFI_RUNTIME_SERVICES &runtime, EFI_DXE_SERVICES &dxe);

std::string HexText(uint64_t value);

// Gives the host memory behind simulated pages back (their contents are gone).
void ReleaseSimulatedPages(uint64_t address, uint64_t bytes);

// Reads a zero-terminated UCS-2 name of at most `limit` characters; false when no terminator
// comes within the limit.
bool ReadName(const CHAR16 *name, size_t limit, std::u16string &out);

uint32_t Crc32(const void *data, size_t size);

}  // namespace sim
