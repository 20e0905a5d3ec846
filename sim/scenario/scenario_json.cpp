// JSON scenario loader. Every value is checked; an error names the field by its JSON path.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "sim/report/hex.h"
#include "sim/scenario/input_files.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_names.h"
#include "sim/scenario/strict_json.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

namespace sim {

using nlohmann::json;

// Matches the text against BootPointName for each point. The list of names grows along the way and
// is used only when none matches, so the error can show every accepted spelling.
BootPoint ParseBootPoint(const Field &f) {
  const std::string s = f.String();
  const BootPoint all[] = {BootPoint::BeforeEntry,
                           BootPoint::AfterEntry,
                           BootPoint::BeforePciEnumerationComplete,
                           BootPoint::BeforeEndOfDxe,
                           BootPoint::BeforeReadyToBoot,
                           BootPoint::BeforeExitBootServices};
  std::string known;
  for (BootPoint p : all) {
    if (s == BootPointName(p)) return p;
    known += std::string(known.empty() ? "" : ", ") + BootPointName(p);
  }
  f.Fail("expected one of: " + known);
}

namespace {

// Packs the major part into the upper 16 bits and the minor, in hundredths, into the lower 16. A
// single digit after the dot counts as tens: "2.7" has two characters from the dot on and gives
// minor 70, while "2.07" has three and gives 7.
uint32_t ParseRevision(const Field &f) {
  if (f.Raw().is_string()) {
    const std::string s = f.String();
    unsigned major = 0, minor = 0;
    char extra = 0;
    // The %c catches leftover text: "2.70x" converts three items instead of two. Strings that fail
    // this test go on to Unsigned below, which is how an already packed "0x20046" is read.
    if (std::sscanf(s.c_str(), "%u.%u%c", &major, &minor, &extra) == 2 && major < 0x10000 &&
        minor < 100)
      return (major << 16) | (minor < 10 && s.size() - s.find('.') == 2 ? minor * 10 : minor);
  }
  return uint32_t(f.Unsigned(0xFFFFFFFF));
}

// Adds the keys that registered units own under `parent` to a section's own, so OnlyKeys accepts
// model sections without this loader naming them.
std::vector<std::string> Keys(std::vector<std::string> own, const char *parent) {
  for (std::string &k : ModelScenarioKeys(parent)) own.push_back(std::move(k));
  return own;
}

// The firmware's own fields; the rest of "firmware" belongs to the protocol models.
void ParseFirmware(const Field &f, Scenario &s) {
  f.OnlyKeys(Keys({"system_table_revision", "dxe_services", "clock"}, "firmware"));
  if (f.Has("system_table_revision"))
    s.systemTableRevision = ParseRevision(f["system_table_revision"]);
  if (f.Has("dxe_services")) s.dxeServices = f["dxe_services"].Bool();
  if (f.Has("clock")) s.clock = ScenarioDateTime(f["clock"]);
}

// The most bytes the HOB list may take, from the PHIT to the end-of-list HOB: far more than
// an earlier boot phase hands over, and a bound on what a scenario makes the simulator hold.
constexpr size_t kMaxHobListBytes = 1 << 20;
// The PHIT and the end-of-list HOB, which every list has.
constexpr size_t kHobListFrame =
    sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);

size_t RoundUp8(size_t n) {
  return (n + 7) & ~size_t(7);
}

void ParseHobs(const Field &f, Scenario &s) {
  size_t listBytes = kHobListFrame;
  for (size_t i = 0; i < f.Size(); ++i) {
    Field h = f.At(i);
    HobSpec hob;
    size_t bytes = 0;  // what the HOB takes of the list
    if (h.Has("raw_type")) {
      h.OnlyKeys({"raw_type", "length", "data", "comment"});
      hob.kind = HobSpec::Kind::Raw;
      hob.type = uint16_t(h["raw_type"].Unsigned(0xFFFF));
      if (h.Has("length")) hob.length = uint16_t(h["length"].Unsigned(0xFFFF));
      if (h.Has("data")) hob.data = h["data"].Bytes(0xFFF0);
      bytes = sizeof(EFI_HOB_GENERIC_HEADER) + hob.data.size();
      if (!hob.length) bytes = RoundUp8(bytes);
    } else {
      h.OnlyKeys({"guid", "payload", "comment"});
      hob.kind = HobSpec::Kind::Guid;
      hob.name = ScenarioGuid(h["guid"]);
      if (h.Has("payload")) hob.data = h["payload"].Bytes(0xFFE0);
      bytes = RoundUp8(sizeof(EFI_HOB_GUID_TYPE) + hob.data.size());
    }
    listBytes += bytes;
    if (listBytes > kMaxHobListBytes)
      h.Fail("the HOB list would take " + std::to_string(listBytes) + " bytes with this HOB; it " +
             "holds at most " + std::to_string(kMaxHobListBytes) +
             " (the PHIT and the end-of-list HOB included)");
    s.hobs.push_back(std::move(hob));
  }
}

// A protocol interface is a table of members and data; 4 KiB is more than any the driver
// waits for, and keeps thousands of scheduled protocols within memory.
constexpr size_t kMaxInterfaceBytes = 4096;

void ParseProtocols(const Field &f, Scenario &s) {
  for (size_t i = 0; i < f.Size(); ++i) {
    Field p = f.At(i);
    p.OnlyKeys({"protocol", "when", "interface", "comment"});
    ProtocolInstallSpec spec;
    spec.guid = ScenarioGuid(p["protocol"]);
    spec.label = p["protocol"].String();
    spec.when = ParseBootPoint(p["when"]);
    if (p.Has("interface")) spec.interfaceBytes = p["interface"].Bytes(kMaxInterfaceBytes);
    s.protocols.push_back(std::move(spec));
  }
}

// The machine's own fields; the rest of "machine" belongs to the device models.
void ParseMachine(const Field &f, Scenario &s) {
  f.OnlyKeys(Keys({"processors", "interrupts_enabled_at_entry"}, "machine"));
  if (f.Has("processors")) {
    s.processors = unsigned(f["processors"].Unsigned(64));
    // The limit passed to Unsigned bounds only the top, so zero needs its own check.
    if (s.processors == 0) f["processors"].Fail("must be at least 1");
  }
  if (f.Has("interrupts_enabled_at_entry"))
    s.interruptsEnabledAtEntry = f["interrupts_enabled_at_entry"].Bool();
}

// The N-th allocation counts from 1; 0 would name none, so it is refused rather than read as
// "no failure".
uint64_t AllocationNumber(const Field &f) {
  const uint64_t n = f.Unsigned();
  if (n == 0)
    f.Fail("allocations are counted from 1 (the first is 1); leave the field out for no failure");
  return n;
}

void ParseFaultInjection(const Field &f, Scenario &s) {
  f.OnlyKeys({"fail_allocation", "fail_allocations_after", "fail_page_allocation",
              "fail_page_allocations_after"});
  if (f.Has("fail_allocation")) s.failAllocation = AllocationNumber(f["fail_allocation"]);
  // Zero is meaningful here, unlike in "fail_allocation": it fails every pool allocation from the
  // first on.
  if (f.Has("fail_allocations_after"))
    s.failAllocationsAfter = f["fail_allocations_after"].Unsigned();
  if (f.Has("fail_page_allocation"))
    s.failPageAllocation = AllocationNumber(f["fail_page_allocation"]);
  if (f.Has("fail_page_allocations_after"))
    s.failPageAllocationsAfter = f["fail_page_allocations_after"].Unsigned();
}

std::string ParseBoard(const Field &f) {
  const std::string board = f.String();
  std::string known;
  for (const char *name : kScenarioBoards) {
    if (board == name) return board;
    known += std::string(known.empty() ? "" : ", ") + name;
  }
  f.Fail("expected one of: " + known);
}

// Deeper than any field of the format (the model sections nest a few levels), shallow enough
// that a file of brackets cannot exhaust the parser's stack.
constexpr int kMaxScenarioDepth = 32;

// `over` laid on `under`: objects merge key by key, anything else in `over` (an array, a
// number, a string, true, false or null) replaces what `under` has there.
void MergeOver(json &under, const json &over) {
  if (!under.is_object() || !over.is_object()) {
    under = over;
    return;
  }
  for (auto it = over.begin(); it != over.end(); ++it) MergeOver(under[it.key()], it.value());
}

// "base": "reference" makes the file the reference board with the file's fields laid over it,
// so that a scenario holds only what it changes. The merge is of parsed values, before any
// field is read, so every field is checked as if the file had written it.
json WithBase(json doc) {
  if (!doc.is_object() || !doc.contains("base")) return doc;
  const Field base(doc["base"], "base");
  if (base.String() != "reference")
    base.Fail("expected \"reference\": the embedded reference board is the one base");
  doc.erase("base");
  json board = ParseStrictJson(ReferenceScenarioJson(), kMaxScenarioDepth);
  MergeOver(board, doc);
  return board;
}

}  // namespace

