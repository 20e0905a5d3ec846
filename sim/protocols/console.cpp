#include "sim/protocols/console.h"

#include <chrono>
#include <cstdio>

#include "sim/firmware/firmware_internal.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

// The console protocols' GUIDs: 387477C1-69C7-11D2-8E39-00A0C969723B (input) and
// 387477C2-69C7-11D2-8E39-00A0C969723B (output).
constexpr EFI_GUID kTextInputGuid = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kTextOutputGuid = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Scan codes by name, as the console input reports keys without a character.
struct ScanName {
  const char *Scenario;  // the name a scenario writes
  const char *Report;    // the name the report prints
  uint16_t Code;
};
constexpr ScanName kScanNames[] = {
    {"up", "Up", 0x01},           {"down", "Down", 0x02},
    {"right", "Right", 0x03},     {"left", "Left", 0x04},
    {"home", "Home", 0x05},       {"end", "End", 0x06},
    {"insert", "Insert", 0x07},   {"delete", "Delete", 0x08},
    {"page_up", "Page Up", 0x09}, {"page_down", "Page Down", 0x0A},
    {"f1", "F1", 0x0B},           {"f2", "F2", 0x0C},
    {"f3", "F3", 0x0D},           {"f4", "F4", 0x0E},
    {"f5", "F5", 0x0F},           {"f6", "F6", 0x10},
    {"f7", "F7", 0x11},           {"f8", "F8", 0x12},
    {"f9", "F9", 0x13},           {"f10", "F10", 0x14},
    {"f11", "F11", 0x15},         {"f12", "F12", 0x16},
    {"escape", "Escape", 0x17},
};

// Characters without a glyph of their own in the report.
struct CharName {
  char16_t Char;
  const char *Report;
};
constexpr CharName kCharNames[] = {
    {0x0D, "Enter"}, {0x08, "Backspace"}, {0x09, "Tab"}, {0x20, "Space"}, {0x0A, "Line Feed"}};

ConsoleModel &LiveConsole(const char *member) {
  return LiveModel<ConsoleModel>(member);
}

EFIAPI EFI_STATUS OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN) {
  return LiveConsole("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.Reset").ResetOutput(self);
}
EFIAPI EFI_STATUS OutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
  return LiveConsole("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.OutputString").OutputString(self, text);
}
EFIAPI EFI_STATUS OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  LiveConsole("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.TestString");
  return text == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFIAPI EFI_STATUS OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns,
                               UINTN *rows) {
  LiveConsole("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.QueryMode");
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  if (mode != 0) return EFI_UNSUPPORTED;
  *columns = ConsoleModel::kColumns;
  *rows = ConsoleModel::kRows;
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode) {
  ConsoleModel &m = LiveConsole("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.SetMode");
  return mode == 0 ? m.ResetOutput(self) : EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) {
  LiveConsole("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.SetAttribute");
  if (attribute > 0x7F) return EFI_UNSUPPORTED;
  self->Mode->Attribute = INT32(attribute);
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS OutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
  return LiveConsole("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.ClearScreen").SetCursor(self, 0, 0);
}
EFIAPI EFI_STATUS OutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column,
                                       UINTN row) {
  return LiveConsole("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.SetCursorPosition")
      .SetCursor(self, column, row);
}
EFIAPI EFI_STATUS OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) {
  LiveConsole("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.EnableCursor");
  self->Mode->CursorVisible = visible;
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN) {
  return LiveConsole("EFI_SIMPLE_TEXT_INPUT_PROTOCOL.Reset").ResetInput(self);
}
EFIAPI EFI_STATUS InReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
  return LiveConsole("EFI_SIMPLE_TEXT_INPUT_PROTOCOL.ReadKeyStroke").ReadKeyStroke(self, key);
}
// Run by CheckEvent (a firmware call, not one of the driver's): reaches the model directly.
EFIAPI void WaitForKeyNotify(EFI_EVENT event, void *) {
  if (ConsoleModel *m = ConsoleModel::Current()) m->PollWaitForKey(event);
}

}  // namespace

