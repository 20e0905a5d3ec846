// Capture directories with missing, truncated or hostile files: each gives a message naming
// the file and saying what is wrong, and no scenario. Every case starts from a good board's
// files and spoils one of them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "tests/capture/capture_fixture.h"

namespace {

using capture_test::CaptureOf;
using capture_test::CopiedCapture;

// These paths are spelled as the running system names them. CopiedCapture drops the leading slash
// and joins the rest to its directory, so a path given to it must start with one. The same string
// is also what a case expects back from CaptureError::File().
constexpr const char *kDmi = "/sys/firmware/dmi/tables/DMI";
constexpr const char *kEntry = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char *kMcfg = "/sys/firmware/acpi/tables/MCFG";
constexpr const char *kFacp = "/sys/firmware/acpi/tables/FACP";
// The stored file ends in .txt, while the case that removes one processor's MSR file expects the
// message to name /dev/cpu/2/msr without it.
constexpr const char *kMsr0 = "/dev/cpu/0/msr.txt";

// An ACPI table's checksum made right again after a change.
void FixChecksum(std::string &table) {
  // Byte 9 is the checksum field of the ACPI header. It is zeroed so that the old value does not
  // count in the sum, then set so that all bytes add up to 0 modulo 256: if the others sum to
  // 0xF0, it becomes 0x10. The sum runs over the whole string, so cut the table and set its length
  // field before calling this.
  table[9] = 0;
  uint8_t sum = 0;
  for (char c : table) sum = uint8_t(sum + uint8_t(c));
  table[9] = char(uint8_t(-sum));
}

// Changes the first occurrence only. If `from` is absent, the expectation records a failure
// without stopping, and the text comes back unchanged, so a board whose registers were edited
// shows up here by the text that was not found.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One way to spoil a board. Spoil gets a const CopiedCapture because its Write and Remove change
// files on disk, not the object; the generic lambdas below convert to this one function type.
struct Case {
  const char *What;
  const char *Board;
  std::function<void(const CopiedCapture &)> Spoil;
  // Compared for equality with the error's file. It need not be the file that was spoiled: raising
  // the end of memmap/2 is reported against memmap/3, the range it then runs into.
  const char *File;  // the file the message names
  const char *Why;   // a part of the message
};

// Each entry is independent, since the test makes a new copy of the board for it. A new case
// should leave the rest of the board valid, so that the expected message is the one that comes up.
const Case kCases[] = {
    // /proc/cpuinfo
    {"no cpuinfo", "big-memory", [](auto &c) { c.Remove("/proc/cpuinfo"); }, "/proc/cpuinfo",
     "missing"},
    {"a processor number past the kernel's", "big-memory",
     [](auto &c) { c.Write("/proc/cpuinfo", "processor\t: 99999\nvendor_id\t: X\n"); },
     "/proc/cpuinfo", "expected a number below 8192"},
    {"processors out of order", "big-memory",
     [](auto &c) { c.Write("/proc/cpuinfo", "processor\t: 1\n\nprocessor\t: 0\n"); },
     "/proc/cpuinfo", "ascending order"},
    {"the same processor twice", "big-memory",
     [](auto &c) { c.Write("/proc/cpuinfo", "processor\t: 0\n\nprocessor\t: 0\n"); },
     "/proc/cpuinfo", "each once"},
    {"an absurd address width", "big-memory",
     [](auto &c) {
       // 4096 is far above the 52 physical bits the message allows; the virtual width beside it is
       // an ordinary one.
       c.Write("/proc/cpuinfo",
               "processor\t: 0\naddress sizes\t: 4096 bits physical, 48 bits virtual\n");
     },
     "/proc/cpuinfo", "expected 32 to 52 bits physical"},
    {"processors of two address widths", "big-memory",
     [](auto &c) {
       // Each width is within 32 to 52, so only the disagreement is left to report. The message
       // quotes 46, the width of the second processor.
       c.Write("/proc/cpuinfo",
               "processor\t: 0\naddress sizes\t: 39 bits physical\n\n"
               "processor\t: 1\naddress sizes\t: 46 bits physical\n");
     },
     "/proc/cpuinfo", "46 physical address bits"},
    {"no processor", "big-memory", [](auto &c) { c.Write("/proc/cpuinfo", "flags : fpu\n"); },
     "/proc/cpuinfo", "lists no processor"},
    // /sys/firmware/memmap
    {"no memory map", "big-memory", [](auto &c) { c.Remove("/sys/firmware/memmap"); },
     "/sys/firmware/memmap", "missing"},
    {"overlapping ranges", "big-memory",
     [](auto &c) { c.Write("/sys/firmware/memmap/2/end", "0xc7ffffff\n"); },
     "/sys/firmware/memmap/3", "overlaps memmap/2: System RAM [0x100000, 0xC8000000)"},
    {"an end below the start", "big-memory",
     [](auto &c) { c.Write("/sys/firmware/memmap/2/end", "0xfff\n"); },
     "/sys/firmware/memmap/2/end", "below the start"},
    {"a range without its type", "big-memory",
     [](auto &c) { c.Remove("/sys/firmware/memmap/3/type"); }, "/sys/firmware/memmap/3/type",
     "missing"},
    {"a start that is no number", "big-memory",
     [](auto &c) { c.Write("/sys/firmware/memmap/1/start", "0xzz\n"); },
     "/sys/firmware/memmap/1/start", "expected a hexadecimal address"},
    {"a range beyond the memory space", "big-memory",
     [](auto &c) { c.Write("/sys/firmware/memmap/6/end", "0xffffffffffffffff\n"); },
     "/sys/firmware/memmap/6/end", "beyond 256 TiB"},
    // The SMBIOS table: lengths that lie.
    {"a record Length past the table", "big-memory",
     [](auto &c) {
       // The explicit count of 4 is needed because the pattern holds a zero byte, at which a plain
       // C string would end after two bytes. What is kept of the record is its 4-byte header and
       // one byte more, against a Length of 11.
       const std::string t = c.Read(kDmi);
       // The boot information record (type 32, Length 11, handle 0x2000) cut after 5 bytes.
       c.Write(kDmi, t.substr(0, t.find(std::string("\x20\x0B\x00\x20", 4)) + 5));
     },
     kDmi, "its Length 11 runs past the table's end"},
    {"a record Length below 4", "big-memory",
     [](auto &c) {
       // Byte 1 of the table is the Length of its first record. A record header alone takes 4
       // bytes (type, Length and a 2-byte handle), so 2 cannot even cover the header.
       std::string t = c.Read(kDmi);
       t[1] = 2;
       c.Write(kDmi, t);
     },
     kDmi, "its Length 2 is below 4"},
    {"a string set that never ends", "big-memory",
     [](auto &c) {
       // The table now ends in "Board", with neither the zero byte that closes a string nor the
       // second one that closes the set.
       std::string t = c.Read(kDmi);
       c.Write(kDmi, t.substr(0, t.find("Board Firmware Vendor") + 5));
     },
     kDmi, "its string set does not end"},
    {"a handle given twice", "big-memory",
     [](auto &c) {
       // The date is taken as the last string of the BIOS record: the search finds the zero byte
       // ending it, and adding 2 steps over that and the zero byte ending the set. Another string
       // after the date would make `second` point into text. Handles are little-endian at offset
       // 2, so clearing the low byte is enough to turn 1 into 0.
       std::string t = c.Read(kDmi);
       const size_t second = t.find('\0', t.find("03/14/2026")) + 2;  // the system record
       t[second + 2] = 0;  // its handle 0x0001 becomes the BIOS record's 0x0000
       c.Write(kDmi, t);
     },
     kDmi, "handle 0x0000 is given twice"},
    {"a table shorter than its 2.x entry point says", "smbios2",
     [](auto &c) {
       // This needs the smbios2 board because a 2.x entry point states the table's exact length,
       // while a 3.x one states only a maximum.
       std::string t = c.Read(kDmi);
       c.Write(kDmi, t.substr(0, t.size() - 10));
     },
     kDmi, "the entry point says"},
    {"a table longer than the 3.x maximum", "big-memory",
     [](auto &c) { c.Write(kDmi, c.Read(kDmi) + std::string(16, '\0')); }, kDmi,
     "more than the entry point's maximum"},
    {"an entry point whose checksum does not add up", "big-memory",
     [](auto &c) {
       // Byte 7 of a 3.x entry point is the major version. Raising it by one leaves the anchor and
       // the length intact, but puts the byte sum off by one.
       std::string e = c.Read(kEntry);
       e[7] = char(e[7] + 1);
       c.Write(kEntry, e);
     },
     kEntry, "checksum"},
    {"an entry point of no kind", "big-memory",
     [](auto &c) { c.Write(kEntry, std::string(24, 'x')); }, kEntry, "no SMBIOS entry point"},
    {"a table without its entry point", "big-memory", [](auto &c) { c.Remove(kEntry); }, kEntry,
     "missing, while the table"},
    // ACPI tables.
    {"an MCFG of no entry", "big-memory",
     [](auto &c) {
       // 44 bytes are the 36-byte ACPI header and 8 reserved bytes, after which the entries start.
       // Byte 4 is the low byte of the 32-bit length; the higher ones are already zero in a table
       // of 60 bytes.
       std::string t = c.Read(kMcfg).substr(0, 44);
       t[4] = 44;
       FixChecksum(t);
       c.Write(kMcfg, t);
     },
     kMcfg, "holds no entry"},
    {"an MCFG whose length field lies", "big-memory",
     [](auto &c) {
       // The length goes from 60 to 76, one more 16-byte entry than there is. The checksum is not
       // made right again, so the case also requires that the length is reported ahead of it.
       std::string t = c.Read(kMcfg);
       t[4] = char(t[4] + 16);
       c.Write(kMcfg, t);
     },
     kMcfg, "its length field says 76 bytes; the table holds 60"},
    {"an MCFG entry cut short", "big-memory",
     [](auto &c) {
       // 52 is 44 bytes before the entries plus 8, half of one entry. Length and checksum agree
       // with the cut, which leaves the entry size as the thing to report.
       std::string t = c.Read(kMcfg).substr(0, 52);
       t[4] = 52;
       FixChecksum(t);
       c.Write(kMcfg, t);
     },
     kMcfg, "16-byte entries"},
    {"MCFG buses running backwards", "big-memory",
     [](auto &c) {
       // The entry starts at byte 44 with an 8-byte base and a 2-byte segment, which puts the two
       // bus numbers at 54 and 55.
       std::string t = c.Read(kMcfg);
       t[54] = 9;  // the first entry's start bus, then its end bus
       t[55] = 3;
       FixChecksum(t);
       c.Write(kMcfg, t);
     },
     kMcfg, "run backwards"},
    {"an MCFG window over system memory", "big-memory",
     [](auto &c) {
       // The 64-bit base is little-endian from byte 44, so byte 48 holds bits 32 to 39 and a 1
       // there adds 4 GiB.
       std::string t = c.Read(kMcfg);
       t[48] = 1;  // the base 0xC0000000 becomes 0x1C0000000, inside the RAM from 4 GiB
       FixChecksum(t);
       c.Write(kMcfg, t);
     },
     kMcfg, "overlaps memmap/6: System RAM"},
    {"a FACP too short for its timer block", "big-memory",
     [](auto &c) {
       // The PM timer block's address is at offset 76 of a FACP, past the 64 bytes kept. Byte 5 of
       // the length is cleared too, because a FACP can be longer than 255 bytes and the high byte
       // would otherwise remain.
       std::string t = c.Read(kFacp).substr(0, 64);
       t[4] = 64;
       t[5] = 0;
       FixChecksum(t);
       c.Write(kFacp, t);
     },
     kFacp, "too few for the PM timer block"},
    {"a FACP that is no FACP", "big-memory", [](auto &c) { c.Write(kFacp, c.Read(kMcfg)); }, kFacp,
     "signature"},
    // PCI configuration files.
    {"a configuration space cut short", "big-memory",
     [](auto &c) {
       // 37 bytes stop inside the 64-byte standard header of a PCI function.
       c.Write("/sys/bus/pci/devices/0000:00:00.0/config",
               c.Read("/sys/bus/pci/devices/0000:00:00.0/config").substr(0, 37));
     },
     "/sys/bus/pci/devices/0000:00:00.0/config", "37 bytes"},
    {"a function that reads as none", "big-memory",
     [](auto &c) { c.Write("/sys/bus/pci/devices/0000:00:1f.5/config", std::string(256, '\xFF')); },
     "/sys/bus/pci/devices/0000:00:1f.5/config", "that is no function"},
    {"a listed function without its configuration", "big-memory",
     [](auto &c) { c.Remove("/sys/bus/pci/devices/0000:00:00.0/config"); },
     "/sys/bus/pci/devices/0000:00:00.0/config", "missing, while the function"},
    // The MSRs.
    {"an MSR line that is not one", "big-memory",
     [](auto &c) { c.Write(kMsr0, c.Read(kMsr0) + "0x2FF\n"); }, kMsr0, "expected \"MSR VALUE\""},
    {"an MSR value with a sign", "big-memory", [](auto &c) { c.Write(kMsr0, "0x2FF -0x1\n"); },
     kMsr0, "expected \"MSR VALUE\""},
    {"an MSR given twice", "big-memory",
     [](auto &c) { c.Write(kMsr0, c.Read(kMsr0) + "0x2FF 0xC06\n"); }, kMsr0,
     "0x2FF is given a second time"},
    {"an MSR file without its last pair", "big-memory",
     [](auto &c) {
       // Variable pair n has its base at MSR 0x200 + 2n and its mask at 0x201 + 2n, so 0x213 is
       // the mask of pair 9. The cut drops that line and whatever follows it, while the count in
       // MSR 0x0FE still promises ten pairs.
       std::string t = c.Read(kMsr0);
       c.Write(kMsr0, t.substr(0, t.find("0x213")));
     },
     kMsr0, "IA32_MTRR_PHYSMASK9 (MSR 0x213) cannot be read"},
    {"more pairs than a scenario holds", "big-memory",
     [](auto &c) {
       // The low byte of MSR 0x0FE is the number of variable pairs: 0x0A is 10 and 0x28 is 40. The
       // higher bits stay as they were.
       c.Write(kMsr0,
               Replace(c.Read(kMsr0), "0x0FE 0x000000000000050A", "0x0FE 0x0000000000000528"));
     },
     kMsr0, "gives 40 variable pairs"},
    {"a register no processor holds", "big-memory",
     [](auto &c) {
       // The low byte is the default memory type. 2 is a reserved encoding, while the two enable
       // bits, 0xC00, are unchanged.
       c.Write(kMsr0,
               Replace(c.Read(kMsr0), "0x2FF 0x0000000000000C00", "0x2FF 0x0000000000000C02"));
     },
     kMsr0, "IA32_MTRR_DEF_TYPE 0x0000000000000C02: no processor holds it"},
    {"a mask with bits past the address width", "big-memory",
     [](auto &c) {
       // The old mask reaches no higher than bit 38; the new one adds bits 40 to 47. Bit 11, which
       // marks the pair valid, stays set in both.
       c.Write(kMsr0,
               Replace(c.Read(kMsr0), "0x201 0x0000007F80000800", "0x201 0x0000FF7F80000800"));
     },
     kMsr0, "IA32_MTRR_PHYSMASK0"},
    {"MSRs of one processor only", "big-memory", [](auto &c) { c.Remove("/dev/cpu/2/msr.txt"); },
     "/dev/cpu/2/msr", "a capture holds every processor's or none"},
    // /proc/mtrr
    {"a /proc/mtrr line of another form", "smbios2",
     [](auto &c) { c.Write("/proc/mtrr", "reg00: base=0x0\n"); }, "/proc/mtrr",
     "expected \"size=N\""},
    {"a /proc/mtrr size no register holds", "smbios2",
     [](auto &c) {
       // A mask describes one block whose size is a power of two. 3072 MB would need two pairs,
       // 2048 and 1024 MB.
       c.Write("/proc/mtrr",
               "reg00: base=0x000000000 (    0MB), size= 3072MB, count=1: write-back\n");
     },
     "/proc/mtrr", "make no variable MTRR"},
    {"a /proc/mtrr register twice", "smbios2",
     [](auto &c) {
       // The two lines are identical, so even a repeat that agrees with the first is refused.
       const std::string line =
           "reg01: base=0x100000000 ( 4096MB), size= 4096MB, count=1: write-back\n";
       c.Write("/proc/mtrr", line + line);
     },
     "/proc/mtrr", "reg1 is listed twice"},
    {"a /proc/mtrr range of no type", "smbios2",
     [](auto &c) {
       c.Write("/proc/mtrr", "reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: ?\n");
     },
     "/proc/mtrr", "no memory type"},
    // The directory itself.
    {"a symbolic link in the directory", "big-memory",
     [](auto &c) {
       // The regular file has to go first, since symlink() fails on a path that exists. An ASSERT
       // here returns from the lambda only, and the capture would still run.
       c.Remove("/proc/cpuinfo");
       ASSERT_EQ(symlink("/etc/hostname", c["/proc/cpuinfo"].c_str()), 0);
     },
     "/proc/cpuinfo", "symbolic link"},
    {"a pipe in the directory", "big-memory",
     [](auto &c) {
       // Opening a pipe for reading normally waits for a writer, and there is none. The file's
       // type therefore has to be checked before it is opened, or this test would hang.
       c.Remove("/proc/cpuinfo");
       ASSERT_EQ(mkfifo(c["/proc/cpuinfo"].c_str(), 0600), 0);
     },
     "/proc/cpuinfo", "not a regular file"},
};

// Runs the whole table in one test. The expectations are non-fatal, so a wrong message in one case
// does not hide the others, but an exception other than CaptureError leaves the loop and the
// remaining cases do not run.
TEST(CaptureInput, SpoiledFilesAreNamedAndGiveNoScenario) {
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.What);
    CopiedCapture dir(k.Board);
    k.Spoil(dir);
    try {
      const sim::capture::CaptureResult r = CaptureOf(dir.Dir());
      ADD_FAILURE() << "captured all the same";
    } catch (const sim::capture::CaptureError &e) {
      EXPECT_EQ(e.File(), k.File) << e.what();
      EXPECT_NE(std::string(e.what()).find(k.Why), std::string::npos) << e.what();
    }
  }
}