Scenario LoadScenarioJson(const std::string &text) {
  json doc;
  try {
    doc = ParseStrictJson(text, kMaxScenarioDepth);
  } catch (const JsonTextError &e) {  // syntax, keys given twice, numbers out of range
    throw ScenarioError("", e.what());
  }
  doc = WithBase(std::move(doc));
  Field root(doc, "");
  if (!doc.is_object()) throw ScenarioError("", "expected a JSON object at the top level");
  root.OnlyKeys(Keys({"name", "description", "board", "firmware", "machine", "hobs", "protocols",
                      "fault_injection"},
                     ""));
  Scenario s;
  if (root.Has("name")) s.name = root["name"].String();
  if (root.Has("description")) s.description = root["description"].String();
  if (root.Has("board")) s.board = ParseBoard(root["board"]);
  if (root.Has("firmware")) ParseFirmware(root["firmware"], s);
  if (root.Has("machine")) ParseMachine(root["machine"], s);
  if (root.Has("hobs")) ParseHobs(root["hobs"], s);
  if (root.Has("protocols")) ParseProtocols(root["protocols"], s);
  for (const ModelUnit *unit : ModelUnits())
    if (unit->Parse) unit->Parse(root, s);
  if (root.Has("fault_injection")) ParseFaultInjection(root["fault_injection"], s);
  return s;
}

Scenario LoadScenarioFile(const std::string &path) {
  std::string text, why;
  if (!ReadInputFile(path, kInputFileLimit, text, why)) throw ScenarioError("", why);
  return LoadScenarioJson(text);
}

Scenario ReferenceScenario() {
  return LoadScenarioJson(ReferenceScenarioJson());
}

// These names are also the input format, since ParseBootPoint compares against them. A new point
// needs a case here and an entry in the array there.
const char *BootPointName(BootPoint point) {
  switch (point) {
    case BootPoint::BeforeEntry:
      return "before_entry";
    case BootPoint::AfterEntry:
      return "after_entry";
    case BootPoint::BeforePciEnumerationComplete:
      return "before_pci_enumeration_complete";
    case BootPoint::BeforeEndOfDxe:
      return "before_end_of_dxe";
    case BootPoint::BeforeReadyToBoot:
      return "before_ready_to_boot";
    case BootPoint::BeforeExitBootServices:
      return "before_exit_boot_services";
  }
  return "?";
}

}  // namespace sim
