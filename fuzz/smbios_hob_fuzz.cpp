// Cache and processor HOBs of arbitrary content and length on a minimal board: the boot ends
// without a driver fault, every record the driver adds is one a table builder accepts (cache
// records of the version's length, 48-byte processor records whose string numbers name
// strings of their set and whose cache handles name cache records of their level), and the
// report and the dump are made from them.
//
// Input: the protocol's major and minor version, then HOBs, each a flags byte (bit 0:
// processor HOB, else cache HOB; bit 1: a raw HOB exactly as long as its payload, else one
// padded to 8 bytes), a length byte and that many payload bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "sim/report/boot_report.h"
#include "sim/report/smbios_dump.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"

namespace {

constexpr EFI_GUID kCacheHob = {
    0xD805B74E, 0x1460, 0x4755, {0xBB, 0x36, 0x1E, 0x8C, 0x8A, 0xD6, 0x78, 0xD7}};
constexpr EFI_GUID kProcessorHob = {
    0xE6D73D92, 0xFF56, 0x4146, {0xAF, 0xAC, 0x1C, 0x18, 0x81, 0x7D, 0x68, 0x71}};

[[noreturn]] void Fail(const char *what, unsigned handle) {
  std::fprintf(stderr, "record 0x%04X: %s\n", handle, what);
  std::abort();
}

unsigned StringCount(const sim::SmbiosRecord &r) {
  unsigned n = 0;
  while (!r.String(n + 1).empty()) ++n;
  return n;
}

void CheckRecords(const sim::SmbiosLog &log) {
  const bool extended = log.Major > 3 || (log.Major == 3 && log.Minor >= 1);
  std::map<uint16_t, const sim::SmbiosRecord *> byHandle;
  for (const auto &r : log.Records) byHandle[r.Handle] = &r;
  for (const auto &r : log.Records) {
    if (r.Type() == 7 && r.Length() != (extended ? 27 : 19))
      Fail("a cache record of the wrong length", r.Handle);
    if (r.Type() != 4) continue;
    if (r.Length() != 48) Fail("a processor record not of 48 bytes", r.Handle);
    const unsigned strings = StringCount(r);
    for (size_t at : {4, 7, 16, 32, 33, 34})
      if (r.Bytes[at] > strings) Fail("a string number past the string set", r.Handle);
    for (unsigned level = 0; level < 3; ++level) {
      const uint16_t handle = uint16_t(r.Bytes[26 + 2 * level] | r.Bytes[27 + 2 * level] << 8);
      if (handle == 0) continue;
      auto it = byHandle.find(handle);
      if (it == byHandle.end() || it->second->Type() != 7 || (it->second->Bytes[5] & 7) != level)
        Fail("a cache handle that names no cache record of its level", r.Handle);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  sim::ScenarioBuilder b;
  b.SmbiosVersion(data[0], data[1]);
  for (size_t at = 2; at + 2 <= size;) {
    const uint8_t flags = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const std::vector<uint8_t> payload(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    const EFI_GUID &name = flags & 1 ? kProcessorHob : kCacheHob;
    if (flags & 2) {
      std::vector<uint8_t> body(sizeof(EFI_GUID));
      std::memcpy(body.data(), &name, sizeof(EFI_GUID));
      body.insert(body.end(), payload.begin(), payload.end());
      b.RawHob(4, uint16_t(8 + body.size()), body);
    } else {
      b.GuidHob(name, payload);
    }
  }
  const sim::BootResult boot = sim::RunBoot(b.Build());
  if (!boot.Faults.empty()) {
    std::fprintf(stderr, "driver fault: %s\n", boot.Faults.front().c_str());
    std::abort();
  }
  const auto &log = boot.Log<sim::SmbiosLog>();
  CheckRecords(log);
  sim::report::BootReportText(boot, 1);
  sim::report::SmbiosDump(log);
  return 0;
}