std::string ConsoleKeyName(const ConsoleKey &key) {
  if (key.UnicodeChar == 0) {
    for (const ScanName &s : kScanNames)
      if (s.Code == key.ScanCode) return s.Report;
    return "scan code " + report::Hex(key.ScanCode, report::kHexDigits16);
  }
  for (const CharName &c : kCharNames)
    if (c.Char == key.UnicodeChar) return c.Report;
  if (key.UnicodeChar < 0x20 || key.UnicodeChar == 0x7F ||
      (key.UnicodeChar >= 0xD800 && key.UnicodeChar < 0xE000)) {
    char text[8];
    std::snprintf(text, sizeof text, "U+%04X", unsigned(key.UnicodeChar));
    return text;
  }
  return Utf16ToUtf8(std::u16string(1, key.UnicodeChar));
}

ConsoleModel::ConsoleModel(Firmware &firmware) : firmware_(firmware) {
  mode_.MaxMode = 1;
  mode_.Attribute = 0x07;  // light grey on black
  mode_.CursorVisible = TRUE;
  out_ = {OutReset,        OutOutputString, OutTestString,        OutQueryMode,    OutSetMode,
          OutSetAttribute, OutClearScreen,  OutSetCursorPosition, OutEnableCursor, &mode_};
  in_.Reset = InReset;
  in_.ReadKeyStroke = InReadKeyStroke;
}

void ConsoleModel::Attach(BootContext &ctx) {
  const ConsoleSpec &spec = ctx.scenario.ModelSpec<ConsoleSpec>();
  log_.Output = spec.output;
  log_.Input = spec.input;
  log_.Columns = kColumns;
  log_.Rows = kRows;
  terminal_ = ctx.options.Terminal;
  log_.Interactive = terminal_ != nullptr && spec.input;
  if (terminal_ == nullptr) script_ = spec.keys;
  EFI_HANDLE inHandle = nullptr, outHandle = nullptr;
  if (spec.input) {
    // Signalled by its notify function, which CheckEvent runs while no key is flagged.
    in_.WaitForKey =
        firmware_.CreateFirmwareEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr);
    inHandle = firmware_.InstallProtocol(kTextInputGuid, &in_);
  }
  if (spec.output) outHandle = firmware_.InstallProtocol(kTextOutputGuid, &out_);
  firmware_.SetConsoles(inHandle, spec.input ? &in_ : nullptr, outHandle,
                        spec.output ? &out_ : nullptr);
}

void ConsoleModel::Capture(BootContext &ctx) {
  log_.KeysUnread.assign(script_.begin() + long(next_), script_.end());
  if (typed_) log_.KeysUnread.insert(log_.KeysUnread.begin(), *typed_);
  log_.Held = ctx.result.Held.has_value();
  ctx.result.Logs.Put(log_);
}

void ConsoleModel::Advance(char16_t c) {
  switch (c) {
    case u'\r':
      mode_.CursorColumn = 0;
      return;
    case u'\n':
      mode_.CursorRow = std::min<INT32>(mode_.CursorRow + 1, INT32(kRows) - 1);
      return;
    case u'\b':
      if (mode_.CursorColumn > 0) --mode_.CursorColumn;
      return;
    default:
      if (++mode_.CursorColumn < INT32(kColumns)) return;
      // The line is full: the cursor wraps, and the screen scrolls at the bottom.
      mode_.CursorColumn = 0;
      mode_.CursorRow = std::min<INT32>(mode_.CursorRow + 1, INT32(kRows) - 1);
  }
}

EFI_STATUS ConsoleModel::Refuse(const char *call, const char *why) {
  firmware_.NoteRefusal(std::string(call) + ": " + why);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS ConsoleModel::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
  constexpr const char *kCall = "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.OutputString";
  if (self != &out_) return Refuse(kCall, "This is not the console output");
  if (text == nullptr) return Refuse(kCall, "no string");
  ConsoleWrite write;
  if (!ReadName(text, kMaxStringChars, write.Text)) {
    firmware_.Owner().Fault("OutputString: the string has no terminating zero within " +
                            std::to_string(kMaxStringChars) + " characters");
    return Refuse(kCall, "no terminating zero");
  }
  write.Column = mode_.CursorColumn;
  write.Row = mode_.CursorRow;
  firmware_.Stamp(write);
  for (char16_t c : write.Text) Advance(c);
  if (terminal_ != nullptr) terminal_->Show(write.Text);
  log_.Writes.push_back(std::move(write));
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleModel::ResetOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
  return SetCursor(self, 0, 0);
}