// Files a capture may lack: the scenario then states the reference board's value and says so.
TEST(CaptureInput, MissingOptionalFilesAreAssumedAndSaid) {
  // The files of a case are removed together because a partial removal means something else: a
  // table left without its entry point, or one processor's MSRs gone, is an error in the cases
  // above. /proc/mtrr goes along with the MSRs because it is a second source for the same
  // registers.
  struct Optional {
    const char *What;
    std::vector<const char *> Remove;
    // Matched whole against one entry of `assumed`; a text listing several fields is a single
    // entry, not three.
    const char *Field;
  } cases[] = {
      {"no ACPI tables", {kMcfg, kFacp}, "machine.pcie_window_base"},
      {"no SMBIOS table", {kDmi, kEntry}, "firmware.smbios"},
      {"no MSRs and no /proc/mtrr",
       {"/dev/cpu/0/msr.txt", "/dev/cpu/1/msr.txt", "/dev/cpu/2/msr.txt", "/dev/cpu/3/msr.txt",
        "/proc/mtrr"},
       "machine.mtrr.variable"},
      {"no PCI functions listed", {"/sys/bus/pci"}, "machine.pci, machine.graphics, machine.gbe"},
  };
  for (const Optional &o : cases) {
    SCOPED_TRACE(o.What);
    CopiedCapture dir("big-memory");
    for (const char *f : o.Remove) dir.Remove(f);
    const sim::capture::CaptureResult r = CaptureOf(dir.Dir());
    bool assumed = false;
    for (const auto &a : r.findings.assumed) assumed = assumed || a.field == o.Field;
    EXPECT_TRUE(assumed) << o.Field;
    // The same assumption must also reach the messages. rfind with position 0 matches only at the
    // start of a line, such as "firmware.smbios: the reference board's".
    const std::vector<std::string> lines = sim::capture::CaptureMessages(r);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
      return l.rfind(std::string(o.Field) + ": the reference board's", 0) == 0;
    })) << o.Field;
  }
}

