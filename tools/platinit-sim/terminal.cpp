#include "tools/platinit-sim/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "sim/firmware/guid_text.h"

namespace tool {

namespace {

// What a signal handler needs to put the terminal back: async-signal-safe state only.
int gTerminalFd = -1;
struct termios gSaved;
volatile sig_atomic_t gRaw = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreFromSignal() {
  if (gRaw) tcsetattr(gTerminalFd, TCSANOW, &gSaved);
}

// Restores the terminal, then lets the signal do what it does by default.
void OnEndingSignal(int sig) {
  RestoreFromSignal();
  gRaw = 0;
  std::signal(sig, SIG_DFL);
  raise(sig);
}

// Stopped (Ctrl-Z): the shell gets the terminal back as it was; raw again on continuing.
void OnStop(int) {
  const bool wasRaw = gRaw;
  RestoreFromSignal();
  std::signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  // Continued.
  std::signal(SIGTSTP, OnStop);
  if (wasRaw) {
    struct termios raw = gSaved;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | IEXTEN);
    raw.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(gTerminalFd, TCSANOW, &raw);
  }
}

// Scan codes of the keys a terminal sends as escape sequences.
constexpr uint16_t kScanUp = 0x01, kScanDown = 0x02, kScanRight = 0x03, kScanLeft = 0x04,
                   kScanHome = 0x05, kScanEnd = 0x06, kScanInsert = 0x07, kScanDelete = 0x08,
                   kScanPageUp = 0x09, kScanPageDown = 0x0A, kScanF1 = 0x0B, kScanEscape = 0x17;

// The keys of "ESC [ n ~" by their number n, as xterm sends them: the editing keys, then the
// function keys F1 to F12 (numbers 16 and 22 are no key).
struct TildeKey {
  unsigned Number;
  uint16_t ScanCode;
};
constexpr TildeKey kTildeKeys[] = {
    {1, kScanHome},     {2, kScanInsert},   {3, kScanDelete},  {4, kScanEnd},
    {5, kScanPageUp},   {6, kScanPageDown}, {11, kScanF1},     {12, kScanF1 + 1},
    {13, kScanF1 + 2},  {14, kScanF1 + 3},  {15, kScanF1 + 4}, {17, kScanF1 + 5},
    {18, kScanF1 + 6},  {19, kScanF1 + 7},  {20, kScanF1 + 8}, {21, kScanF1 + 9},
    {23, kScanF1 + 10}, {24, kScanF1 + 11},
};

}  // namespace

std::unique_ptr<RawTerminal> RawTerminal::Open(std::string &message) {
  if (!isatty(STDIN_FILENO)) {
    message =
        "--interactive: standard input is not a terminal; the keys must come from a keyboard "
        "(run it in a terminal, or give the keys in the scenario's firmware.console.keys)";
    return nullptr;
  }
  if (tcgetattr(STDIN_FILENO, &gSaved) != 0) {
    message = "--interactive: cannot read the terminal's settings";
    return nullptr;
  }
  // The prompt goes to the same terminal the keys come from.
  int out = -1;
  if (const char *name = ttyname(STDIN_FILENO)) out = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (out < 0) out = dup(STDERR_FILENO);
  return std::unique_ptr<RawTerminal>(new RawTerminal(STDIN_FILENO, out));
}

RawTerminal::RawTerminal(int in, int out) : in_(in), out_(out) {
  gTerminalFd = in_;
  for (int sig : kEndingSignals) std::signal(sig, OnEndingSignal);
  std::signal(SIGTSTP, OnStop);
}

RawTerminal::~RawTerminal() {
  Restore();
  for (int sig : kEndingSignals) std::signal(sig, SIG_DFL);
  std::signal(SIGTSTP, SIG_DFL);
  if (shown_ && out_ >= 0) (void)!write(out_, "\r\n", 2);
  if (out_ >= 0) close(out_);
}

void RawTerminal::EnterRaw() {
  if (gRaw) return;
  struct termios raw = gSaved;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO | IEXTEN);  // ISIG stays: Ctrl-C interrupts
  raw.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  gRaw = 1;
  tcsetattr(in_, TCSANOW, &raw);
}

void RawTerminal::Restore() {
  if (!gRaw) return;
  tcsetattr(in_, TCSANOW, &gSaved);
  gRaw = 0;
}

void RawTerminal::Show(const std::u16string &text) {
  const std::string bytes = sim::Utf16ToUtf8(text);
  size_t done = 0;
  while (out_ >= 0 && done < bytes.size()) {
    const ssize_t n = write(out_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  shown_ = true;
}

bool RawTerminal::NextByte(unsigned char &byte, int timeoutMs) {
  for (;;) {
    if (timeoutMs >= 0) {
      struct pollfd p = {in_, POLLIN, 0};
      const int ready = poll(&p, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    const ssize_t n = read(in_, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool RawTerminal::ReadKey(uint16_t &scanCode, char16_t &unicodeChar) {
  EnterRaw();
  scanCode = 0;
  unicodeChar = 0;
  for (;;) {
    unsigned char c = 0;
    if (!NextByte(c)) return false;
    if (c == '\r' || c == '\n') {
      unicodeChar = u'\r';
      return true;
    }
    if (c == 0x7F) {
      unicodeChar = u'\b';
      return true;
    }
    if (c != 0x1B) {
      if (c < 0x80) {
        unicodeChar = c;
        return true;
      }
      // UTF-8: two or three bytes for a character of the basic multilingual plane.
      const int more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : -1;
      char16_t value = char16_t(c & (more == 1 ? 0x1F : 0x0F));
      bool ok = more > 0;
      for (int i = 0; ok && i < more; ++i) {
        unsigned char next = 0;
        ok = NextByte(next, 50) && (next & 0xC0) == 0x80;
        value = char16_t((value << 6) | (next & 0x3F));
      }
      if (!ok) continue;
      unicodeChar = value;
      return true;
    }
    // Escape alone, or the start of a key's sequence.
    unsigned char kind = 0;
    if (!NextByte(kind, 50)) {
      scanCode = kScanEscape;
      return true;
    }
    unsigned char code = 0;
    if ((kind != '[' && kind != 'O') || !NextByte(code, 50)) continue;
    switch (code) {
      case 'A':
        scanCode = kScanUp;
        return true;
      case 'B':
        scanCode = kScanDown;
        return true;
      case 'C':
        scanCode = kScanRight;
        return true;
      case 'D':
        scanCode = kScanLeft;
        return true;
      case 'H':
        scanCode = kScanHome;
        return true;
      case 'F':
        scanCode = kScanEnd;
        return true;
      case 'P':
      case 'Q':
      case 'R':
      case 'S':
        scanCode = uint16_t(kScanF1 + (code - 'P'));
        return true;
      default:
        break;
    }
    // "ESC [ n ~": the editing keys; anything else is passed over.
    unsigned number = 0;
    while (code >= '0' && code <= '9') {
      number = number * 10 + (code - '0');
      if (!NextByte(code, 50)) break;
    }
    if (code != '~') continue;
    for (const TildeKey &k : kTildeKeys)
      if (k.Number == number) {
        scanCode = k.ScanCode;
        return true;
      }
  }
}

}  // namespace tool
