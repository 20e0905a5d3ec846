/*
 * Simulates a PMC mailbox and reports how the driver's capture through it went. A command write
 * logs the command and sets a deadline on the virtual clock; nothing runs in the background, so
 * the busy bit clears and the reply appears only when a status read finds the deadline passed. The
 * model then gathers the command log, the ACPI NVS page and the address in the shared data area
 * into one observation. The JSON is built from that observation, and the text and summary are
 * built from the JSON, so a key changed in one must change in the others.
 */
#include "sim/machine/devices/pmc_mailbox.h"

#include <cstring>
#include <memory>

#include "sim/protocols/shared_data_area.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"
#include "sim/scenario/numbers.h"

namespace sim {

PmcMailbox::PmcMailbox(Machine &machine, uint64_t base, Behaviour behaviour)
    : machine_(machine), base_(base), behaviour_(std::move(behaviour)) {}

// Completes a due command as a side effect of being polled, then returns busy in bit 0 and error
// in bit 1. With NeverReady the first test never passes, so the busy bit stays set once a command
// has been written.
uint32_t PmcMailbox::Status() {
  if (pending_ && !behaviour_.NeverReady && machine_.NowNs() >= busy_until_) {
    pending_ = false;
    // A failed command leaves the read buffer as the last successful one filled it.
    if (!error_) {
      const uint32_t offset = write_[0];
      auto it = behaviour_.Answers.find(offset);
      // An unlisted offset 0x1034 answers 0x50001034; words 1 to 3 of the reply are zero.
      read_ = {it != behaviour_.Answers.end() ? it->second : (0x50000000u | offset), 0, 0, 0};
    }
  }
  return (pending_ ? 1u : 0u) | (error_ ? 2u : 0u);
}

// Load and Store rely on these checks: with aligned 32-bit accesses to known offsets, their
// divisions by 4 stay within the four words of each buffer.
std::string PmcMailbox::AccessError(uint64_t address, int width, bool) const {
  if (width != 4) return "the PMC mailbox takes 32-bit accesses only";
  const uint64_t off = address - base_;
  if (off % 4 != 0) return MisalignedAccess(address, width);
  if (off == 0x00 || off == 0x04 || (off >= 0x80 && off < 0xA0)) return {};
  return "the PMC mailbox has no register at offset " + report::Hex(off, 0);
}

uint64_t PmcMailbox::Load(uint64_t address, int) {
  const uint64_t off = address - base_;
  if (off == 0x04) return Status();
  if (off >= 0x80 && off < 0x90) return write_[(off - 0x80) / 4];
  // Offset 0x94 gives (0x94 - 0x90) / 4 = 1, the second reply word.
  if (off >= 0x90 && off < 0xA0) return read_[(off - 0x90) / 4];
  // What remains is the command register, which reads as 0.
  return 0;
}

void PmcMailbox::Store(uint64_t address, int, uint64_t value) {
  const uint64_t off = address - base_;
  if (off >= 0x80 && off < 0x90) {
    write_[(off - 0x80) / 4] = uint32_t(value);
    return;
  }
  // Writes to the status register and the read buffer are accepted but change nothing.
  if (off != 0x00) return;
  // The size is taken before the push below, so it is this command's zero-based index:
  // ErrorAtCommand 0 fails the first command, and a negative value fails none.
  const bool failing =
      behaviour_.ErrorAtCommand >= 0 && int64_t(commands_.size()) == behaviour_.ErrorAtCommand;
  // The request words are copied here, so later writes to the buffer do not alter the log.
  commands_.push_back({uint32_t(value), write_, failing, machine_.NowNs()});
  // Each command sets the error state afresh, so a command that succeeds clears the error of the
  // one before.
  error_ = failing;
  pending_ = true;
  busy_until_ = machine_.NowNs() + behaviour_.LatencyNs;
  // The error bit comes with the busy bit still set, as a controller that gave up does.
  if (failing) busy_until_ = machine_.NowNs();
}

namespace {

using nlohmann::json;

constexpr uint64_t kMailboxSize = 0x1000;
// The capture: 48 registers, eight groups of six consecutive 32-bit registers 0x30 apart
// from offset 0x1000; the page's address goes to bytes 2588..2591 of the shared data area.
constexpr size_t kCaptureValues = 48;
// The four bytes from here end at 2592, the smallest data area that Capture will read the address
// from.
constexpr size_t kPublishedAddressOffset = 2588;
// Maps a capture index to its register offset: k = 7 is group 1, place 1, so 0x1000 + 0x30 + 4 =
// 0x1034, and the last, k = 47, is 0x1000 + 0x150 + 0x14 = 0x1164.
uint32_t CaptureOffset(size_t k) {
  return uint32_t(0x1000 + 0x30 * (k / 6) + 4 * (k % 6));
}

class PmcModel : public Model {
 public:
  void Attach(BootContext &ctx) override {
    const PmcSpec &s = ctx.scenario.ModelSpec<PmcSpec>();
    // The mailbox pointer then stays null, which Capture records as a board without one.
    if (!s.present) return;  // nothing decodes the mailbox's block
    PmcMailbox::Behaviour b;
    b.LatencyNs = s.latencyNs;
    b.NeverReady = s.neverReady;
    // The scenario counts capture values and the mailbox counts commands, so the two indices agree
    // as long as the driver sends one command per value, in order.
    b.ErrorAtCommand = s.errorAtValue ? int64_t(*s.errorAtValue) : -1;
    b.Answers = s.answers;
    mailbox_ = std::make_shared<PmcMailbox>(ctx.machine, s.base, b);
    ctx.machine.AttachMmio(s.base, kMailboxSize, mailbox_);
  }
  void Capture(BootContext &ctx) override {
    PmcCaptureObservation o;
    o.Mailbox = mailbox_ != nullptr;
    if (mailbox_ != nullptr) {
      o.MailboxCommands = mailbox_->Commands().size();
      for (const auto &c : mailbox_->Commands()) {
        o.FailedCommands += c.Failed ? 1 : 0;
        o.CommandTimesNs.push_back(c.TimeNs);
      }
    }
    // If several ACPI NVS pages are held, the last in the list supplies both the address and the
    // values.
    for (const PageBlock &p : ctx.firmware.HeldPages()) {
      if (p.Type != EfiACPIMemoryNVS) continue;
      o.PageAddress = p.Address;
      // The page address is used directly as a host pointer, so the page must still be mapped and
      // hold at least 48 * 4 = 192 bytes.
      const auto *values = reinterpret_cast<const uint32_t *>(p.Address);
      o.Values.assign(values, values + kCaptureValues);
    }
    const SharedDataAreaModel *area = ctx.Find<SharedDataAreaModel>();
    o.SharedDataArea = area != nullptr && area->Installed();
    if (o.SharedDataArea && area->Size() >= kPublishedAddressOffset + 4) {
      std::memcpy(&o.PublishedAddress, area->Bytes() + kPublishedAddressOffset, 4);
      // The published field has 32 bits, so it is compared with the low half of the page address;
      // zero counts as not published.
      o.Published = o.PageAddress && o.PublishedAddress != 0 &&
                    o.PublishedAddress == uint32_t(*o.PageAddress);
    }
    ctx.result.Logs.Put(o);
  }

