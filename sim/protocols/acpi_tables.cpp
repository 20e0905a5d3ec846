/*
 * Builds a board's ACPI tables in simulated firmware memory, serves a driver's install and
 * uninstall calls on them, and reports what an OS would find there. A parser fills the AcpiSpec
 * from the scenario. Attach then lays out the tables, with RebuildRoots writing the root tables
 * and the RSDP from listed_. Protocol calls change listed_ and must be followed by RebuildRoots
 * before the roots agree again. Capture reads the finished tables back from memory into an
 * AcpiLog, which is turned into JSON; the text report and the summary line work from that JSON
 * alone.
 */
#include "sim/protocols/acpi_tables.h"

#include <algorithm>
#include <cstring>

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/known_guids.h"
#include "sim/machine/devices/pcie_config_space.h"
#include "sim/machine/devices/pm_io_block.h"
#include "sim/report/hex.h"
#include "sim/report/names.h"
#include "sim/report/report_text.h"
#include "sim/scenario/boot_phases.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/json_field.h"

namespace sim {

namespace {

// Size of the common ACPI table header. It is also the smallest table the protocol accepts and the
// size from which Place will set a checksum.
constexpr size_t kHeader = 36;
constexpr uint32_t kPage = 4096;
// Board facts the tables state (the ACPI specification's fixed addresses of a PC platform).
constexpr uint32_t kLocalApic = 0xFEE00000, kIoApic = 0xFEC00000;
constexpr uint16_t kResetPort = 0xCF9;
constexpr size_t kMaxScenarioTables = 16;
constexpr size_t kMaxBootTimes = 65536;

using Bytes = std::vector<uint8_t>;

// Writes the low `width` bytes of `value` in little-endian order, so 0x0425 with width 4 becomes
// 25 04 00 00. The buffer grows with zeros to fit, which lets Attach append a structure by writing
// at b.size().
void Put(Bytes &b, size_t at, uint64_t value, size_t width) {
  if (b.size() < at + width) b.resize(at + width, 0);
  for (size_t i = 0; i < width; ++i) b[at + i] = uint8_t(value >> (8 * i));
}
// Reads little-endian by starting at the highest byte and shifting down to the lowest. There is no
// bounds check: the caller must know that `width` bytes are readable.
uint64_t Get(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | p[i];
  return v;
}
// Adds modulo 256; a table's checksum is right when this gives 0 over its bytes.
uint8_t Sum(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
  return s;
}
// A generic address structure: I/O space, `bits` wide, at `port`.
void PutIoAddress(Bytes &b, size_t at, uint16_t port, uint8_t bits, uint8_t access) {
  Put(b, at, 1, 1);  // system I/O
  Put(b, at + 1, bits, 1);
  Put(b, at + 2, 0, 1);
  Put(b, at + 3, access, 1);
  // The address field is 64 bits wide even for a port, so the whole structure takes 12 bytes.
  Put(b, at + 4, port, 8);
}

// The protocol's functions are plain function pointers with no room for a model pointer, so they
// look up the live model here and forward `self` for it to check.
AcpiTablesModel &LiveAcpiTables(const char *member) {
  return LiveModel<AcpiTablesModel>(member);
}

EFIAPI EFI_STATUS Install(const EFI_ACPI_TABLE_PROTOCOL *self, const VOID *buffer, UINTN size,
                          UINTN *key) {
  return LiveAcpiTables("EFI_ACPI_TABLE_PROTOCOL.InstallAcpiTable")
      .InstallAcpiTable(self, buffer, size, key);
}
EFIAPI EFI_STATUS Uninstall(const EFI_ACPI_TABLE_PROTOCOL *self, UINTN key) {
  return LiveAcpiTables("EFI_ACPI_TABLE_PROTOCOL.UninstallAcpiTable").UninstallAcpiTable(self, key);
}

std::string SignatureOf(const uint8_t *p) {
  return std::string(reinterpret_cast<const char *>(p), 4);
}

}  // namespace

// The pointer leads into Tables and lasts only as long as that vector is unchanged. With two
// tables of one signature, the earlier in the list wins.
const AcpiTableImage *AcpiLog::Find(const std::string &signature) const {
  for (const auto &t : Tables)
    if (t.Signature == signature) return &t;
  return nullptr;
}

AcpiTablesModel::AcpiTablesModel(Firmware &firmware) : firmware_(firmware) {
  interface_.InstallAcpiTable = Install;
  interface_.UninstallAcpiTable = Uninstall;
}

// Leaves the checksum at byte 9 zero, for Place or RebuildRoots to fill in. OEM texts shorter than
// their 6 and 8 byte fields are padded with zeros and longer ones are cut. `signature` must have
// at least four readable characters.
Bytes AcpiTablesModel::Header(const char *signature, uint32_t length, uint8_t revision) const {
  Bytes b(kHeader, 0);
  std::memcpy(b.data(), signature, 4);
  Put(b, 4, length, 4);
  Put(b, 8, revision, 1);
  for (size_t i = 0; i < 6 && i < spec_.oemId.size(); ++i) b[10 + i] = uint8_t(spec_.oemId[i]);
  for (size_t i = 0; i < 8 && i < spec_.oemTableId.size(); ++i)
    b[16 + i] = uint8_t(spec_.oemTableId[i]);
  Put(b, 24, 1, 4);
  std::memcpy(b.data() + 28, "PLTS", 4);  // the simulated firmware as the tables' creator
  Put(b, 32, 1, 4);
  return b;
}

// Rounds up to whole pages, at least one: 276 bytes take 1 page, 4097 take 2. A result of 0 means
// nothing was stored and rooms_ is untouched.
uint64_t AcpiTablesModel::Place(const Bytes &bytes, bool checksum) {
  const uint64_t pages = (bytes.size() + kPage - 1) / kPage;
  const uint64_t address =
      firmware_.AllocateFirmwarePages(std::max<uint64_t>(pages, 1), EfiACPIReclaimMemory);
  if (address == 0) return 0;
  auto *p = reinterpret_cast<uint8_t *>(address);
  std::memcpy(p, bytes.data(), bytes.size());
  // Subtracting the full sum from byte 9 corrects the table whatever that byte held before. If the
  // sum is 0x15 and the byte 0x05, it becomes 0xF0, and the new sum is 0x100, which is 0 modulo
  // 256.
  if (checksum && bytes.size() >= kHeader) p[9] = uint8_t(p[9] - Sum(p, bytes.size()));
  // Records the page-rounded size, not the table's, since this is the limit up to which Image and
  // Capture may read.
  rooms_[address] = std::max<uint64_t>(pages, 1) * kPage;
  return address;
}

// Takes an address that Place returned. Forgetting the room as well keeps Image from reading the
// pages after they are given back.
void AcpiTablesModel::Release(uint64_t address) {
  rooms_.erase(address);
  firmware_.FreeFirmwarePages(address);
}

// Must run after each change to listed_, and only once rsdp_ has been placed, because the last
// step writes through it.
void AcpiTablesModel::RebuildRoots() {
  const size_t n = listed_.size();
  // The roots move only when the list outgrows them or neither exists yet. The first call makes
  // room for 16 entries when up to 8 tables are listed; a 17th table then raises the capacity to
  // 34. Otherwise they are rewritten where they stand.
  if (n > rootCapacity_ || (xsdt_ == 0 && rsdt_ == 0)) {
    if (xsdt_ != 0) Release(xsdt_);
    if (rsdt_ != 0) Release(rsdt_);
    rootCapacity_ = std::max<size_t>(16, n * 2);
    // Placed without a checksum because this is only empty room; the loop below writes the real
    // contents.
    const Bytes room(kHeader + 8 * rootCapacity_, 0);
    xsdt_ = spec_.rsdpRevision >= 2 ? Place(room, false) : 0;
    rsdt_ = Place(Bytes(kHeader + 4 * rootCapacity_, 0), false);
  }
  // Both roots list the same addresses in the same order and differ only in entry width. At
  // revision 0 xsdt_ is 0 and is skipped.
  for (const auto &[address, width, signature] :
       {std::tuple{xsdt_, size_t(8), "XSDT"}, std::tuple{rsdt_, size_t(4), "RSDT"}}) {
    if (address == 0) continue;
    // Length covers the entries in use, not the capacity: four tables give 36 + 8 * 4 = 68 bytes
    // for the XSDT and 52 for the RSDT. Entries left behind by a longer list lie past Length, so
    // they are neither walked nor summed.
    Bytes b = Header(signature, uint32_t(kHeader + width * n), 1);
    for (size_t i = 0; i < n; ++i) Put(b, kHeader + width * i, listed_[i].Address, width);
    b[9] = uint8_t(0 - Sum(b.data(), b.size()));
    std::memcpy(reinterpret_cast<void *>(address), b.data(), b.size());
  }
  Bytes r(36, 0);
  std::memcpy(r.data(), "RSD PTR ", 8);
  for (size_t i = 0; i < 6 && i < spec_.oemId.size(); ++i) r[9 + i] = uint8_t(spec_.oemId[i]);
  Put(r, 15, spec_.rsdpRevision, 1);
  Put(r, 16, rsdt_, 4);
  if (spec_.rsdpRevision >= 2) {
    Put(r, 20, 36, 4);
    Put(r, 24, xsdt_, 8);
  }
  // The first checksum covers only the 20 bytes of the revision 0 structure. It must be set before
  // the one at byte 32, whose sum over 36 bytes includes byte 8.
  r[8] = uint8_t(0 - Sum(r.data(), 20));
  if (spec_.rsdpRevision >= 2) r[32] = uint8_t(0 - Sum(r.data(), 36));
  // Overwrites the RSDP in place, so the pointer in the configuration table stays good when the
  // roots move.
  std::memcpy(reinterpret_cast<void *>(rsdp_), r.data(), r.size());
}

// The order follows the pointers: FACS and DSDT come before the FACP that stores their addresses,
// the FBPT before the FPDT, and the roots and RSDP after the tables they lead to. The order of
// pushes into listed_ is the order of the root entries.
void AcpiTablesModel::Attach(BootContext &ctx) {
  spec_ = ctx.scenario.ModelSpec<AcpiSpec>();
  bootNumber_ = ctx.options.BootNumber;
  // Without ACPI the addresses stay 0; the phase handlers then do nothing and Capture logs no
  // tables.
  if (!spec_.present) return;
  const uint16_t pm = ctx.scenario.ModelSpec<PmIoSpec>().base;

  Bytes facs(64, 0);  // FACS: no checksum; version 2
  std::memcpy(facs.data(), "FACS", 4);
  Put(facs, 4, 64, 4);
  Put(facs, 32, 2, 1);
  // A FACS has no checksum field: byte 9 belongs to its hardware signature, and Place would
  // overwrite it if asked for a checksum.
  facs_ = Place(facs, false);

  // DSDT: a definition block whose AML is one empty Scope (\_SB).
  Bytes dsdt = Header("DSDT", kHeader + 7, 2);
  // The seven bytes here must match the kHeader + 7 given to Header as Length.
  for (uint8_t byte : {0x10, 0x06, 0x5C, 0x5F, 0x53, 0x42, 0x5F}) dsdt.push_back(byte);
  dsdt_ = Place(dsdt);

  // FACP (FADT revision 6): the power-management block of the board, the reset register.
  Bytes facp = Header("FACP", 276, 6);
  Put(facp, 36, facs_, 4);
  Put(facp, 40, dsdt_, 4);
  Put(facp, 45, 2, 1);  // mobile
  Put(facp, 46, 9, 2);  // SCI
  // Port numbers of the PM1a event block, PM1a control block, PM timer and GPE0 block, with their
  // lengths in bytes at 88 to 92. The address structures from 148 on repeat the same ports with
  // widths in bits, 4 bytes becoming 32 and 0x10 becoming 128, so a change here needs one there
  // too.
  Put(facp, 56, pm, 4);
  Put(facp, 64, pm + 4, 4);
  Put(facp, 76, pm + 8, 4);
  Put(facp, 80, pm + 0x60, 4);
  Put(facp, 88, 4, 1);
  Put(facp, 89, 2, 1);
  Put(facp, 91, 4, 1);
  Put(facp, 92, 0x10, 1);
  Put(facp, 109, 0x0003, 2);      // legacy devices, 8042
  Put(facp, 112, 0x00000425, 4);  // WBINVD, C1, sleep button, reset register supported
  PutIoAddress(facp, 116, kResetPort, 8, 1);
  // The value an OS writes to the reset register described just above.
  Put(facp, 128, 6, 1);
  Put(facp, 131, 4, 1);  // FADT minor version
  // The 64-bit forms of the pointers at 36 and 40. A reader may use either form, so both must name
  // the same tables.
  Put(facp, 132, facs_, 8);
  Put(facp, 140, dsdt_, 8);
  PutIoAddress(facp, 148, pm, 32, 3);
  PutIoAddress(facp, 172, uint16_t(pm + 4), 16, 2);
  PutIoAddress(facp, 208, uint16_t(pm + 8), 32, 3);
  PutIoAddress(facp, 220, uint16_t(pm + 0x60), 0x10 * 8, 1);
  facp_ = Place(facp);
  listed_.push_back({"FACP", facp_, false});

  // APIC: one local APIC per processor, the I/O APIC, the timer's interrupt override.
  Bytes apic = Header("APIC", 0, 5);
  Put(apic, 36, kLocalApic, 4);
  Put(apic, 40, 1, 4);  // PC-AT compatible
  // Each entry is 8 bytes: type 0, length 8, the processor's UID and its APIC ID, both equal to i,
  // then four bytes of flags.
  for (unsigned i = 0; i < ctx.scenario.processors; ++i) {
    const size_t at = apic.size();
    for (uint64_t v : {uint64_t(0), uint64_t(8), uint64_t(i), uint64_t(i)})
      apic.push_back(uint8_t(v));
    Put(apic, at + 4, 1, 4);  // enabled
  }
  size_t at = apic.size();
  Put(apic, at, 1, 1);
  Put(apic, at + 1, 12, 1);
  // The I/O APIC's ID is the first number after the local APIC IDs: with four processors these are
  // 0 to 3 and it gets 4.
  Put(apic, at + 2, ctx.scenario.processors, 1);
  Put(apic, at + 4, kIoApic, 4);
  Put(apic, at + 8, 0, 4);
  at = apic.size();
  // Routes ISA interrupt 0 to global interrupt 2. The bus number at offset 2 is not written; it is
  // the zero that Put fills in when it grows the buffer.
  Put(apic, at, 2, 1);
  Put(apic, at + 1, 10, 1);
  Put(apic, at + 3, 0, 1);
  Put(apic, at + 4, 2, 4);
  Put(apic, at + 8, 0, 2);
  // The length is known only now, so the 0 given to Header is replaced before Place computes the
  // checksum. Four processors give 44 + 4 * 8 + 12 + 10 = 98 bytes.
  Put(apic, 4, apic.size(), 4);
  listed_.push_back({"APIC", Place(apic), false});

  // MCFG: the PCI Express window, segment 0, buses 0 to 255.
  Bytes mcfg = Header("MCFG", 60, 1);
  Put(mcfg, 44, ctx.scenario.ModelSpec<PcieSpec>().windowBase, 8);
  Put(mcfg, 54, 0, 1);
  Put(mcfg, 55, 0xFF, 1);
  // Writing this zero brings the buffer to the 60 bytes that the header states.
  Put(mcfg, 59, 0, 1);
  listed_.push_back({"MCFG", Place(mcfg), false});

  // When this is off, fbpt_ stays 0, which is what the phase handlers test.
  if (spec_.fpdt) {
    // FBPT: its header, then the basic boot performance data record (type 2, 48 bytes).
    Bytes fbpt(8 + 48, 0);
    std::memcpy(fbpt.data(), "FBPT", 4);
    Put(fbpt, 4, fbpt.size(), 4);
    Put(fbpt, 8, 2, 2);
    Put(fbpt, 10, 48, 1);
    Put(fbpt, 11, 2, 1);
    // The FBPT has no checksum, and byte 9 is part of the record's type. It is not pushed into
    // listed_ either, as it is reached through the FPDT's pointer.
    fbpt_ = Place(fbpt, false);
    // FPDT: the basic boot performance pointer record (type 0, 16 bytes).
    Bytes fpdt = Header("FPDT", kHeader + 16, 1);
    Put(fpdt, 36, 0, 2);
    Put(fpdt, 38, 16, 1);
    Put(fpdt, 39, 1, 1);
    Put(fpdt, 44, fbpt_, 8);
    listed_.push_back({"FPDT", Place(fpdt), false});
  }
  for (const AcpiTableSpec &t : spec_.tables) {
    // The parser has already made sure that the signature has four characters, which Header copies
    // without looking at the length.
    Bytes table = Header(t.signature.c_str(), uint32_t(kHeader + t.body.size()), t.revision);
    table.insert(table.end(), t.body.begin(), t.body.end());
    listed_.push_back({t.signature, Place(table), false});
  }
  // Reserves zeroed room only; RebuildRoots fills in the contents and both checksums. The full 36
  // bytes are taken even at revision 0, which uses 20.
  rsdp_ = Place(Bytes(36, 0), false);
  RebuildRoots();
  // Published after RebuildRoots, so whoever finds the RSDP sees it complete.
  firmware_.InstallConfigurationTable(
      KnownGuidOf(spec_.rsdpRevision >= 2 ? "ACPI 2.0 table" : "ACPI 1.0 table"),
      reinterpret_cast<void *>(rsdp_));
  if (spec_.protocol)
    firmware_.InstallProtocol(KnownGuidOf("EFI_ACPI_TABLE_PROTOCOL"), Interface());
}

// The OS loader starts when the exit-boot-services phase begins: its load and start times go
// into the FBPT before the loader calls ExitBootServices.
void AcpiTablesModel::PhaseBegins(BootContext &, const BootPhase &phase) {
  if (phase.Id != PhaseId::ExitBootServices || fbpt_ == 0) return;
  const std::vector<uint64_t> &times = spec_.osLoaderStartNs;
  // Boot numbers count from 1, so with three times boot 5 takes index (5 - 1) % 3 = 1, the second
  // entry.
  osLoaderStart_ =
      times.empty() ? firmware_.Owner().NowNs() : times[(bootNumber_ - 1) % times.size()];
  auto *p = reinterpret_cast<uint8_t *>(fbpt_);
  // Offsets count from the start of the FBPT, whose record begins at 8. The load and start times
  // get the same value, and no checksum needs updating.
  for (size_t offset : {24, 32})
    for (size_t i = 0; i < 8; ++i) p[offset + i] = uint8_t(*osLoaderStart_ >> (8 * i));
}

void AcpiTablesModel::PhaseEnds(BootContext &, const BootPhase &phase) {
  if (phase.Id != PhaseId::ExitBootServices || fbpt_ == 0) return;
  const ExitBootServicesRecord &end = firmware_.BootServicesEnd();
  // If boot services never ended, the exit times keep the zeros they were built with.
  if (!end.Ended) return;
  auto *p = reinterpret_cast<uint8_t *>(fbpt_);
  for (size_t offset : {40, 48})
    for (size_t i = 0; i < 8; ++i) p[offset + i] = uint8_t(end.TimeNs >> (8 * i));
}

// Each return goes through `done`, so refused calls are logged with their status as well.
EFI_STATUS AcpiTablesModel::InstallAcpiTable(const EFI_ACPI_TABLE_PROTOCOL *self,
                                             const void *buffer, UINTN size, UINTN *key) {
  AcpiTableCall call;
  firmware_.Stamp(call);
  auto done = [&](EFI_STATUS status) {
    call.Status = status;
    calls_.push_back(call);
    return status;
  };
  // The size is checked before the header is read. A call refused here is logged without a
  // signature or length.
  if (self != &interface_ || buffer == nullptr || key == nullptr || size < kHeader)
    return done(EFI_INVALID_PARAMETER);
  const auto *p = static_cast<const uint8_t *>(buffer);
  call.Signature = SignatureOf(p);
  call.Length = uint32_t(Get(p + 4, 4));
  // The Length field and the size must agree, as the protocol defines it.
  if (call.Length != size) return done(EFI_INVALID_PARAMETER);
  if (size > kMaxTableSize) return done(EFI_OUT_OF_RESOURCES);
  const Bytes bytes(p, p + size);
  // Judged on the caller's bytes before Place corrects them. A wrong checksum is only recorded; it
  // does not make the call fail.
  call.ChecksumValid = Sum(bytes.data(), bytes.size()) == 0;
  const uint64_t address = Place(bytes);
  if (address == 0) return done(EFI_OUT_OF_RESOURCES);
  listed_.push_back({call.Signature, address, true});
  RebuildRoots();
  // Keys count up from 1 and are not reused, so a key that was given back cannot name a later
  // table.
  call.Key = nextKey_++;
  keyAddress_[call.Key] = address;
  *key = call.Key;
  return done(EFI_SUCCESS);
}

EFI_STATUS AcpiTablesModel::UninstallAcpiTable(const EFI_ACPI_TABLE_PROTOCOL *self, UINTN key) {
  AcpiTableCall call;
  firmware_.Stamp(call);
  call.Install = false;
  call.Key = key;
  auto done = [&](EFI_STATUS status) {
    call.Status = status;
    calls_.push_back(call);
    return status;
  };
  if (self != &interface_) return done(EFI_INVALID_PARAMETER);
  auto it = keyAddress_.find(key);
  if (it == keyAddress_.end()) return done(EFI_NOT_FOUND);
  const uint64_t address = it->second;
  // Read while the memory is still held, so the log can name the table even when the call fails
  // below.
  call.Signature = SignatureOf(reinterpret_cast<const uint8_t *>(address));
  // Comes after the key lookup: an unknown key still gets EFI_NOT_FOUND with this setting on.
  if (spec_.failUninstall) return done(EFI_DEVICE_ERROR);
  // Matches by address, since several tables may share a signature. `address` was copied out
  // earlier because erasing the key invalidates `it`.
  std::erase_if(listed_, [&](const Table &t) { return t.Address == address; });
  keyAddress_.erase(it);
  Release(address);
  RebuildRoots();
  return done(EFI_SUCCESS);
}

// For an address that rooms_ does not hold, such as the 0 of a failed placement, Bytes stays empty
// and no memory is read.
AcpiTableImage AcpiTablesModel::Image(const std::string &signature, uint64_t address,
                                      bool byDriver) const {
  AcpiTableImage image{signature, address, {}, byDriver};
  auto room = rooms_.find(address);
  if (room == rooms_.end()) return image;
  const auto *p = reinterpret_cast<const uint8_t *>(address);
  // As much as the table's Length says, inside the memory the firmware gave it.
  const uint64_t length = std::min<uint64_t>(Get(p + 4, 4), room->second);
  image.Bytes.assign(p, p + length);
  return image;
}

std::vector<AcpiTableImage> AcpiTablesModel::Listed() const {
  std::vector<AcpiTableImage> list;
  for (const Table &t : listed_) list.push_back(Image(t.Signature, t.Address, t.ByDriver));
  return list;
}

// Reads tables from memory instead of trusting what was built, so anything a driver wrote over
// them shows in the log. Calls are logged even when the board has no ACPI.
void AcpiTablesModel::Capture(BootContext &ctx) {
  AcpiLog log;
  log.Present = spec_.present;
  log.Calls = calls_;
  log.OsLoaderStartNs = osLoaderStart_;
  if (spec_.present) {
    log.RsdpRevision = spec_.rsdpRevision;
    log.RsdpAddress = rsdp_;
    const auto *r = reinterpret_cast<const uint8_t *>(rsdp_);
    log.Rsdp.assign(r, r + (spec_.rsdpRevision >= 2 ? 36 : 20));
    // As the OS walks them: the root the RSDP names, each entry, the FACP's DSDT and FACS.
    const uint64_t root = spec_.rsdpRevision >= 2 && xsdt_ != 0 ? xsdt_ : rsdt_;
    if (xsdt_ != 0) log.Tables.push_back(Image("XSDT", xsdt_, false));
    log.Tables.push_back(Image("RSDT", rsdt_, false));
    const size_t width = root == xsdt_ ? 8 : 4;
    const auto *entries = reinterpret_cast<const uint8_t *>(root);
    // The entries the root's Length names, inside the memory the firmware gave it.
    const uint64_t length = std::min<uint64_t>(Get(entries + 4, 4), rooms_.at(root));
    // An XSDT Length of 68 gives (68 - 36) / 8 = 4 entries. The test against kHeader keeps the
    // unsigned subtraction from wrapping when Length is too small.
    const size_t count = length < kHeader ? 0 : (length - kHeader) / width;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t address = Get(entries + kHeader + width * i, width);
      auto table = std::find_if(listed_.begin(), listed_.end(),
                                [&](const Table &t) { return t.Address == address; });
      // An entry that matches no listed table is recorded but not followed, as nothing says its
      // address is readable.
      if (table == listed_.end()) {
        log.DanglingEntries.push_back(address);
        continue;
      }
      log.Tables.push_back(
          Image(SignatureOf(reinterpret_cast<const uint8_t *>(address)), address, table->ByDriver));
    }
    log.Tables.push_back(Image("DSDT", dsdt_, false));
    log.Tables.push_back(Image("FACS", facs_, false));
  }
  ctx.result.Logs.Put(std::move(log));
}

