// The firmware-version inputs on arbitrary bytes: FVI hand-off blocks and the graphics
// driver's version text. Input: a block count (low 2 bits of byte 0), then each block as a
// length byte and that many payload bytes, then the version text as UCS-2 (little-endian).
// Every boot must pass with the entry's status EFI_SUCCESS; each record from a block must be
// well formed and no more than the blocks; the GOP entry must read as the text says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/firmware/guid_text.h"
#include "sim/protocols/gop_version.h"
#include "sim/protocols/platform_ready.h"
#include "sim/protocols/smbios.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "fvi fuzz: %s\n", what);
  std::abort();
}

// The documented reading of a version text: digits into four fields as hexadecimal nibbles,
// a dot to the next field, everything else skipped; minor, revision and build from the first
// three. Written here apart from the driver.
struct Expected {
  uint8_t minor = 0, revision = 0;
  uint16_t build = 0;
};
Expected ReadText(const std::u16string &text) {
  uint32_t f[5] = {};
  size_t i = 0;
  for (char16_t c : text) {
    if (c == 0) break;
    if (c == u'.')
      i = i < 4 ? i + 1 : 4;
    else if (c >= u'0' && c <= u'9')
      f[i] = f[i] * 16 + uint32_t(c - u'0');
  }
  return {uint8_t(f[0]), uint8_t(f[1]), uint16_t(f[2])};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const EFI_GUID fviHob = *sim::GuidFromString("947C974A-C5AA-48A2-A477-1A4C9F52E782");
  sim::ScenarioBuilder b;
  b.Section<sim::PlatformReadySpec>().when = sim::BootPoint::BeforeEndOfDxe;
  size_t at = 1;
  const unsigned blocks = data[0] & 3;
  for (unsigned k = 0; k < blocks && at < size; ++k) {
    // The length byte is read and stepped over before the bytes left are counted.
    const size_t declared = data[at++];
    const size_t length = std::min(declared, size - at);
    b.GuidHob(fviHob, std::vector<uint8_t>(data + at, data + at + length));
    at += length;
  }
  std::u16string text;
  for (; at + 1 < size && text.size() < sim::GopVersionModel::kMaxTextLength; at += 2)
    text.push_back(char16_t(data[at] | (data[at + 1] << 8)));
  b.Section<sim::GopVersionSpec>() = {sim::BootPoint::AfterEntry, text, EFI_SUCCESS, std::nullopt};

  const sim::BootResult r = sim::RunBoot(b.Build());
  if (!r.Passed()) Fail(r.Faults.front().c_str());
  if (r.EntryStatus != EFI_SUCCESS) Fail("the entry failed");
  size_t fromBlocks = 0;
  const sim::SmbiosRecord *platform = nullptr;
  for (const auto &rec : r.Log<sim::SmbiosLog>().Records) {
    if (rec.Type() != 221) continue;
    const size_t count = rec.Bytes[4];
    if (rec.Length() != 5 + 7 * count) Fail("a record's length does not match its count");
    if (count > 35) Fail("a count above 35 was published");
    if (rec.Bytes[rec.Bytes.size() - 1] != 0 || rec.Bytes[rec.Bytes.size() - 2] != 0)
      Fail("a record's string set does not end in two zero bytes");
    // The platform record is added last, so it holds the highest handle.
    if (platform != nullptr) ++fromBlocks;
    platform = &rec;
  }
  if (platform == nullptr || platform->Length() != 89) Fail("no platform record");
  if (fromBlocks > blocks) Fail("more records than blocks");
  const Expected e = ReadText(text);
  const uint8_t *gop = &platform->Bytes[5 + 7 * 8];
  if (gop[2] != 0 || gop[3] != e.minor || gop[4] != e.revision ||
      (gop[5] | (gop[6] << 8)) != e.build)
    Fail("the GOP entry does not read as the text says");
  return 0;
}
