/*
 * Turns the text of a scenario field into firmware values: GUIDs, error statuses, attribute bits
 * and times. Each parser reads its Field and either returns a complete value or ends in the
 * field's Fail, which the code relies on not to return. The parsers share only constant tables, so
 * they can be called in any order.
 */
#include "sim/scenario/scenario_names.h"

#include <cstdio>

#include "sim/firmware/guid_text.h"
#include "sim/firmware/known_guids.h"
#include "sim/scenario/json_field.h"
#include "uefi/status_names.h"

namespace sim {

namespace {

// Short names older scenarios used for well-known GUIDs. They decide nothing: a scenario
// writes the GUID, and the loader only says which GUID a short name would have meant.
const std::pair<const char *, const char *> kShortNames[] = {
    {"settle_wait", "SettleWaitHob"},
    {"smbios_record", "SmbiosRecordHob"},
    {"fvi", "FVI HOB"},
    {"setup_rewrite", "SetupRewriteHob"},
    {"platform_ready", "PlatformReadyProtocol"},
    {"pxe_base_code", "EFI_PXE_BASE_CODE_PROTOCOL"},
    {"gop_version", "GopVersionProtocol"},
    {"pci_enumeration_complete", "EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL"},
    {"setup", "Setup variable GUID"},
    {"sa_setup", "SaSetup variable GUID"},
};

template <class Named>
std::string Known(std::span<const Named> names) {
  std::string known;
  for (const auto &n : names) known += std::string(known.empty() ? "" : ", ") + n.name;
  return known;
}

}  // namespace

EFI_STATUS ParseErrorStatus(const Field &f) {
  const std::string name = f.String();
  // The EFI_ERROR test also turns away names of success and warning codes, which would not make a
  // call fail.
  for (const EfiStatusName &s : kEfiStatusNames)
    if (name == s.Name && EFI_ERROR(s.Status)) return s.Status;
  f.Fail("expected the name of an error status, such as EFI_DEVICE_ERROR");
}

EFI_GUID ScenarioGuid(const Field &f) {
  const std::string s = f.String();
  if (const std::optional<EFI_GUID> g = GuidFromString(s)) return *g;
  // Reached only when the text is no GUID; a match here still fails, but the message gives the
  // GUID to write.
  for (const auto &[shortName, known] : kShortNames)
    if (s == shortName)
      f.Fail("expected a GUID; write the GUID of " + std::string(known) + ", " +
             GuidToString(KnownGuidOf(known)));
  f.Fail("expected a GUID like 3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA");
}

uint64_t ParseBits(const Field &f, std::span<const NamedBits> names, uint64_t max) {
  if (!f.Raw().is_array()) return f.Unsigned(max);
  // An empty array gives 0, and a name given twice changes nothing because bits are ORed.
  uint64_t bits = 0;
  for (size_t i = 0; i < f.Size(); ++i) {
    const std::string s = f.At(i).String();
    bool found = false;
    for (const auto &n : names)
      if (s == n.name) {
        bits |= n.bits;
        found = true;
      }
    if (!found) f.At(i).Fail("unknown name \"" + s + "\"; expected one of: " + Known(names));
  }
  return bits;
}

EFI_TIME ScenarioDateTime(const Field &f) {
  const std::string text = f.String();
  unsigned y, mo, d, h, mi, se;
  char extra = 0;
  // The trailing %c catches extra text: "2026-12-22T08:00:00Z" converts seven items, not six, and
  // is refused. Checking the month here keeps the kDays index below within 0 to 11.
  if (std::sscanf(text.c_str(), "%u-%u-%uT%u:%u:%u%c", &y, &mo, &d, &h, &mi, &se, &extra) != 6 ||
      y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59)
    f.Fail("expected YYYY-MM-DDTHH:MM:SS (years 1900 to 9999)");
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not, so 1900-02-29 fails with "the month has 28 days".
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  const unsigned days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > days)
    f.Fail("day " + std::to_string(d) + ": the month has " + std::to_string(days) + " days");
  return EFI_TIME{uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(se), 0,
                  0,           0x7FF,       0,          0};
}

}  // namespace sim