 private:
  std::shared_ptr<PmcMailbox> mailbox_;
};

// Keys that are absent leave the defaults of PmcSpec in place.
void ParsePmcMailbox(const Field &root, Scenario &s) {
  if (!root.Has("machine") || !root["machine"].Has("pmc")) return;
  Field p = root["machine"]["pmc"];
  PmcSpec &spec = s.ModelSpec<PmcSpec>();
  if (p.Off()) {
    spec.present = false;
    return;
  }
  p.OnlyKeys({"base", "latency_us", "never_ready", "error_at_value", "answers"});
  if (p.Has("base")) spec.base = p["base"].Unsigned(0xFFFFFFFFF000ull);
  // The limit of 10,000,000 us becomes 10,000,000,000 ns, which needs the 64-bit field.
  if (p.Has("latency_us")) spec.latencyNs = p["latency_us"].Unsigned(10'000'000) * 1000;
  if (p.Has("never_ready")) spec.neverReady = p["never_ready"].Bool();
  // The limit is the last capture index, kCaptureValues - 1.
  if (p.Has("error_at_value")) spec.errorAtValue = uint32_t(p["error_at_value"].Unsigned(47));
  if (p.Has("answers")) {
    Field a = p["answers"];
    if (!a.Raw().is_object()) a.Fail("expected an object of \"offset\": value");
    for (auto it = a.Raw().begin(); it != a.Raw().end(); ++it) {
      uint64_t offset = 0;
      // JSON object keys are strings, so each offset is parsed from text, and a bad one is
      // reported with its full path.
      if (ParseUnsigned(it.key(), offset) != NumberError::None || offset > 0xFFFF)
        throw ScenarioError(a.Path() + "." + it.key(), "key must be a 16-bit offset");
      spec.answers[uint32_t(offset)] =
          uint32_t(Field(it.value(), a.Path() + "." + it.key()).Unsigned(0xFFFFFFFF));
    }
  }
}

void PmcMailboxJson(const BootResult &boot, json &report) {
  using report::Hex;
  const auto &p = boot.Log<PmcCaptureObservation>();
  json j = {{"mailbox", p.Mailbox},
            {"shared_data_area", p.SharedDataArea},
            {"mailbox_commands", p.MailboxCommands},
            {"failed_commands", p.FailedCommands},
            {"published", p.Published},
            {"published_address", Hex(p.PublishedAddress, report::kHexAddress)}};
  // The key is left out when no page was found; the text and the summary test for its presence.
  if (p.PageAddress) j["page"] = Hex(*p.PageAddress, report::kHexAddress);
  json values = json::array();
  for (size_t k = 0; k < p.Values.size(); ++k)
    values.push_back({{"k", k},
                      {"offset", Hex(CaptureOffset(k), report::kHexDigits16)},
                      {"value", Hex(p.Values[k], report::kHexDigits32)}});
  j["values"] = values;
  report["pmc_capture"] = j;
}

void PmcMailboxText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "PMC capture");
  const json &p = j["pmc_capture"];
  if (!p["mailbox"].get<bool>()) out << "  the board has no PMC mailbox\n";
  if (!p["shared_data_area"].get<bool>()) {
    out << "  no SharedDataAreaProtocol: no capture\n";
    return;
  }
  if (!p.contains("page")) {
    out << "  no ACPI NVS page was allocated: no capture\n";
    return;
  }
  out << "  ACPI NVS page at " << S(p["page"]) << "; " << p["mailbox_commands"].get<size_t>()
      << " mailbox commands, " << p["failed_commands"].get<size_t>() << " failed\n";
  const auto &values = p["values"];
  // Rows of six match the groups of CaptureOffset, so the first offset labels a run of consecutive
  // registers.
  for (size_t row = 0; row < values.size(); row += 6) {
    out << "  " << S(values[row]["offset"]) << ":";
    for (size_t k = row; k < row + 6 && k < values.size(); ++k) out << " " << S(values[k]["value"]);
    out << "\n";
  }
  out << "  address at byte offset " << kPublishedAddressOffset
      << " of the shared data area: " << S(p["published_address"])
      << (p["published"].get<bool>() ? " (published)" : " (not published)") << "\n";
}