EFI_STATUS ConsoleModel::SetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
  if (self != &out_)
    return Refuse("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL", "This is not the console output");
  if (column >= kColumns || row >= kRows) return EFI_UNSUPPORTED;
  mode_.CursorColumn = INT32(column);
  mode_.CursorRow = INT32(row);
  return EFI_SUCCESS;
}

bool ConsoleModel::KeyWaiting() const {
  return typed_.has_value() ||
         (next_ < script_.size() && script_[next_].AtNs <= firmware_.Owner().NowNs());
}

void ConsoleModel::WaitForNextKey() {
  if (KeyWaiting()) return;
  Machine &machine = firmware_.Owner();
  if (next_ < script_.size()) {
    // The processor spins until the key is typed.
    machine.Spend(script_[next_].AtNs - machine.NowNs());
    return;
  }
  if (terminal_ != nullptr) {
    ConsoleKey key;
    const auto start = std::chrono::steady_clock::now();
    if (terminal_->ReadKey(key.ScanCode, key.UnicodeChar)) {
      const auto waited = std::chrono::steady_clock::now() - start;
      machine.Spend(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
      key.AtNs = machine.NowNs();
      typed_ = key;
      return;
    }
  }
  machine.Spend(kHoldNs);
  firmware_.HoldBoot(terminal_ != nullptr
                         ? "the terminal closed while the console waited for a key"
                         : "held at the console, waiting for a key: the key script has run out");
}

void ConsoleModel::PollWaitForKey(EFI_EVENT event) {
  WaitForNextKey();
  firmware_.SignalEvent(event);
}

EFI_STATUS ConsoleModel::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
  constexpr const char *kCall = "EFI_SIMPLE_TEXT_INPUT_PROTOCOL.ReadKeyStroke";
  if (self != &in_) return Refuse(kCall, "This is not the console input");
  if (key == nullptr) return Refuse(kCall, "no key to fill");
  if (!KeyWaiting()) {
    // A reader that polls ReadKeyStroke alone waits the same way, one poll behind.
    WaitForNextKey();
    return EFI_NOT_READY;
  }
  ConsoleKeyRead read;
  read.FromTerminal = typed_.has_value();
  read.Key = typed_ ? *typed_ : script_[next_++];
  typed_.reset();
  firmware_.Stamp(read);
  key->ScanCode = read.Key.ScanCode;
  key->UnicodeChar = read.Key.UnicodeChar;
  log_.KeysRead.push_back(read);
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleModel::ResetInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self) {
  if (self != &in_)
    return Refuse("EFI_SIMPLE_TEXT_INPUT_PROTOCOL.Reset", "This is not the console input");
  // The keys typed so far are dropped; those still to come stay in the script.
  typed_.reset();
  while (next_ < script_.size() && script_[next_].AtNs <= firmware_.Owner().NowNs()) ++next_;
  return EFI_SUCCESS;
}

