/*
 * Turns the raw bytes of two ACPI tables into the few values a capture needs. Both parsers begin
 * with the same header check, so the offsets they read afterwards rest on a length known to match
 * the file. The MCFG parser then demands entries that fill the table exactly, while the FADT
 * parser takes tables of several lengths and reads the later fields only where the table reaches
 * them. No state is kept between calls; remarks go into the caller's findings.
 */
#include "sim/capture/acpi_capture.h"

#include "sim/capture/capture_source.h"
#include "sim/report/hex.h"

namespace sim::capture {

namespace {

constexpr size_t kHeaderSize = 36;

// The common header: signature, a length that is the file's size, the checksum.
void CheckHeader(const std::string &file, const std::string &bytes, const char *signature,
                 Findings &findings) {
  // Must come first: the signature and the length field are read at fixed offsets.
  if (bytes.size() < kHeaderSize)
    throw CaptureError(file, "holds " + std::to_string(bytes.size()) +
                                 " bytes, less than an ACPI table header (36)");
  if (bytes.compare(0, 4, signature) != 0)
    throw CaptureError(file, "its signature is not \"" + std::string(signature) + "\"");
  const uint64_t length = LittleEndian(bytes, 4, 4);
  if (length != bytes.size())
    throw CaptureError(file, "its length field says " + std::to_string(length) +
                                 " bytes; the table holds " + std::to_string(bytes.size()));
  // The sum wraps modulo 256, so bytes adding up to 0x300 pass.
  uint8_t sum = 0;
  for (char c : bytes) sum = uint8_t(sum + uint8_t(c));
  if (sum != 0)
    findings.Remark(file,
                    "its checksum does not add up to 0 (taken all the same, as Linux takes it)");
}

// A generic address structure at `at`: {space, address}, or nullopt when the address is 0.
struct Gas {
  uint8_t space = 0;
  uint64_t address = 0;
};
// A table too short for all 12 bytes also gives nullopt: the timer's structure at 208 needs 220
// bytes.
std::optional<Gas> ReadGas(const std::string &bytes, size_t at) {
  if (at + 12 > bytes.size()) return std::nullopt;
  Gas g{uint8_t(bytes[at]), LittleEndian(bytes, at + 4, 8)};
  if (g.address == 0) return std::nullopt;
  return g;
}

}  // namespace

std::vector<McfgEntry> ParseMcfg(const std::string &file, const std::string &bytes,
                                 Findings &findings) {
  CheckHeader(file, bytes, "MCFG", findings);
  constexpr size_t kEntries = kHeaderSize + 8, kEntrySize = 16;
  // The first test keeps the unsigned subtraction from wrapping. 60 bytes are one entry (44 + 16);
  // exactly 44 pass here and are refused below as empty.
  if (bytes.size() < kEntries || (bytes.size() - kEntries) % kEntrySize != 0)
    throw CaptureError(file, "its " + std::to_string(bytes.size()) +
                                 " bytes are not the header, 8 reserved bytes and 16-byte entries");
  std::vector<McfgEntry> entries;
  for (size_t at = kEntries; at < bytes.size(); at += kEntrySize) {
    McfgEntry e{LittleEndian(bytes, at, 8), uint16_t(LittleEndian(bytes, at + 8, 2)),
                uint8_t(bytes[at + 10]), uint8_t(bytes[at + 11])};
    if (e.endBus < e.startBus)
      throw CaptureError(file, "entry " + std::to_string(entries.size()) + ": buses " +
                                   std::to_string(e.startBus) + " to " + std::to_string(e.endBus) +
                                   " run backwards");
    entries.push_back(e);
  }
  if (entries.empty())
    throw CaptureError(file, "holds no entry: it names no PCI Express configuration window");
  return entries;
}

FadtPorts ParseFadt(const std::string &file, const std::string &bytes, Findings &findings) {
  CheckHeader(file, bytes, "FACP", findings);
  // PM1a_EVT_BLK at 56 and PM_TMR_BLK at 76 (32-bit ports), Flags at 112, X_PM1a_EVT_BLK at
  // 148 and X_PM_TMR_BLK at 208 (generic addresses, which win where they are given).
  if (bytes.size() < 80)
    throw CaptureError(file, "holds " + std::to_string(bytes.size()) +
                                 " bytes, too few for the PM timer block at offset 76");
  FadtPorts p;
  if (bytes.size() >= 116) p.hardwareReduced = (LittleEndian(bytes, 112, 4) & (1u << 20)) != 0;
  if (const uint64_t v = LittleEndian(bytes, 56, 4); v != 0) p.pm1aEvent = v;
  if (const uint64_t v = LittleEndian(bytes, 76, 4); v != 0) p.pmTimer = v;
  constexpr uint8_t kSystemIo = 1;
  if (const std::optional<Gas> g = ReadGas(bytes, 148)) {
    // An address in another space is ignored here and the 32-bit port stays, unlike the timer
    // below.
    if (g->space == kSystemIo) p.pm1aEvent = g->address;
  }
  if (const std::optional<Gas> g = ReadGas(bytes, 208)) {
    if (g->space == kSystemIo) {
      p.pmTimer = g->address;
    } else {
      // The 32-bit port is dropped too, so the caller sees no timer and finds the reason in
      // timerNotIo.
      p.pmTimer.reset();
      p.timerNotIo =
          "X_PM_TMR_BLK is in address space " + std::to_string(g->space) + ", not in I/O space (1)";
    }
  }
  // Comes last so that it overrides whichever field gave a timer.
  if (p.hardwareReduced) p.pmTimer.reset();
  return p;
}

}  // namespace sim::capture