// A configuration window the simulator cannot place, or a timer the FACP does not give, is
// the reference board's rather than a window or port made up from it.
TEST(CaptureInput, ValuesTheSimulatorCannotStateAreAssumed) {
  CopiedCapture dir("big-memory");
  std::string mcfg = dir.Read(kMcfg);
  // Byte 47 is the top byte of the base's low 32 bits. The base falls halfway between the
  // multiples 0xE0000000 and 0xF0000000.
  mcfg[47] = char(0xE8);  // base 0xE8000000: not a multiple of 256 MiB
  FixChecksum(mcfg);
  dir.Write(kMcfg, mcfg);
  std::string facp = dir.Read(kFacp);
  // Flags starts at byte 112, so bit 20 is bit 4 of byte 114. The OR keeps the other flags.
  facp[114] = char(facp[114] | 0x10);  // Flags bit 20: hardware-reduced ACPI
  FixChecksum(facp);
  dir.Write(kFacp, facp);
  const sim::capture::CaptureResult r = CaptureOf(dir.Dir());
  // Looking up a field that was not assumed yields an empty reason, in which find() gives npos, so
  // a missing assumption fails the expectations below.
  std::map<std::string, std::string> why;
  for (const auto &a : r.findings.assumed) why[a.field] = a.why;
  EXPECT_NE(why["machine.pcie_window_base"].find("0xE8000000"), std::string::npos);
  EXPECT_NE(why["machine.pm_io_base, machine.pm_timer_port"].find("hardware-reduced"),
            std::string::npos);
  const nlohmann::json s = nlohmann::json::parse(r.scenario);
  // The copied MCFG no longer holds this base, so the value cannot have come from the file.
  EXPECT_EQ(s["machine"]["pcie_window_base"], "0xC0000000");
  EXPECT_EQ(s["machine"]["pm_timer_port"], "0x1808");
}

}  // namespace