namespace {

using nlohmann::json;
using report::S;

// At most this many keys, typed within a day of virtual time.
constexpr size_t kMaxKeys = 4096;
constexpr uint64_t kMaxKeyMs = 86'400'000;

uint16_t ParseScan(const Field &f) {
  if (f.Raw().is_string()) {
    const std::string name = f.String();
    for (const ScanName &s : kScanNames)
      if (name == s.Scenario) return s.Code;
    if (name.empty() || name[0] < '0' || name[0] > '9')
      f.Fail(
          "expected a scan code (a number up to 0xFFFF) or a key name: up, down, right, left, "
          "home, end, insert, delete, page_up, page_down, f1 to f12, escape");
  }
  return uint16_t(f.Unsigned(0xFFFF));
}

char16_t ParseChar(const Field &f) {
  if (f.Raw().is_string()) {
    const std::u16string text = Utf8ToUtf16(f.String());
    if (text.size() != 1 || (text[0] >= 0xD800 && text[0] < 0xE000))
      f.Fail(
          "expected one character of the basic multilingual plane (\"y\", \"\\r\" for Enter) "
          "or its code as a number");
    return text[0];
  }
  return char16_t(f.Unsigned(0xFFFF));
}

void ParseConsole(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("console")) return;
  const Field f = root["firmware"]["console"];
  ConsoleSpec &spec = s.ModelSpec<ConsoleSpec>();
  spec = {};
  if (f.Off()) {
    spec.output = spec.input = false;
    return;
  }
  if (f.Raw().is_boolean()) return;
  f.OnlyKeys({"output", "input", "keys", "comment"});
  if (f.Has("output")) spec.output = f["output"].Bool();
  if (f.Has("input")) spec.input = f["input"].Bool();
  if (!f.Has("keys")) return;
  const Field keys = f["keys"];
  if (!keys.Raw().is_array()) keys.Fail("expected a list of keys");
  if (keys.Size() > kMaxKeys) keys.Fail("at most " + std::to_string(kMaxKeys) + " keys");
  uint64_t at = 0;
  for (size_t i = 0; i < keys.Size(); ++i) {
    const Field k = keys.At(i);
    k.OnlyKeys({"char", "scan", "at_ms", "comment"});
    ConsoleKey key;
    if (k.Has("char")) key.UnicodeChar = ParseChar(k["char"]);
    if (k.Has("scan")) key.ScanCode = ParseScan(k["scan"]);
    if (key.UnicodeChar == 0 && key.ScanCode == 0)
      k.Fail("needs \"char\" or \"scan\" (a key with neither is no key)");
    if (k.Has("at_ms")) {
      const uint64_t ms = k["at_ms"].Unsigned(kMaxKeyMs);
      if (ms * 1'000'000 < at)
        k["at_ms"].Fail("keys are typed in order: earlier than the key before it");
      at = ms * 1'000'000;
    }
    key.AtNs = at;
    spec.keys.push_back(key);
  }
}

const char *ResetTypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold:
      return "EfiResetCold";
    case EfiResetWarm:
      return "EfiResetWarm";
    case EfiResetShutdown:
      return "EfiResetShutdown";
    case EfiResetPlatformSpecific:
      return "EfiResetPlatformSpecific";
  }
  return "an unknown reset type";
}

json KeyJson(const ConsoleKey &key) {
  return {{"key", ConsoleKeyName(key)},
          {"unicode_char", report::Hex(key.UnicodeChar, report::kHexDigits16)},
          {"scan_code", report::Hex(key.ScanCode, report::kHexDigits16)},
          {"typed_ns", key.AtNs}};
}

void ConsoleJson(const BootResult &boot, json &report) {
  const ConsoleLog &log = boot.Log<ConsoleLog>();
  json writes = json::array(), read = json::array(), unread = json::array();
  std::u16string transcript;
  for (const ConsoleWrite &w : log.Writes) {
    writes.push_back({{"text", Utf16ToUtf8(w.Text)},
                      {"column", w.Column},
                      {"row", w.Row},
                      {"phase", w.Phase},
                      {"time_ns", w.TimeNs}});
    transcript += w.Text;
  }
  for (const ConsoleKeyRead &k : log.KeysRead) {
    json j = KeyJson(k.Key);
    j["read_ns"] = k.TimeNs;
    j["phase"] = k.Phase;
    j["from"] = k.FromTerminal ? "terminal" : "script";
    read.push_back(std::move(j));
  }
  for (const ConsoleKey &k : log.KeysUnread) unread.push_back(KeyJson(k));
  json j = {{"output", log.Output},
            {"input", log.Input},
            {"keys_from", log.Interactive ? "terminal" : "script"},
            {"columns", log.Columns},
            {"rows", log.Rows},
            {"writes", writes},
            {"transcript", Utf16ToUtf8(transcript)},
            {"keys_read", read},
            {"keys_unread", unread},
            {"held", log.Held}};
  // The key read before ResetSystem ended the boot: the machine powered off after it, or, for
  // any other reset type, was reset after it.
  if (boot.Reset && !log.KeysRead.empty() && boot.Reset->TimeNs >= log.KeysRead.back().TimeNs) {
    const std::string key = ConsoleKeyName(log.KeysRead.back().Key);
    if (boot.Reset->Type == EfiResetShutdown)
      j["powered_off_after"] = key;
    else
      j["reset_after"] = {{"key", key}, {"type", ResetTypeName(boot.Reset->Type)}};
  }
  report["console"] = j;
}

