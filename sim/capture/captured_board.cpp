/*
 * Carries the captured section of a scenario through a simulated boot and sets what the board's
 * firmware left beside what the simulated driver did. ParseCapturedBoard fills the spec while the
 * scenario is read, and the model copies it into the boot's log, since the report step is given
 * the boot result and not the scenario. CapturedBoardJson compares the spec with the MTRR and
 * SMBIOS logs and writes one captured_board object. The text and summary functions read that
 * object alone, so its keys are a contract between them, and its compared flags tell which keys
 * exist.
 */
#include "sim/capture/captured_board.h"

#include <algorithm>
#include <map>
#include <set>

#include "sim/machine/devices/mtrr_processors.h"
#include "sim/mtrr/oracle.h"
#include "sim/mtrr/views.h"
#include "sim/protocols/smbios.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/report/smbios_decode.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"

namespace sim {

namespace {

using nlohmann::json;
using report::Hex;
using report::S;

// End of the addresses that the fixed-range MTRRs describe. Below it the firmware's types count as
// known only if those registers were captured.
constexpr uint64_t kOneMiB = 0x100000;
// Beyond this many spans a map is too fragmented to compare span by span.
constexpr size_t kMaxMapRanges = 4096;
// The differences listed; the rest are counted.
constexpr size_t kMaxListed = 64;

class CapturedBoardModel : public Model {
 public:
  // The log holds the spec by value, so the report does not depend on the scenario still being
  // there.
  void Capture(BootContext &ctx) override {
    ctx.result.Logs.Put(CapturedBoardLog{ctx.scenario.ModelSpec<CapturedBoardSpec>()});
  }
};

// Keeps the raw register values. A pair whose valid bit is clear stays in the list, and PairsInUse
// leaves it out of the count later.
std::vector<MtrrPair> Pairs(const Field &list) {
  std::vector<MtrrPair> pairs;
  if (list.Size() > 32) list.Fail("at most 32 pairs");
  for (size_t i = 0; i < list.Size(); ++i) {
    const Field p = list.At(i);
    p.OnlyKeys({"base", "mask"});
    pairs.push_back({p["base"].Unsigned(), p["mask"].Unsigned()});
  }
  return pairs;
}

// Values left out keep the spec's defaults, so the optional ones stay empty and CompareMtrrs can
// tell unknown from zero. A section switched off means processors without MTRRs; a section left
// out altogether ends as registers that were not read.
void ParseMtrrs(const Field &m, CapturedBoardSpec::Mtrrs &out) {
  if (m.Off()) {
    out.processorsHaveThem = false;
    return;
  }
  m.OnlyKeys({"source", "present", "physical_address_bits", "variable_count", "def_type", "fixed",
              "variable"});
  if (m.Has("present")) out.processorsHaveThem = m["present"].Bool();
  if (m.Has("source")) out.source = m["source"].String();
  if (m.Has("physical_address_bits")) {
    // CompareMtrrs shifts 1 by this count, so it must stay well below 64. The parse call carries
    // the upper limit of 52, the next line the lower one of 32; a width left out stays 36.
    out.addressBits = unsigned(m["physical_address_bits"].Unsigned(52));
    if (out.addressBits < 32) m["physical_address_bits"].Fail("must be 32 to 52");
  }
  if (m.Has("variable_count")) out.variableCount = unsigned(m["variable_count"].Unsigned(32));
  if (m.Has("def_type")) out.defType = m["def_type"].Unsigned();
  if (m.Has("fixed")) {
    // The order matters: the values go into the register image by position. Without this list the
    // optional stays empty and the first MiB is reported as not known.
    const Field fx = m["fixed"];
    if (fx.Size() != 11) fx.Fail("expected 11 values (the fixed-range registers in MSR order)");
    std::array<uint64_t, 11> fixed{};
    for (size_t i = 0; i < 11; ++i) fixed[i] = fx.At(i).Unsigned();
    out.fixed = fixed;
  }
  // The variable pairs alone decide whether the registers count as read. A section with def_type
  // or fixed but no variable list is still not compared.
  out.read = m.Has("variable");
  if (out.read) out.variable = Pairs(m["variable"]);
}

void ParseCapturedBoard(const Field &root, Scenario &s) {
  if (!root.Has("captured")) return;
  const Field c = root["captured"];
  c.OnlyKeys({"assumed", "mtrr", "smbios"});
  CapturedBoardSpec &spec = s.ModelSpec<CapturedBoardSpec>();
  // Starts from the defaults, so nothing of an earlier spec survives; present then marks that the
  // report section is wanted.
  spec = {};
  spec.present = true;
  if (c.Has("assumed")) {
    const Field list = c["assumed"];
    for (size_t i = 0; i < list.Size(); ++i) {
      const Field a = list.At(i);
      a.OnlyKeys({"field", "value", "file", "why"});
      spec.assumed.push_back({a["field"].String(), a.Has("value") ? a["value"].String() : "",
                              a.Has("file") ? a["file"].String() : "", a["why"].String()});
    }
  }
  // An mtrr section that is off must still reach ParseMtrrs, which turns it into processors
  // without MTRRs. For smbios below, off and left out both leave smbiosRead false.
  if (c.Contains("mtrr")) ParseMtrrs(c["mtrr"], spec.mtrr);
  if (c.Has("smbios") && !c["smbios"].Off()) {
    const Field sm = c["smbios"];
    sm.OnlyKeys({"version", "records"});
    spec.smbiosRead = true;
    if (sm.Has("version")) spec.smbiosVersion = sm["version"].String();
    if (sm.Has("records")) {
      const Field list = sm["records"];
      for (size_t i = 0; i < list.Size(); ++i) {
        const Field r = list.At(i);
        r.OnlyKeys({"handle", "record"});
        CapturedBoardSpec::Record record;
        record.handle = uint16_t(r["handle"].Unsigned(0xFEFF));
        record.bytes = r["record"].Bytes(4 + 255 + 0x10000);
        // Byte 1 is the record's Length. The size test comes first so that byte 1 exists when it
        // is read. SameCache later steps over the 4 header bytes and over Length bytes, which this
        // keeps inside the record.
        if (record.bytes.size() < 4 || record.bytes[1] < 4 || record.bytes[1] > record.bytes.size())
          r["record"].Fail("not an SMBIOS record: a Length of at least 4 inside it");
        spec.records.push_back(std::move(record));
      }
    }
  }
}

// --- MTRRs ---------------------------------------------------------------------------

uint8_t TypeAt(const std::vector<mtrr::Range> &map, uint64_t address) {
  // Finds the first range that starts above the address; the one before it is the only candidate,
  // so the map must be sorted by Base without overlaps. With ranges [0, 0x1000) and [0x3000,
  // 0x4000), address 0x2000 steps back to the first, lies 0x2000 past its base, and is undefined.
  auto it = std::upper_bound(map.begin(), map.end(), address,
                             [](uint64_t a, const mtrr::Range &r) { return a < r.Base; });
  if (it == map.begin()) return mtrr::kUndefined;
  --it;
  // Compares the distance from the base, not the address with Base + Length, so a range ending at
  // the top of 64 bits cannot wrap.
  return address - it->Base < it->Length ? it->Type : mtrr::kUndefined;
}

unsigned PairsInUse(const std::vector<MtrrPair> &pairs) {
  return unsigned(std::count_if(pairs.begin(), pairs.end(), [](const MtrrPair &p) {
    return (p.Mask & kMtrrPhysMaskValid) != 0;
  }));
}

std::string DefaultText(uint64_t defType) {
  // With the enable bit clear the type bits have no effect, so they are not named: 0xC06 gives the
  // name of type 6, while 0x006 gives the disabled text.
  if ((defType & kMtrrDefTypeE) == 0) return "none (MTRRs disabled: UC everywhere)";
  return mtrr::TypeName(uint8_t(defType & kMtrrDefTypeTypeMask));
}

json Span(uint64_t base, uint64_t end) {
  return {{"base", Hex(base, report::kHexAddress)}, {"end", Hex(end, report::kHexAddress)}};
}

// Returns an object that holds source and compared in either case. If compared is false only why
// is added, so a reader must test the flag before using the other keys.
json CompareMtrrs(const CapturedBoardSpec::Mtrrs &fw, const MtrrLog &log) {
  json j = {{"source", fw.source}};
  const auto notCompared = [&](const std::string &why) {
    j["compared"] = false;
    j["why"] = why;
    return j;
  };
  if (!fw.processorsHaveThem) return notCompared("the processors have no MTRRs");
  if (!fw.read) return notCompared("the firmware's MTRRs were not read");
  // This test also guards the front() call below, which needs at least one captured processor.
  // Only that first processor is compared.
  if (log.AfterReadyToBoot.empty()) return notCompared("the boot ended before Ready to Boot");
  const MtrrRegisterImage &after = log.AfterReadyToBoot.front();
  if (!after.HasCap) return notCompared("the simulated processors have no MTRRs");

  // The firmware's registers; what is not known is filled in and then marked unknown: the
  // spans the default type decides (they differ between a UC and a WB default) and, without
  // the fixed registers, the first MiB.
  mtrr::RegisterImage image;
  image.AddressWidth = fw.addressBits;
  // An unknown default type is taken as enabled with type 0, UC. It is a filler: spans that depend
  // on it are found through the second map below and are not compared.
  image.DefType = fw.defType.value_or(kMtrrDefTypeE);
  if (fw.fixed) {
    image.Fixed = *fw.fixed;
  } else {
    // Turns the fixed ranges off in the image, so the map does not rest on values nobody read.
    image.DefType &= ~kMtrrDefTypeFe;
  }
  for (const MtrrPair &p : fw.variable) image.Variable.push_back({p.Base, p.Mask});
  std::vector<mtrr::Range> firmware, firmwareWb, driver;
  try {
    firmware = mtrr::EffectiveMap(image, kMaxMapRanges);
    // Builds the map again with a WB default. Where both maps agree, a variable pair or fixed
    // register decided the type; where they differ, the default did. With one WB pair over the
    // first 2 GiB, 1 GiB is WB in both and known, while 3 GiB is UC in one and WB in the other and
    // so unknown.
    if (!fw.defType) {
      mtrr::RegisterImage wb = image;
      // Setting the bits is enough, because the filler default has type bits of 0.
      wb.DefType |= mtrr::kWb;
      firmwareWb = mtrr::EffectiveMap(wb, kMaxMapRanges);
    }
    driver = mtrr::EffectiveMap(mtrr::FromCapture(after), kMaxMapRanges);
  } catch (const std::length_error &) {
    return notCompared("a memory map of more than " + std::to_string(kMaxMapRanges) + " spans");
  }
  // Cuts the address space wherever one of the maps may change type, so between two neighbouring
  // edges each map has one type and a test at the lower edge covers the span. 0 starts the walk,
  // and 1 MiB is added because knowledge of the firmware's types can change there.
  std::set<uint64_t> edges = {0, kOneMiB};
  for (const auto *map : {&firmware, &firmwareWb, &driver})
    for (const mtrr::Range &r : *map) edges.insert({r.Base, r.Base + r.Length});
  // Addresses beyond the narrower of the two widths exist on one side only. With 36 and 39 bits
  // the walk stops at 64 GiB.
  const uint64_t top = std::min(1ull << fw.addressBits, 1ull << after.AddressBits);
  json differences = json::array(), unknown = json::array();
  size_t unlisted = 0;
  // The span being gathered. Neighbouring spans with the same outcome are joined here, and close()
  // writes the result out, so the list shows one entry per stretch and not one per edge.
  struct Open {
    uint64_t base = 0, end = 0;
    uint8_t fw = 0, drv = 0;
    bool known = true, open = false;
  } run;
  const auto close = [&]() {
    if (!run.open) return;
    // Unknown spans are listed without a limit; the limit applies to differences. With 70
    // differences, 64 are listed and 6 are counted in unlisted.
    if (!run.known) {
      unknown.push_back(Span(run.base, run.end));
    } else if (differences.size() < kMaxListed) {
      json d = Span(run.base, run.end);
      d["firmware"] = mtrr::TypeName(run.fw);
      d["driver"] = mtrr::TypeName(run.drv);
      differences.push_back(d);
    } else {
      ++unlisted;
    }
    run.open = false;
  };
  for (auto it = edges.begin(); it != edges.end() && *it < top; ++it) {
    const uint64_t a = *it;
    // The last edge has no successor, so its span runs up to top; a successor beyond top is cut
    // back to it.
    const uint64_t b = std::next(it) == edges.end() ? top : std::min(*std::next(it), top);
    const uint8_t f = TypeAt(firmware, a), d = TypeAt(driver, a);
    // firmwareWb is empty when the default type was captured, so defType has to be tested before
    // the map is looked up.
    const bool known = (fw.fixed || a >= kOneMiB) && (fw.defType || TypeAt(firmwareWb, a) == f);
    // Agreement counts only when the firmware's type is known. An unknown span is kept even if the
    // filled-in type happens to equal the driver's.
    if (known && f == d) {
      close();
      continue;
    }
    // Known spans join when both types match: WB against UC over [2 GiB, 3 GiB) and again over [3
    // GiB, 4 GiB) becomes one entry of 2 GiB. Unknown spans join whatever their types, since those
    // are partly filler.
    if (run.open && run.end == a && run.known == known &&
        (!known || (run.fw == f && run.drv == d))) {
      run.end = b;
      continue;
    }
    close();
    run = {a, b, f, d, known, true};
  }
  // A run that reaches top has no later span to close it and would be lost without this call.
  close();
  j["compared"] = true;
  // What was not captured is stated as such: text for the default type, null for the count, which
  // MtrrText tests before printing.
  j["firmware"] = {{"default_type", fw.defType ? DefaultText(*fw.defType) : "not known"},
                   {"pairs_in_use", PairsInUse(fw.variable)},
                   {"variable_count", fw.variableCount ? json(*fw.variableCount) : json(nullptr)}};
  j["driver"] = {{"default_type", DefaultText(after.DefType)},
                 {"pairs_in_use", PairsInUse(after.Variable)},
                 {"variable_count", after.VariableCount()}};
  j["differences"] = differences;
  if (unlisted != 0) j["differences_not_listed"] = unlisted;
  j["not_known"] = unknown;
  return j;
}

// --- SMBIOS ---------------------------------------------------------------------------

// The decoded fields of a record by name, its Length first; handle fields are left out,
// since the driver's records have handles of their own.
std::vector<std::pair<std::string, std::string>> Fields(const SmbiosRecord &r,
                                                        const report::SmbiosTableView &view) {
  // Length stands outside the decoder, so a type without a decoder is still compared by its
  // length.
  std::vector<std::pair<std::string, std::string>> out = {{"Length", std::to_string(r.Length())}};
  const report::SmbiosDecoder *decoder = report::FindSmbiosDecoder(r.Type());
  if (decoder == nullptr) return out;
  report::SmbiosFields fields;
  decoder->Decode(r, view, fields);
  for (const report::SmbiosField &f : fields) {
    if (f.Name.size() >= 6 && f.Name.compare(f.Name.size() - 6, 6, "Handle") == 0) continue;
    std::string value = f.Value;
    // Joins a list into one string so that it compares like a plain value: items A and B after an
    // empty value give "A, B".
    if (f.IsList)
      for (const std::string &item : f.Items) value += (value.empty() ? "" : ", ") + item;
    out.push_back({f.Name, value});
  }
  return out;
}

// Walks the firmware's fields in their order, then adds those only the driver has. Lengths of 19
// and 27 give one entry for Length with "19" and "27". An empty list means that no compared field
// differs.
json FieldDifferences(const SmbiosRecord &firmware, const report::SmbiosTableView &firmwareView,
                      const SmbiosRecord &driver, const report::SmbiosTableView &driverView) {
  const auto a = Fields(firmware, firmwareView), b = Fields(driver, driverView);
  std::map<std::string, std::string> byName(b.begin(), b.end());
  json list = json::array();
  for (const auto &[name, value] : a) {
    auto it = byName.find(name);
    const std::string other = it == byName.end() ? "(none)" : it->second;
    if (other != value) list.push_back({{"field", name}, {"firmware", value}, {"driver", other}});
    // Names met on the firmware's side are removed, so what remains for the second loop is what
    // the driver alone has.
    if (it != byName.end()) byName.erase(it);
  }
  for (const auto &[name, value] : b)
    if (byName.count(name) != 0)
      list.push_back({{"field", name}, {"firmware", "(none)"}, {"driver", value}});
  return list;
}

// The formatted area past the header and the string set: what a rebuilt cache record copies.
bool SameCache(const SmbiosRecord &firmware, const SmbiosRecord &driver) {
  // Compares up to the shorter Length and no further than byte 18, so a longer driver record can
  // still match. Lengths of 19 and 27 give n = 19 and compare bytes 4 to 18. The string sets must
  // agree in size as well as content.
  const size_t n = std::min<size_t>(19, std::min(firmware.Length(), driver.Length()));
  return std::equal(firmware.Bytes.begin() + 4, firmware.Bytes.begin() + long(n),
                    driver.Bytes.begin() + 4) &&
         std::equal(firmware.Bytes.begin() + firmware.Length(), firmware.Bytes.end(),
                    driver.Bytes.begin() + driver.Length(), driver.Bytes.end());
}

json CompareSmbios(const CapturedBoardSpec &spec, const SmbiosLog &log) {
  json j;
  if (!spec.smbiosRead) {
    j["compared"] = false;
    j["why"] = "the board's SMBIOS table was not read";
    return j;
  }
  j["compared"] = true;
  j["version"] = spec.smbiosVersion;
  // The captured bytes are wrapped as SmbiosRecord so that both sides go through the same decoder.
  // The vector is complete before the view and the loops below use it.
  std::vector<SmbiosRecord> firmware;
  for (const auto &r : spec.records) {
    SmbiosRecord rec;
    rec.Handle = r.handle;
    rec.Bytes = r.bytes;
    rec.ByFirmware = true;
    firmware.push_back(std::move(rec));
  }
  std::map<unsigned, size_t> added, inTable;
  std::vector<const SmbiosRecord *> driver;
  for (const SmbiosRecord &r : log.Records) {
    if (r.ByFirmware) {
      ++inTable[r.Type()];
    } else {
      ++added[r.Type()];
      // Keeps pointers into the log's own records, so the log must stay unchanged until the
      // comparison is done.
      driver.push_back(&r);
    }
  }
  for (const SmbiosRecord &r : firmware) ++inTable[r.Type()];
  json list = json::array();
  // The map lists types in ascending order. Looking up a type the firmware has no record of yields
  // a count of 0.
  for (const auto &[type, count] : added)
    list.push_back({{"type", type}, {"by_driver", count}, {"in_firmware_table", inTable[type]}});
  j["added"] = list;
  const report::SmbiosTableView firmwareView{firmware, log.Major, log.Minor},
      driverView{log.Records, log.Major, log.Minor};
  // Driver cache records already taken. Two cores may have identical cache records; without this
  // both firmware records would match the same driver record.
  std::set<const SmbiosRecord *> used;
  json rebuilt = json::array(), missing = json::array();
  size_t processor = 0;
  std::vector<const SmbiosRecord *> processors;
  for (const SmbiosRecord *d : driver)
    if (d->Type() == 4) processors.push_back(d);
  for (const SmbiosRecord &f : firmware) {
    const SmbiosRecord *match = nullptr;
    // Processor records are paired by position, not content, so their changes show up as field
    // differences. With two firmware records and one from the driver, the second is listed as not
    // rebuilt.
    if (f.Type() == 4) {
      // Processor records are rebuilt in the firmware table's order.
      if (processor < processors.size()) match = processors[processor++];
    } else {
      // Cache records are paired by content, and the first free match in log order wins.
      for (const SmbiosRecord *d : driver)
        if (d->Type() == 7 && used.count(d) == 0 && SameCache(f, *d)) {
          match = d;
          break;
        }
    }
    if (match == nullptr) {
      missing.push_back({{"type", f.Type()}, {"firmware_handle", Hex(f.Handle, 4)}});
      continue;
    }
    used.insert(match);
    rebuilt.push_back({{"type", f.Type()},
                       {"handle", Hex(match->Handle, 4)},
                       {"firmware_handle", Hex(f.Handle, 4)},
                       {"differences", FieldDifferences(f, firmwareView, *match, driverView)}});
  }
  j["rebuilt"] = rebuilt;
  j["not_rebuilt"] = missing;
  return j;
}

// Leaves the report untouched when the scenario has no captured section; the text and summary
// functions test for the missing key.
void CapturedBoardJson(const BootResult &boot, json &report) {
  const CapturedBoardSpec &spec = boot.Log<CapturedBoardLog>().Spec;
  if (!spec.present) return;
  json assumed = json::array();
  for (const auto &a : spec.assumed)
    assumed.push_back({{"field", a.field}, {"value", a.value}, {"file", a.file}, {"why", a.why}});
  report["captured_board"] = {{"assumed", assumed},
                              {"mtrrs", CompareMtrrs(spec.mtrr, boot.Log<MtrrLog>())},
                              {"smbios", CompareSmbios(spec, boot.Log<SmbiosLog>())}};
}

std::string SpanText(const json &s) {
  return "[" + S(s["base"]) + ", " + S(s["end"]) + ")";
}

void MtrrText(std::ostream &out, const json &m) {
  // This has to come first: the firmware and driver keys are absent when nothing was compared, and
  // a const json must not be indexed by a missing key.
  if (!m["compared"].get<bool>()) {
    out << "  MTRRs: not compared: " << S(m["why"]) << "\n";
    return;
  }
  const json &f = m["firmware"], &d = m["driver"];
  out << "  MTRRs of processor 0: the firmware left (" << S(m["source"]) << ") default type "
      << S(f["default_type"]) << ", " << f["pairs_in_use"].get<unsigned>() << " pair(s) in use";
  if (!f["variable_count"].is_null()) out << " of " << f["variable_count"].get<unsigned>();
  out << "; after Ready to Boot the driver leaves default type " << S(d["default_type"]) << ", "
      << d["pairs_in_use"].get<unsigned>() << " pair(s) in use of "
      << d["variable_count"].get<unsigned>() << "\n";
  // Speaks for the compared spans only; spans of unknown type may still follow below.
  if (m["differences"].empty()) out << "    no span differs in type\n";
  for (const json &s : m["differences"])
    out << "    " << SpanText(s) << ": the firmware's " << S(s["firmware"]) << ", the driver's "
        << S(s["driver"]) << "\n";
  if (m.contains("differences_not_listed"))
    out << "    and " << m["differences_not_listed"].get<size_t>() << " more span(s)\n";
  for (const json &s : m["not_known"])
    out << "    " << SpanText(s) << ": the firmware's type is not known (not compared)\n";
}

void SmbiosText(std::ostream &out, const json &sm) {
  if (!sm["compared"].get<bool>()) {
    out << "  SMBIOS: not compared: " << S(sm["why"]) << "\n";
    return;
  }
  out << "  SMBIOS " << S(sm["version"]) << ": the driver added";
  if (sm["added"].empty()) out << " no record";
  bool first = true;
  for (const json &a : sm["added"]) {
    out << (first ? " " : ", ") << a["by_driver"].get<size_t>() << " of type "
        << a["type"].get<unsigned>() << " (the firmware's table has "
        << a["in_firmware_table"].get<size_t>() << ")";
    first = false;
  }
  out << "\n";
  for (const json &r : sm["rebuilt"]) {
    out << "    type " << r["type"].get<unsigned>() << " " << S(r["handle"])
        << ", rebuilt from the firmware's " << S(r["firmware_handle"]) << ": ";
    // Handle fields were left out of the comparison, so records printed with different handles can
    // still have the same fields.
    if (r["differences"].empty()) out << "the same fields";
    bool firstField = true;
    for (const json &d : r["differences"]) {
      out << (firstField ? "" : "; ") << S(d["field"]) << " \"" << S(d["firmware"]) << "\" -> \""
          << S(d["driver"]) << "\"";
      firstField = false;
    }
    out << "\n";
  }
  for (const json &r : sm["not_rebuilt"])
    out << "    type " << r["type"].get<unsigned>() << " " << S(r["firmware_handle"])
        << " of the firmware: the driver built no record for it\n";
}

void CapturedBoardText(std::ostream &out, const json &j) {
  if (!j.contains("captured_board")) return;
  const json &c = j["captured_board"];
  report::Title(out, "Captured board");
  out << "  a scenario made by platinit-sim capture; " << c["assumed"].size()
      << " value(s) were not read from the board:\n";
  for (const json &a : c["assumed"])
    out << "    " << S(a["field"]) << ": " << S(a["value"]) << ": " << S(a["why"])
        << (S(a["file"]).empty() ? "" : " (" + S(a["file"]) + ")") << "\n";
  MtrrText(out, c["mtrrs"]);
  SmbiosText(out, c["smbios"]);
}

std::string CapturedBoardSummary(const json &j) {
  if (!j.contains("captured_board")) return "";
  const json &c = j["captured_board"];
  const json &m = c["mtrrs"], &sm = c["smbios"];
  std::string line = "captured board: MTRRs ";
  if (m["compared"].get<bool>()) {
    // Adds the differences beyond the listing limit, so the summary gives the full number: 64
    // listed and 6 unlisted make 70.
    const size_t spans = m["differences"].size() + m.value("differences_not_listed", size_t(0));
    line += "after Ready to Boot take " +
            std::to_string(m["driver"]["pairs_in_use"].get<unsigned>()) +
            " pair(s) where the firmware's take " +
            std::to_string(m["firmware"]["pairs_in_use"].get<unsigned>()) + ", " +
            std::to_string(spans) + " span(s) differ in type";
  } else {
    line += "not compared";
  }
  line += "; SMBIOS ";
  if (sm["compared"].get<bool>()) {
    size_t added = 0;
    for (const json &a : sm["added"]) added += a["by_driver"].get<size_t>();
    line += std::to_string(added) + " record(s) added by the driver, " +
            std::to_string(sm["rebuilt"].size()) + " of them rebuilt from the firmware's";
  } else {
    line += "not compared";
  }
  return line + "; " + std::to_string(c["assumed"].size()) + " value(s) assumed";
}

}  // namespace

const ModelUnit &CapturedBoardUnit() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The reporting entry puts the JSON function beside the two that read its output.
  static const ModelUnit unit{
      "captured_board",
      {{"", "captured"}},
      ParseCapturedBoard,
      MakeModel<CapturedBoardModel>,
      {{"captured board", CapturedBoardJson, CapturedBoardText, CapturedBoardSummary}}};
  return unit;
}

}  // namespace sim