std::string PmcMailboxSummary(const json &j) {
  const json &p = j["pmc_capture"];
  std::string line = "PMC capture: " + std::to_string(p["mailbox_commands"].get<uint64_t>()) +
                     " mailbox commands, " + std::to_string(p["failed_commands"].get<uint64_t>()) +
                     " failed; ";
  if (!p.contains("page")) return line + "no ACPI NVS page";
  return line + "page " + report::S(p["page"]) +
         (p["published"].get<bool>() ? " published" : " NOT published");
}

// A capture that ended without its address published: the page stays allocated (ACPI NVS,
// for the life of the system) while nothing tells the platform where it is.
void WarnPmcMailbox(const BootResult &boot, std::vector<std::string> &warnings) {
  const auto &p = boot.Log<PmcCaptureObservation>();
  // Without a page nothing stays allocated, so there is nothing to warn about.
  if (!p.PageAddress || p.Published) return;
  std::string why = p.FailedCommands != 0
                        ? "a mailbox command failed (" + std::to_string(p.FailedCommands) + " of " +
                              std::to_string(p.MailboxCommands) + ")"
                        : "the capture ended";
  warnings.push_back(why + ": nothing was published at byte offset " +
                     std::to_string(kPublishedAddressOffset) +
                     " of the shared data area, yet the ACPI NVS page at " +
                     report::Hex(*p.PageAddress, report::kHexAddress) + " stays allocated");
}

}  // namespace

const ModelUnit &PmcMailboxUnit() {
  static const ModelUnit unit{
      "pmc_mailbox",
      {{"machine", "pmc"}},
      ParsePmcMailbox,
      MakeModel<PmcModel>,
      {{"PMC capture", PmcMailboxJson, PmcMailboxText, PmcMailboxSummary, WarnPmcMailbox}}};
  return unit;
}

}  // namespace sim