std::string KeyList(const json &keys) {
  std::string text;
  for (const json &k : keys) text += (text.empty() ? "" : ", ") + S(k["key"]);
  return text;
}

void ConsoleText(std::ostream &out, const json &j) {
  const json &c = j["console"];
  report::Title(out, "Console");
  if (!c["output"].get<bool>() && !c["input"].get<bool>()) {
    out << "  no console: ConIn and ConOut are null\n";
    return;
  }
  out << "  output: " << (c["output"].get<bool>() ? "80x25" : "none") << "; input: "
      << (c["input"].get<bool>() ? "keys from the " + S(c["keys_from"]) : std::string("none"))
      << "\n";
  if (c["writes"].empty()) out << "  nothing written\n";
  for (const json &w : c["writes"])
    out << "  " << report::Ms(w["time_ns"].get<uint64_t>()) << " " << S(w["phase"])
        << ": OutputString at column " << w["column"].get<int>() << ", row " << w["row"].get<int>()
        << ": \"" << S(w["text"]) << "\"\n";
  if (!c["writes"].empty()) out << "  as the user saw it: \"" << S(c["transcript"]) << "\"\n";
  for (const json &k : c["keys_read"])
    out << "  " << report::Ms(k["read_ns"].get<uint64_t>()) << " " << S(k["phase"])
        << ": ReadKeyStroke " << S(k["key"]) << " (scan code " << S(k["scan_code"])
        << ", character " << S(k["unicode_char"]) << "), typed at "
        << report::Ms(k["typed_ns"].get<uint64_t>()) << "\n";
  if (!c["keys_unread"].empty()) out << "  keys never read: " << KeyList(c["keys_unread"]) << "\n";
  if (c.contains("powered_off_after"))
    out << "  the machine powered off in " << S(j["reset"]["phase"]) << " after the key "
        << S(c["powered_off_after"]) << "\n";
  if (c.contains("reset_after"))
    out << "  the machine was reset (" << S(c["reset_after"]["type"]) << ", not powered off) in "
        << S(j["reset"]["phase"]) << " after the key " << S(c["reset_after"]["key"]) << "\n";
  if (c["held"].get<bool>())
    out << "  the boot is held at the prompt, waiting for a key (stopped after "
        << ConsoleModel::kHoldNs / 1'000'000'000 << " s of virtual time)\n";
}

// The verdict's line: what the console showed, the keys read, and how the wait ended.
std::string ConsoleSummary(const json &j) {
  const json &c = j["console"];
  if (!c["output"].get<bool>() && !c["input"].get<bool>()) return "console: none";
  if (c["writes"].empty() && c["keys_read"].empty()) return "console prompt: nothing shown";
  std::string line = "console prompt: " + std::to_string(c["writes"].size()) +
                     " string(s) shown, " + std::to_string(c["keys_read"].size()) + " key(s) read";
  if (!c["keys_read"].empty()) line += " (" + KeyList(c["keys_read"]) + ")";
  if (c["held"].get<bool>()) return line + "; the boot is HELD at the prompt, waiting for a key";
  if (c.contains("powered_off_after"))
    return line + "; the machine POWERED OFF in " + S(j["reset"]["phase"]) + " after " +
           S(c["powered_off_after"]);
  if (c.contains("reset_after"))
    return line + "; the machine was RESET (" + S(c["reset_after"]["type"]) +
           ", not powered off) in " + S(j["reset"]["phase"]) + " after " +
           S(c["reset_after"]["key"]);
  if (!c["keys_read"].empty())
    return line + "; the boot went on after " + S(c["keys_read"].back()["key"]);
  return line;
}

}  // namespace

const ModelUnit &ConsoleUnit() {
  static const ModelUnit unit{"console",
                              {{"firmware", "console"}},
                              ParseConsole,
                              MakeModelOnFirmware<ConsoleModel>,
                              {{"Console", ConsoleJson, ConsoleText, ConsoleSummary}}};
  return unit;
}

}  // namespace sim
