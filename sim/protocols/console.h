// The system table's consoles: a text output of 80 columns by 25 rows that records every
// OutputString with the cursor it started at, and a text input that delivers the keys of the
// scenario's script, each from the virtual time it is typed at. WaitForKey is a wait event of
// the firmware's own: CheckEvent runs its notify function, which signals it while a key is
// waiting, as firmware does.
//
// Polling costs the driver nothing in simulated time, so a poll that finds no key lets the
// clock run on to the next key of the script (the processor spins until the key comes). With
// no key left, the boot would wait for ever: the console stops it after kHoldNs of virtual
// time (Firmware::HoldBoot), and the report says it is held, waiting for a key. With a
// terminal (platinit-sim boot --interactive) the keys come from it instead of the script,
// and the clock runs on by the time the user took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/protocols/live_model.h"
#include "sim/scenario/model.h"
#include "uefi/protocols/simple_text_input.h"
#include "uefi/protocols/simple_text_output.h"

namespace sim {

// A real keyboard and screen for the console.
class ConsoleTerminal {
 public:
  virtual ~ConsoleTerminal() = default;
  // What OutputString writes, as it comes.
  virtual void Show(const std::u16string &text) = 0;
  // Waits for the next key; false when the terminal has closed.
  virtual bool ReadKey(uint16_t &scanCode, char16_t &unicodeChar) = 0;
};

struct ConsoleKey {
  uint16_t ScanCode = 0;
  char16_t UnicodeChar = 0;
  uint64_t AtNs = 0;  // when it is typed (virtual time since the boot began)
};

// Scenario: "firmware": {"console": {"output": true, "input": true, "keys": [...]}}; false:
// neither console. Each key is {"char": "y"} or {"scan": "up"} (or both), with "at_ms" the
// virtual time it is typed at; without it, at the time of the key before it.
struct ConsoleSpec {
  bool output = true;
  bool input = true;
  std::vector<ConsoleKey> keys;
};

struct ConsoleWrite : LogStamp {
  std::u16string Text;
  int32_t Column = 0, Row = 0;  // the cursor when the call began
};

struct ConsoleKeyRead : LogStamp {
  ConsoleKey Key;
  bool FromTerminal = false;
};

struct ConsoleLog {
  bool Output = false, Input = false;
  bool Interactive = false;
  unsigned Columns = 0, Rows = 0;
  std::vector<ConsoleWrite> Writes;
  std::vector<ConsoleKeyRead> KeysRead;
  std::vector<ConsoleKey> KeysUnread;  // left in the script when the boot ended
  bool Held = false;                   // the boot was stopped waiting for a key
};

// "x", "Enter", "Escape", "Up", "F5", "U+0007", ...
std::string ConsoleKeyName(const ConsoleKey &key);

class ConsoleModel : public Model, public LiveInstance<ConsoleModel> {
 public:
  static constexpr unsigned kColumns = 80, kRows = 25;
  // How long the boot may wait for a key that no script or terminal will give.
  static constexpr uint64_t kHoldNs = 60'000'000'000ull;
  // Characters OutputString reads at most before it finds the terminating zero.
  static constexpr size_t kMaxStringChars = 4096;

  explicit ConsoleModel(Firmware &firmware);
  void Attach(BootContext &ctx) override;
  void Capture(BootContext &ctx) override;

  EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
  EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);
  EFI_STATUS ResetInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self);
  EFI_STATUS ResetOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self);
  EFI_STATUS SetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row);
  // The notify function of WaitForKey: signals it when a key is waiting.
  void PollWaitForKey(EFI_EVENT event);

 private:
  // Makes a key waiting if one is to come: the clock runs on to it, or the terminal gives
  // it; with none to come, the boot is held.
  void WaitForNextKey();
  bool KeyWaiting() const;
  void Advance(char16_t c);
  // Answers EFI_INVALID_PARAMETER, noted as a call firmware refused.
  EFI_STATUS Refuse(const char *call, const char *why);

  Firmware &firmware_;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out_{};
  EFI_SIMPLE_TEXT_OUTPUT_MODE mode_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in_{};
  ConsoleTerminal *terminal_ = nullptr;
  std::vector<ConsoleKey> script_;
  size_t next_ = 0;                  // the next key of the script
  std::optional<ConsoleKey> typed_;  // a key the terminal gave, not read yet
  ConsoleLog log_;
};

}  // namespace sim
