#include "sim/scenario/scenario_names.h"

#include "sim/firmware/guid_text.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

// Written out here as the platform documents them, not taken from the driver, so that a
// wrong GUID in the driver fails a test.
EFI_GUID G(const char *text) { return *GuidFromString(text); }

const NamedGuid kHobs[] = {
    {"settle_wait", G("3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA")},
    {"smbios_record", G("798E722E-15B2-4E13-8AE9-6BA30FF7F167")},
    {"fvi", G("947C974A-C5AA-48A2-A477-1A4C9F52E782")},
    {"setup_rewrite", G("74A81EAA-033C-4783-BE2B-848574A697B7")},
};
const NamedGuid kProtocols[] = {
    {"platform_ready", G("DBC9FD21-FAD8-45B0-9E78-27158867CC93")},
    {"pxe_base_code", G("03C4E603-AC28-11D3-9A2D-0090273FC14D")},
    {"gop_version", G("651B7EBD-CE13-41D0-82E5-A063ABBE9BB6")},
    {"pci_enumeration_complete", G("30CFE3E7-3DE1-4586-BE20-DEABA1B3B793")},
};
const NamedGuid kVariableGuids[] = {
    {"setup", G("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9")},
    {"sa_setup", G("72C5E28C-7783-43A1-8767-FAD73FCCAFA4")},
};

template <class Named>
std::string Known(std::span<const Named> names) {
  std::string known;
  for (const auto &n : names) known += std::string(known.empty() ? "" : ", ") + n.name;
  return known;
}

}  // namespace

std::span<const NamedGuid> NamedHobGuids() { return kHobs; }
std::span<const NamedGuid> NamedProtocolGuids() { return kProtocols; }
std::span<const NamedGuid> NamedVariableGuids() { return kVariableGuids; }

EFI_GUID GuidOrName(const Field &f, std::span<const NamedGuid> names, std::string *label) {
  const std::string s = f.String();
  for (const auto &n : names)
    if (s == n.name) {
      if (label) *label = n.name;
      return n.guid;
    }
  const std::optional<EFI_GUID> g = GuidFromString(s);
  if (!g) f.Fail("expected a GUID or one of: " + Known(names));
  if (label) *label = s;
  return *g;
}

uint64_t ParseBits(const Field &f, std::span<const NamedBits> names) {
  if (!f.Raw().is_array()) return f.Unsigned();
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

}  // namespace sim
