// The real terminal of platinit-sim boot --interactive: the console's output is written to
// it and its keyboard gives the console's keys. The terminal is in raw mode (no echo, no line
// editing, keys as they are typed; Ctrl-C still interrupts) from the first wait for a key to
// the end of the run, so that keys typed between two waits are neither echoed nor held for a
// line; its settings come back on every way out: the end of the run, an exception, and the
// signals that end or stop the process.
#pragma once

#include <termios.h>

#include <memory>
#include <string>

#include "sim/protocols/console.h"

namespace tool {

class RawTerminal : public sim::ConsoleTerminal {
 public:
  // The terminal on standard input; null with a message when standard input is none.
  static std::unique_ptr<RawTerminal> Open(std::string &message);
  ~RawTerminal() override;
  RawTerminal(const RawTerminal &) = delete;
  RawTerminal &operator=(const RawTerminal &) = delete;

  void Show(const std::u16string &text) override;
  bool ReadKey(uint16_t &scanCode, char16_t &unicodeChar) override;

 private:
  RawTerminal(int in, int out);
  void EnterRaw();
  void Restore();
  // The next byte; false at the end of input. With a timeout, false too when none came.
  bool NextByte(unsigned char &byte, int timeoutMs = -1);

  int in_, out_;
  bool shown_ = false;
};

}  // namespace tool