namespace {

using nlohmann::json;
using report::S;

bool ValidSignature(const std::string &s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

std::string PrintableText(const Field &f, size_t maxChars) {
  const std::string text = f.String();
  if (text.size() > maxChars) f.Fail("at most " + std::to_string(maxChars) + " characters");
  // Bytes from 0x80 up are refused whether char is signed or not: they compare either below 0x20
  // or above 0x7E.
  for (char c : text)
    if (c < 0x20 || c > 0x7E) f.Fail("printable ASCII characters only");
  return text;
}

// A missing section leaves the AcpiSpec defaults in force, and a key that is left out keeps its
// own default.
void ParseAcpiTables(const Field &root, Scenario &s) {
  if (!root.Has("firmware") || !root["firmware"].Contains("acpi")) return;
  const Field f = root["firmware"]["acpi"];
  AcpiSpec &spec = s.ModelSpec<AcpiSpec>();
  if (f.Off()) {
    spec.present = false;
    return;
  }
  f.OnlyKeys({"rsdp_revision", "protocol", "oem_id", "oem_table_id", "fpdt", "os_loader_start_ns",
              "tables", "fail_uninstall", "comment"});
  spec.present = true;
  if (f.Has("rsdp_revision")) {
    const uint64_t revision = f["rsdp_revision"].Unsigned(0xFF);
    if (revision != 0 && revision != 2)
      f["rsdp_revision"].Fail("0 (an RSDT only) or 2 (an XSDT and an RSDT)");
    spec.rsdpRevision = uint8_t(revision);
  }
  if (f.Has("protocol")) spec.protocol = f["protocol"].Bool();
  if (f.Has("oem_id")) spec.oemId = PrintableText(f["oem_id"], 6);
  if (f.Has("oem_table_id")) spec.oemTableId = PrintableText(f["oem_table_id"], 8);
  if (f.Has("fpdt")) spec.fpdt = f["fpdt"].Bool();
  if (f.Has("fail_uninstall")) spec.failUninstall = f["fail_uninstall"].Bool();
  if (f.Has("os_loader_start_ns")) {
    const Field times = f["os_loader_start_ns"];
    // Cleared so the scenario's times replace earlier ones instead of adding to them. A single
    // number is stored as a list of one, which then applies to every boot.
    spec.osLoaderStartNs.clear();
    if (!times.Raw().is_array()) {
      spec.osLoaderStartNs.push_back(times.Unsigned());
    } else {
      if (times.Size() == 0 || times.Size() > kMaxBootTimes)
        times.Fail("1 to " + std::to_string(kMaxBootTimes) + " times, one per boot, cycled");
      for (size_t i = 0; i < times.Size(); ++i)
        spec.osLoaderStartNs.push_back(times.At(i).Unsigned());
    }
  }
  if (f.Has("tables")) {
    const Field tables = f["tables"];
    if (tables.Size() > kMaxScenarioTables)
      tables.Fail("at most " + std::to_string(kMaxScenarioTables) + " tables");
    spec.tables.clear();
    for (size_t i = 0; i < tables.Size(); ++i) {
      const Field t = tables.At(i);
      t.OnlyKeys({"signature", "revision", "body", "comment"});
      AcpiTableSpec table;
      table.signature = t["signature"].String();
      if (!ValidSignature(table.signature))
        t["signature"].Fail("four characters of A-Z, 0-9 and _");
      // These names are refused because Attach or RebuildRoots makes those structures and fills in
      // the pointers between them.
      for (const char *own : {"FACP", "DSDT", "FACS", "XSDT", "RSDT", "FPDT", "FBPT", "RSDP"})
        if (table.signature == own)
          t["signature"].Fail(std::string("the firmware builds its own ") + own);
      if (t.Has("revision")) table.revision = uint8_t(t["revision"].Unsigned(0xFF));
      if (t.Has("body")) table.body = t["body"].Bytes(64 * 1024);
      spec.tables.push_back(std::move(table));
    }
  }
}

// Bytes that are not printable become dots, including zero padding: an OEM ID of "AB" reads
// "AB....". It stops early if the table ends first.
std::string TextField(const std::vector<uint8_t> &b, size_t at, size_t n) {
  std::string s;
  for (size_t i = at; i < at + n && i < b.size(); ++i)
    s += b[i] >= 0x20 && b[i] < 0x7F ? char(b[i]) : '.';
  return s;
}

json TableJson(const AcpiTableImage &t) {
  const Bytes &b = t.Bytes;
  json j = {{"signature", t.Signature},
            {"address", report::Hex(t.Address, report::kHexAddress)},
            {"added_by", t.ByDriver ? "driver" : "firmware"}};
  // The FACS lacks the common header's revision, OEM and checksum fields, and a shorter table has
  // no full header to read, so both report only the bytes held.
  if (t.Signature == "FACS" || b.size() < kHeader) {
    j["length"] = b.size();
    return j;
  }
  j["length"] = Get(b.data() + 4, 4);
  j["revision"] = b[8];
  j["oem_id"] = TextField(b, 10, 6);
  j["oem_table_id"] = TextField(b, 16, 8);
  j["checksum_valid"] = Sum(b.data(), b.size()) == 0;
  // Image cuts the bytes at the table's memory, so a Length beyond it shows up as a mismatch: 8192
  // claimed in a single page leaves 4096 bytes, and this is false.
  j["length_valid"] = Get(b.data() + 4, 4) == b.size();
  return j;
}

void AcpiTablesJson(const BootResult &boot, json &report) {
  const AcpiLog &log = boot.Log<AcpiLog>();
  json tables = json::array(), calls = json::array(), dangling = json::array();
  for (const auto &t : log.Tables) tables.push_back(TableJson(t));
  for (const auto &c : log.Calls) {
    json call = {{"call", c.Install ? "InstallAcpiTable" : "UninstallAcpiTable"},
                 {"signature", c.Signature},
                 {"key", c.Key},
                 {"phase", c.Phase},
                 {"status", report::StatusName(c.Status)}};
    // Set for installs only; the text report tests for "length" to decide whether to print these
    // two.
    if (c.Install) {
      call["length"] = c.Length;
      call["checksum_valid"] = c.ChecksumValid;
    }
    calls.push_back(call);
  }
  for (uint64_t a : log.DanglingEntries) dangling.push_back(report::Hex(a, report::kHexAddress));
  report["acpi"] = {
      {"present", log.Present},
      {"rsdp", log.Present ? json{{"revision", log.RsdpRevision},
                                  {"address", report::Hex(log.RsdpAddress, report::kHexAddress)},
                                  {"root", log.RsdpRevision >= 2 ? "XSDT" : "RSDT"}}
                           : json(nullptr)},
      {"tables", tables},
      {"calls", calls},
      {"dangling_entries", dangling}};
}

void AcpiTablesText(std::ostream &out, const json &j) {
  using report::S;
  report::Title(out, "ACPI tables");
  const json &a = j["acpi"];
  // Must return before "rsdp" is used, since that is null when ACPI is absent.
  if (!a["present"].get<bool>()) {
    out << "  no ACPI: no RSDP in the configuration table, no EFI_ACPI_TABLE_PROTOCOL\n";
    return;
  }
  out << "  RSDP revision " << a["rsdp"]["revision"].get<unsigned>() << " at "
      << S(a["rsdp"]["address"]) << ", the OS walks the " << S(a["rsdp"]["root"]) << "\n";
  for (const auto &t : a["tables"]) {
    out << "  " << S(t["signature"]) << " at " << S(t["address"]) << ", "
        << t["length"].get<uint64_t>() << " bytes";
    if (t.contains("revision"))
      out << ", revision " << t["revision"].get<unsigned>() << ", OEM \"" << S(t["oem_id"])
          << "\" \"" << S(t["oem_table_id"]) << "\", checksum "
          << (t["checksum_valid"].get<bool>() ? "right" : "WRONG")
          << (t["length_valid"].get<bool>() ? "" : ", LENGTH PAST ITS MEMORY");
    out << ", by the " << S(t["added_by"]) << "\n";
  }
  for (const auto &d : a["dangling_entries"])
    out << "  ROOT ENTRY " << S(d) << " leads to no table\n";
  for (const auto &c : a["calls"]) {
    out << "  " << S(c["phase"]) << ": " << S(c["call"]) << " " << S(c["signature"]);
    if (c.contains("length"))
      out << " (" << c["length"].get<uint32_t>() << " bytes, checksum as handed in "
          << (c["checksum_valid"].get<bool>() ? "right" : "wrong") << ")";
    out << " key " << c["key"].get<uint64_t>() << " -> " << S(c["status"]) << "\n";
  }
}

std::string AcpiTablesSummary(const json &j) {
  const json &a = j["acpi"];
  if (!a["present"].get<bool>()) return "ACPI: none on this board";
  size_t wrong = 0, installs = 0, uninstalls = 0;
  // The FACS has no "checksum_valid" and is not counted as wrong.
  for (const auto &t : a["tables"])
    wrong += t.contains("checksum_valid") && !t["checksum_valid"].get<bool>();
  for (const auto &c : a["calls"]) {
    // Refused calls are left out of both counts.
    if (S(c["status"]) != "EFI_SUCCESS") continue;
    (S(c["call"]) == "InstallAcpiTable" ? installs : uninstalls)++;
  }
  // The table count includes the roots, DSDT and FACS: the default board gives XSDT, RSDT, FACP,
  // APIC, MCFG, FPDT, DSDT and FACS, 8 in all.
  return "ACPI: " + std::to_string(a["tables"].size()) + " table(s) through the " +
         report::S(a["rsdp"]["root"]) + ", " +
         (wrong == 0 ? std::string("every checksum right")
                     : std::to_string(wrong) + " WRONG CHECKSUM(S)") +
         "; the driver installed " + std::to_string(installs) + ", uninstalled " +
         std::to_string(uninstalls);
}

}  // namespace

// The unit is built on the first call and lives until the program ends, so callers may keep the
// reference.
const ModelUnit &AcpiTablesUnit() {
  static const ModelUnit unit{"acpi",
                              {{"firmware", "acpi"}},
                              ParseAcpiTables,
                              MakeModelOnFirmware<AcpiTablesModel>,
                              {{"ACPI tables", AcpiTablesJson, AcpiTablesText, AcpiTablesSummary}}};
  return unit;
}

}  // namespace sim
