// The protocol models, called through their interface pointers as the driver calls them:
// S3 save state (variadic ms_abi Write, and its replay on resume), status-code listeners,
// PCD, the shared data area.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "sim/machine/devices/pm_io_block.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

// ---- S3 save state ----------------------------------------------------------------------

class S3Test : public FirmwareTest {
 protected:
  // The fixture base is constructed before this initializer runs, so the model is already there to
  // hand out its interface.
  EFI_S3_SAVE_STATE_PROTOCOL *s3_ = s3Model_.Interface();
};

// Write is variadic, so the compiler cannot convert arguments to the widths the callee reads. The
// UINT64 and UINTN casts matter: a plain int literal would leave the upper half of its 8-byte slot
// undefined.
TEST_F(S3Test, WriteDecodesEachOperationFromTheVariadicArguments) {
  uint32_t pm1 = 0x00001234;
  uint16_t words[2] = {0xA1A2, 0xB1B2};
  uint8_t data = 0x0F, mask = 0xF0;
  uint64_t pci = 0x0000000000F8000ull;
  // The phase is set before the first write because an entry carries the phase that was current
  // when it was recorded.
  fw_.SetPhase("end-of-dxe");
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint32,
                       UINT64(0x1830), UINTN(1), &pm1),
            EFI_SUCCESS);
  // Width times count gives the bytes captured: 2 units of 2 bytes, so the whole words array.
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint16,
                       UINT64(0xFED00000), UINTN(2), words),
            EFI_SUCCESS);
  // A read-write takes no count. Data and mask are one unit each, here one byte.
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, EfiBootScriptWidthUint8,
                       pci, &data, &mask),
            EFI_SUCCESS);
  // A stall takes neither width nor address, only its duration in microseconds.
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(50)), EFI_SUCCESS);

  const auto &entries = s3Model_.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].OpCode, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE);
  EXPECT_EQ(entries[0].Width, EfiBootScriptWidthUint32);
  EXPECT_EQ(entries[0].Address, 0x1830u);
  EXPECT_EQ(entries[0].Count, 1u);
  // Data holds raw bytes in memory order, so 0x00001234 comes back little-endian as 34 12 00 00.
  EXPECT_EQ(entries[0].Data, (std::vector<uint8_t>{0x34, 0x12, 0, 0}));
  EXPECT_EQ(entries[0].Phase, "end-of-dxe");
  EXPECT_EQ(entries[1].Address, 0xFED00000u);
  // Bytes are swapped within each 16-bit word, but the words keep their order: 0xA1A2 gives A2 A1,
  // then 0xB1B2 gives B2 B1.
  EXPECT_EQ(entries[1].Data, (std::vector<uint8_t>{0xA2, 0xA1, 0xB2, 0xB1}));
  EXPECT_EQ(entries[2].OpCode, EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE);
  EXPECT_EQ(entries[2].Address, pci);
  EXPECT_EQ(entries[2].Data, (std::vector<uint8_t>{0x0F}));
  EXPECT_EQ(entries[2].DataMask, (std::vector<uint8_t>{0xF0}));
  EXPECT_EQ(entries[3].Duration, 50u);
  EXPECT_TRUE(entries[3].Decoded);
  EXPECT_STREQ(sim::BootScriptOpcodeName(entries[2].OpCode), "PCI_CONFIG_READ_WRITE");
}

// Entries() keeps refused calls too, while Script() holds only what was accepted. The four calls
// below each break a different rule: width, buffer, opcode and This pointer.
TEST_F(S3Test, BadWritesAreRecordedWithTheirErrorAndLeftOutOfTheScript) {
  uint32_t value = 1;
  EXPECT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, UINT32(EfiBootScriptWidthMaximum),
                       UINT64(0x80), UINTN(1), &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, UINT64(0x80),
                       UINTN(1), static_cast<void *>(nullptr)),
            EFI_INVALID_PARAMETER);
  // With an unknown opcode the layout of the remaining arguments is unknown too, and none are
  // passed here, so the refusal has to rest on the opcode alone.
  EXPECT_EQ(s3_->Write(s3_, UINTN(0x77)), EFI_INVALID_PARAMETER);
  // The copy has the same contents at another address. It is refused as This, so the model goes by
  // the pointer's identity and not by what it points to.
  EFI_S3_SAVE_STATE_PROTOCOL other = *s3_;
  EXPECT_EQ(s3_->Write(&other, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s3Model_.Entries().size(), 4u);
  EXPECT_TRUE(s3Model_.Script().empty());
}

// Insert puts two extra arguments, the before-or-after flag and the position, ahead of the opcode.
// The decoding after them has to give the same data as Write, with only Inserted telling the two
// apart.
TEST_F(S3Test, InsertIsRecordedLikeWrite) {
  uint8_t byte = 0x7F;
  void *position = &byte;
  ASSERT_EQ(s3_->Insert(s3_, TRUE, &position, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE,
                        EfiBootScriptWidthUint8, UINT64(0x80), UINTN(1), &byte),
            EFI_SUCCESS);
  ASSERT_EQ(s3Model_.Script().size(), 1u);
  EXPECT_TRUE(s3Model_.Script()[0].Inserted);
  EXPECT_EQ(s3Model_.Script()[0].Data, (std::vector<uint8_t>{0x7F}));
}

// Each check the firmware makes, with the reason the report gives; a null buffer is also a
// driver fault, since firmware would copy through it.
TEST_F(S3Test, WritesAreCheckedAsFirmwareChecksThem) {
  uint32_t value = 0x11223344;
  struct Case {
    const char *name;
    // The call is wrapped so that it runs inside the loop, after the fault and refusal counts have
    // been taken.
    std::function<EFI_STATUS()> write;
    EFI_STATUS status;
    const char *why;  // part of the reason; null when accepted
    // True when the call must also add one entry to Faults(), on top of the error status.
    bool fault;
  } cases[] = {
      {"an 8-bit write to the last port",
       [&] {
         // One byte at 0xFFFF ends exactly on the last port, so this is the accepted side of the
         // range check.
         return s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8,
                           UINT64(0xFFFF), UINTN(1), &value);
       },
       EFI_SUCCESS, nullptr, false},
      {"a 16-bit write past the last port",
       [&] {
         // Two bytes at 0xFFFF would cover 0xFFFF and 0x10000. The check has to use the end of the
         // access, not just its start.
         return s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint16,
                           UINT64(0xFFFF), UINTN(1), &value);
       },
       EFI_INVALID_PARAMETER, "past port 0xFFFF", false},
      {"a 64-bit I/O write",
       [&] {
         // The fill form shows that the limit applies to the unit size and not just to the plain
         // Uint64 width. The refusal also has to come before the data is copied, since value holds
         // 4 bytes and a 64-bit unit is 8.
         return s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthFillUint64,
                           UINT64(0x1800), UINTN(1), &value);
       },
       EFI_INVALID_PARAMETER, "8-, 16- or 32-bit", false},
      {"a 64-bit memory write",
       [&] {
         // A count of 0 means 0 bytes to copy, so the null buffer is accepted here. The 64-bit
         // unit and an address above 4 GiB are fine for memory, though not for ports.
         return s3_->Write(s3_, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint64,
                           UINT64(0x100000000), UINTN(0), static_cast<void *>(nullptr));
       },
       EFI_SUCCESS, nullptr, false},
      {"an unknown width",
       [&] {
         // Valid widths run from 0 to 11, so 12 is the first value past the end.
         return s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, UINT32(12), UINT64(0x1800),
                           &value, &value);
       },
       EFI_INVALID_PARAMETER, "not a boot-script width", false},
      {"an unknown opcode", [&] { return s3_->Write(s3_, UINTN(0x11)); }, EFI_INVALID_PARAMETER,
       "not a boot-script opcode", false},
      {"a null buffer",
       [&] {
         // The reason quotes the byte count that would have been copied: 1 unit of 4 bytes.
         return s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint32,
                           UINT64(0x1830), UINTN(1), static_cast<void *>(nullptr));
       },
       EFI_INVALID_PARAMETER, "a null buffer for 4 bytes", true},
      {"a null mask",
       [&] {
         // Only the mask is null. A valid data pointer does not make up for it.
         return s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, EfiBootScriptWidthUint8,
                           UINT64(0x1830), &value, static_cast<void *>(nullptr));
       },
       EFI_INVALID_PARAMETER, "a null data or mask", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists grow from case to case, so each case compares against the sizes taken just before
    // its own call.
    const size_t faults = Faults().size(), refusals = fw_.RefusedCalls().size();
    EXPECT_EQ(c.write(), c.status);
    // Accepted or refused, the call has just appended its entry, so the newest one belongs to this
    // case.
    const sim::BootScriptEntry &entry = s3Model_.Entries().back();
    EXPECT_EQ(entry.Status, c.status);
    if (c.why != nullptr)
      EXPECT_NE(entry.Why.find(c.why), std::string::npos) << entry.Why;
    else
      EXPECT_TRUE(entry.Why.empty()) << entry.Why;
    EXPECT_EQ(Faults().size(), faults + (c.fault ? 1 : 0));
    // A refused entry is a call firmware refused, for the verdict's warnings.
    ASSERT_EQ(fw_.RefusedCalls().size(), refusals + (c.why != nullptr ? 1 : 0));
    // The size assertion above guarantees that back() exists and was added by this case. The
    // recorded text has to begin with the protocol and method name, which is what rfind at
    // position 0 tests, and contain the same reason as the entry.
    if (c.why != nullptr) {
      const std::string &call = fw_.RefusedCalls().back().Call;
      EXPECT_EQ(call.rfind("EFI_S3_SAVE_STATE_PROTOCOL.Write(", 0), 0u) << call;
      EXPECT_NE(call.find(c.why), std::string::npos) << call;
    }
  }
  // Just the 8-bit write to the last port and the empty 64-bit memory write were accepted.
  EXPECT_EQ(s3Model_.Script().size(), 2u);
}

// The resume replays the accepted entries in order through the machine's port decoding: FIFO
// widths keep the port, fill widths the value, a read-write keeps the bits of the mask, a
// stall passes time; a port no device decodes, or one its device refuses, is a fault and is
// not written.
TEST_F(S3Test, ResumeReplaysTheScriptOntoThePorts) {
  auto pm = std::make_shared<sim::PmIoBlock>(machine_, 0x1808);
  // The block decodes ports 0x1800 to 0x18FF, so 0x2000 further down belongs to no device.
  machine_.AttachIo(0x1800, 0x100, pm);
  // This is the starting value for the read-write entry, chosen so that kept and replaced bits are
  // easy to tell apart.
  pm->SetRegister(0x1860, 0x12345678);
  uint8_t fifo[3] = {1, 2, 3};
  // The second element differs from the first on purpose: a fill must repeat the first, so a 0
  // showing up at 0x1852 would mean the array had been walked.
  uint16_t fill[2] = {0xBEEF, 0};
  uint32_t data = 0x0F, mask = 0xFFFF0000, timer = 0;
  uint8_t byte = 0x5A;
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthFifoUint8,
                       UINT64(0x1840), UINTN(3), fifo),
            EFI_SUCCESS);
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthFillUint16,
                       UINT64(0x1850), UINTN(2), fill),
            EFI_SUCCESS);
  // The result is (old & mask) | data: 0x12345678 & 0xFFFF0000 is 0x12340000, and OR with 0x0F
  // gives 0x1234000F. Mask bits that are set keep the old value.
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, EfiBootScriptWidthUint32,
                       UINT64(0x1860), &data, &mask),
            EFI_SUCCESS);
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(50)), EFI_SUCCESS);
  // Accepted into the script, but the resume replays ports only, so this entry yields a
  // NotReplayed step and no fault.
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint8,
                       UINT64(0xFED00000), UINTN(1), &byte),
            EFI_SUCCESS);
  // Write checks the port range but not whether a device answers, so this entry and the next are
  // accepted and fail only on resume.
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8,
                       UINT64(0x2000), UINTN(1), &byte),
            EFI_SUCCESS);
  ASSERT_EQ(s3_->Write(s3_, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint32,
                       UINT64(0x1808), UINTN(1), &timer),
            EFI_SUCCESS);
  // Taken after the writes, so the difference measures the resume alone.
  const uint64_t before = machine_.NowNs();
  s3Model_.Resume(machine_);

  using Kind = sim::ResumeStep::Kind;
  // One row per replayed step, not per entry: the FIFO entry gives 3 steps and the fill 2, so 7
  // entries make 10 steps. The entry field is a zero-based index into the script.
  struct Step {
    Kind what;
    size_t entry;
    uint16_t port;
    uint32_t value;
    bool written;
  } expected[] = {
      {Kind::PortWrite, 0, 0x1840, 1, true},
      {Kind::PortWrite, 0, 0x1840, 2, true},
      {Kind::PortWrite, 0, 0x1840, 3, true},
      {Kind::PortWrite, 1, 0x1850, 0xBEEF, true},
      {Kind::PortWrite, 1, 0x1852, 0xBEEF, true},
      {Kind::PortWrite, 2, 0x1860, 0x1234000F, true},
      {Kind::Stall, 3, 0, 0, false},
      {Kind::NotReplayed, 4, 0, 0, false},
      {Kind::PortWrite, 5, 0x2000, 0x5A, false},
      {Kind::PortWrite, 6, 0x1808, 0, false},
  };
  const auto &steps = s3Model_.ResumeLog().Steps;
  ASSERT_EQ(steps.size(), std::size(expected));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(steps[i].What, expected[i].what);
    EXPECT_EQ(steps[i].Entry, expected[i].entry);
    // Port and value mean something only for port writes. The zeros in the stall and not-replayed
    // rows are fillers and are not compared.
    if (expected[i].what != Kind::PortWrite) continue;
    EXPECT_EQ(steps[i].Port, expected[i].port);
    EXPECT_EQ(steps[i].Value, expected[i].value);
    // A step either was written and has a value read back in After, or carries a refusal text and
    // has no After.
    EXPECT_EQ(steps[i].Refused.empty(), expected[i].written) << steps[i].Refused;
    EXPECT_EQ(steps[i].After.has_value(), expected[i].written);
  }
  // The read half of the read-write has to happen at replay time, so Before shows what the port
  // held just then.
  EXPECT_EQ(steps[5].Before, 0x12345678u);
  EXPECT_FALSE(steps[8].Before.has_value()) << "nothing decodes port 0x2000";
  // All three FIFO bytes went to the same port, so the last one, 3, is what remains.
  EXPECT_EQ(pm->Register(0x1840) & 0xFF, 3u);
  // Two 16-bit writes, at 0x1850 and 0x1852, fill this 32-bit register.
  EXPECT_EQ(pm->Register(0x1850), 0xBEEFBEEFu);
  EXPECT_EQ(pm->Register(0x1860), 0x1234000Fu);
  EXPECT_GE(machine_.NowNs() - before, 50000u) << "the stall passes 50 us";
  // The messages count entries from 1, so index 5 in the table is entry 6 here. The comparison is
  // exact, which also proves that the memory entry raised no fault.
  EXPECT_EQ(Faults(), (std::vector<std::string>{
                          "S3 resume: boot-script entry 6 (IO_WRITE) writes 8 bits to port "
                          "0x2000: no device decodes it",
                          "S3 resume: boot-script entry 7 (IO_WRITE) writes 32 bits to port "
                          "0x1808: the PM timer is read-only"}));
}

// ---- Status-code listeners --------------------------------------------------------------

struct ListenerLog {
  // Which listener ran and the TPL it ran at, in call order. The log is global because a
  // status-code callback gets no context pointer of its own.
  std::vector<std::pair<std::string, EFI_TPL>> Calls;
  // Both flags are read by ListenerA only, which then unregisters itself or ListenerB in the
  // middle of a report.
  bool UnregisterSelf = false;
  bool UnregisterOther = false;
} gListeners;

EFIAPI EFI_STATUS ListenerA(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32, EFI_GUID *,
                            EFI_STATUS_CODE_DATA *);
EFIAPI EFI_STATUS ListenerB(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, EFI_GUID *,
                            EFI_STATUS_CODE_DATA *) {
  gListeners.Calls.push_back({"B", sim::Firmware::Current()->CurrentTpl()});
  return EFI_SUCCESS;
}
// Logs its call before touching the registrations, so a test sees the call even when this listener
// removes itself.
EFIAPI EFI_STATUS ListenerA(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32, EFI_GUID *,
                            EFI_STATUS_CODE_DATA *) {
  sim::Firmware &fw = *sim::Firmware::Current();
  gListeners.Calls.push_back({"A", fw.CurrentTpl()});
  EFI_RSC_HANDLER_PROTOCOL *rsc = sim::RscHandlerModel::Current()->Interface();
  if (gListeners.UnregisterSelf) EXPECT_EQ(rsc->Unregister(ListenerA), EFI_SUCCESS);
  if (gListeners.UnregisterOther) EXPECT_EQ(rsc->Unregister(ListenerB), EFI_SUCCESS);
  return EFI_SUCCESS;
}

class RscTest : public FirmwareTest {
 protected:
  // The log outlives a single test, so calls and flags left by the previous one have to be
  // cleared.
  void SetUp() override { gListeners = {}; }
  EFI_RSC_HANDLER_PROTOCOL *rsc_ = rscModel_.Interface();
  // Returns how many listeners the report reached. One whose event is still waiting for the TPL to
  // drop counts as well, so this is not the number of calls made so far.
  size_t Report() {
    return rscModel_.ReportStatusCode(EFI_PROGRESS_CODE, EFI_SW_BS_PC_EXIT_BOOT_SERVICES);
  }
};

TEST_F(RscTest, ListenersAreReachedInRegistrationOrder) {
  ASSERT_EQ(rsc_->Register(ListenerA, TPL_HIGH_LEVEL), EFI_SUCCESS);
  ASSERT_EQ(rsc_->Register(ListenerB, TPL_CALLBACK), EFI_SUCCESS);
  // The function pointer identifies a listener, so asking for another TPL does not make this a new
  // registration.
  EXPECT_EQ(rsc_->Register(ListenerA, TPL_NOTIFY), EFI_ALREADY_STARTED);
  EXPECT_EQ(rsc_->Register(nullptr, TPL_NOTIFY), EFI_INVALID_PARAMETER);
  // Bit 9 (0x200) is the interrupt flag. It is set here so that the check below can show that
  // reporting leaves interrupts enabled.
  machine_.Bsp().rflags = 0x202;
  EXPECT_EQ(Report(), 2u);
  // Reported at TPL_APPLICATION: the TPL_HIGH_LEVEL listener runs at the reporter's TPL.
  EXPECT_EQ(gListeners.Calls,
            (decltype(gListeners.Calls){{"A", TPL_APPLICATION}, {"B", TPL_CALLBACK}}));
  EXPECT_EQ(fw_.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(machine_.Bsp().rflags & 0x200, 0x200u);

  const auto &reports = rscModel_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Value, EFI_SW_BS_PC_EXIT_BOOT_SERVICES);
  EXPECT_EQ(reports[0].Listeners, 2u);
  auto registrations = fw_.Registrations();
  // Refused registrations are recorded along with their status: two accepted, one duplicate, one
  // null.
  ASSERT_EQ(registrations.size(), 4u);
  EXPECT_EQ(registrations[0].Kind, sim::RegistrationKind::StatusCodeListener);
  EXPECT_EQ(registrations[0].Tpl, TPL_HIGH_LEVEL);
  EXPECT_EQ(registrations[2].Status, EFI_ALREADY_STARTED);
  ASSERT_EQ(fw_.Dispatches().size(), 2u);
  EXPECT_EQ(fw_.Dispatches()[0].Trigger, sim::TriggerKind::StatusCode);
  EXPECT_EQ(fw_.Dispatches()[0].Tpl, TPL_APPLICATION);
  EXPECT_EQ(fw_.Dispatches()[1].Tpl, TPL_CALLBACK);
}

// A listener at TPL_HIGH_LEVEL is called at once at the reporter's TPL; a lower one from an
// event at its own TPL: at once when that is above the reporter's, else once the TPL drops.
struct ListenerTplCase {
  const char *Label;
  // Listener is the TPL given to Register and Reporter the one in force during the report. RanAt
  // is the TPL the callback must observe, and AtOnce says whether it runs before the reporter
  // restores its TPL.
  EFI_TPL Listener;
  EFI_TPL Reporter;
  bool AtOnce;
  EFI_TPL RanAt;
};
// GoogleTest finds this by argument lookup and prints the label in place of the raw bytes of the
// struct.
void PrintTo(const ListenerTplCase &c, std::ostream *os) {
  *os << c.Label;
}

class ListenerTplTest : public RscTest, public ::testing::WithParamInterface<ListenerTplCase> {};

TEST_P(ListenerTplTest, RunsWhereThePiRouterRunsIt) {
  const ListenerTplCase &c = GetParam();
  ASSERT_EQ(rsc_->Register(ListenerB, c.Listener), EFI_SUCCESS);
  // Raising the TPL puts the test in the reporter's place; lower or equal event listeners stay
  // pending until RestoreTPL.
  EFI_TPL old = bs_->RaiseTPL(c.Reporter);
  EXPECT_EQ(Report(), 1u);
  // Sampled before RestoreTPL, since afterwards an immediate call and a deferred one look the same
  // in the log.
  const size_t atOnce = gListeners.Calls.size();
  bs_->RestoreTPL(old);
  EXPECT_EQ(atOnce, c.AtOnce ? 1u : 0u);
  EXPECT_EQ(gListeners.Calls, (decltype(gListeners.Calls){{"B", c.RanAt}}));
  ASSERT_EQ(fw_.Dispatches().size(), 1u);
  EXPECT_EQ(fw_.Dispatches()[0].Tpl, c.RanAt);
  EXPECT_TRUE(Faults().empty());
}

// Equal levels wait: a TPL_NOTIFY listener reported to at TPL_NOTIFY runs only after the restore,
// while TPL_HIGH_LEVEL at the same level runs at once because it is called directly. Labels become
// test names, so they must be unique and contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerTplTest,
    ::testing::Values(
        ListenerTplCase{"HighFromApplication", TPL_HIGH_LEVEL, TPL_APPLICATION, true,
                        TPL_APPLICATION},
        ListenerTplCase{"HighFromNotify", TPL_HIGH_LEVEL, TPL_NOTIFY, true, TPL_NOTIFY},
        ListenerTplCase{"HighFromHigh", TPL_HIGH_LEVEL, TPL_HIGH_LEVEL, true, TPL_HIGH_LEVEL},
        ListenerTplCase{"CallbackFromApplication", TPL_CALLBACK, TPL_APPLICATION, true,
                        TPL_CALLBACK},
        ListenerTplCase{"NotifyFromCallback", TPL_NOTIFY, TPL_CALLBACK, true, TPL_NOTIFY},
        ListenerTplCase{"CallbackFromNotifyWaits", TPL_CALLBACK, TPL_NOTIFY, false, TPL_CALLBACK},
        ListenerTplCase{"NotifyFromNotifyWaits", TPL_NOTIFY, TPL_NOTIFY, false, TPL_NOTIFY},
        ListenerTplCase{"NotifyFromHighWaits", TPL_NOTIFY, TPL_HIGH_LEVEL, false, TPL_NOTIFY}),
    [](const auto &info) { return std::string(info.param.Label); });

TEST_F(RscTest, RegisterRefusesATplThatIsNotOne) {
  // TPL_APPLICATION is a real level but is refused as well, as a listener's event has to sit above
  // it. The others fall between the defined levels or outside them.
  for (EFI_TPL tpl : {EFI_TPL(0), TPL_APPLICATION, EFI_TPL(5), EFI_TPL(12), EFI_TPL(0x20)})
    EXPECT_EQ(rsc_->Register(ListenerA, tpl), EFI_INVALID_PARAMETER) << tpl;
  EXPECT_TRUE(rscModel_.Listeners().empty());
  EXPECT_EQ(Report(), 0u);
  for (EFI_TPL tpl : {TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
    EXPECT_EQ(rsc_->Register(ListenerA, tpl), EFI_SUCCESS) << tpl;
    // Without this the next pass would get EFI_ALREADY_STARTED for the same function.
    EXPECT_EQ(rsc_->Unregister(ListenerA), EFI_SUCCESS);
  }
}

// What a deferred listener sees: the report as it was made, though the reporter's data is
// gone by then; and a listener unregistered before its event runs is never called.
struct SeenReport {
  uint32_t Instance = 0;
  bool HasCallerId = false;
  EFI_GUID CallerId{};
  std::vector<uint8_t> Data;
} gSeen;

EFIAPI EFI_STATUS RecordingListener(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32 instance,
                                    EFI_GUID *callerId, EFI_STATUS_CODE_DATA *data) {
  gSeen.Instance = instance;
  gSeen.HasCallerId = callerId != nullptr;
  if (callerId != nullptr) gSeen.CallerId = *callerId;
  if (data != nullptr) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    // The block describes its own length: HeaderSize bytes of header followed by Size bytes of
    // payload.
    gSeen.Data.assign(bytes, bytes + data->HeaderSize + data->Size);
  }
  return EFI_SUCCESS;
}

TEST_F(RscTest, DeferredListenerGetsACopyOfTheReport) {
  gSeen = {};
  ASSERT_EQ(rsc_->Register(RecordingListener, TPL_CALLBACK), EFI_SUCCESS);
  // TPL_NOTIFY is above the listener's TPL_CALLBACK, which forces the deferred path.
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  {
    struct {
      EFI_STATUS_CODE_DATA Header;
      uint8_t Payload[3];
    } data = {{sizeof(EFI_STATUS_CODE_DATA), 3, kTestGroup}, {0xA1, 0xA2, 0xA3}};
    EFI_GUID caller = kTestProtocol;
    rscModel_.ReportStatusCode(EFI_PROGRESS_CODE, 0x1234, 7, &caller, &data.Header);
    // Overwriting the buffer and the GUID before the event runs means that a model which kept only
    // the pointers would deliver 0xEE bytes and the wrong caller.
    std::memset(&data, 0xEE, sizeof data);
    caller = kOtherProtocol;
  }
  EXPECT_EQ(gSeen.Instance, 0u) << "not called before the TPL drops";
  bs_->RestoreTPL(old);
  EXPECT_EQ(gSeen.Instance, 7u);
  ASSERT_TRUE(gSeen.HasCallerId);
  EXPECT_TRUE(GuidEqual(gSeen.CallerId, kTestProtocol));
  ASSERT_EQ(gSeen.Data.size(), sizeof(EFI_STATUS_CODE_DATA) + 3);
  // HeaderSize is the first field, a little-endian 16-bit value small enough to fit in its low
  // byte.
  EXPECT_EQ(gSeen.Data[0], sizeof(EFI_STATUS_CODE_DATA));
  EXPECT_EQ(gSeen.Data.back(), 0xA3);
}

TEST_F(RscTest, ListenerUnregisteredBeforeItsEventRunsIsNotCalled) {
  rsc_->Register(ListenerB, TPL_CALLBACK);
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  // The count is 1 because the event is queued, even though the callback never gets to run.
  EXPECT_EQ(Report(), 1u);
  EXPECT_EQ(rsc_->Unregister(ListenerB), EFI_SUCCESS);
  bs_->RestoreTPL(old);
  EXPECT_TRUE(gListeners.Calls.empty());
  // A cancelled event leaves no dispatch record either.
  EXPECT_TRUE(fw_.Dispatches().empty());
}

TEST_F(RscTest, UnregisterInsideTheCallbackIsSafe) {
  gListeners.UnregisterSelf = true;
  rsc_->Register(ListenerA, TPL_HIGH_LEVEL);
  rsc_->Register(ListenerB, TPL_HIGH_LEVEL);
  // A removes itself while the report is still going through the listeners. B must still be
  // reached, so the removal may not shift B out of the walk.
  EXPECT_EQ(Report(), 2u);
  EXPECT_EQ(Report(), 1u);  // A is gone, B stays
  EXPECT_EQ(gListeners.Calls.back().first, "B");
  EXPECT_EQ(rscModel_.Listeners().size(), 1u);
  EXPECT_EQ(rsc_->Unregister(ListenerA), EFI_NOT_FOUND);
}

TEST_F(RscTest, ListenerUnregisteredByAnEarlierOneIsNotCalled) {
  gListeners.UnregisterOther = true;
  rsc_->Register(ListenerA, TPL_NOTIFY);
  rsc_->Register(ListenerB, TPL_NOTIFY);
  // B was registered when the report began but is gone by its turn, so it is neither called nor
  // counted.
  EXPECT_EQ(Report(), 1u);
  EXPECT_EQ(gListeners.Calls.size(), 1u);
  // Registering again after an unregister is allowed.
  gListeners.UnregisterOther = false;
  EXPECT_EQ(rsc_->Register(ListenerB, TPL_NOTIFY), EFI_SUCCESS);
  // The flag is cleared by now, so A leaves B registered and both are reached.
  EXPECT_EQ(Report(), 2u);
}

// ---- PCD --------------------------------------------------------------------------------

constexpr EFI_GUID kTokenSpace = {
    0x977C97C1, 0x47E1, 0x4B6B, {0x96, 0x69, 0x43, 0x66, 0x99, 0xCB, 0xE4, 0x5B}};

TEST_F(FirmwareTest, PcdValuesByTokenSpaceAndToken) {
  // The model's own Set creates the value. The protocol's Set32 below only changes tokens that
  // exist.
  pcdModel_.Set(kTokenSpace, 0x200001, 0x10000000);
  pcdModel_.SetBytes(kTokenSpace, 5, {1, 2, 3});
  EFI_PCD_PROTOCOL *pcd = pcdModel_.Interface();
  fw_.SetPhase("entry");
  EXPECT_EQ(pcd->Get32(&kTokenSpace, 0x200001), 0x10000000u);
  EXPECT_EQ(pcd->Get8(&kTokenSpace, 0x200001), 0u);  // low byte of the stored value
  EXPECT_EQ(pcd->Get32(&kTestGroup, 0x200001), 0u);  // same token, other space
  EXPECT_EQ(pcd->Get32(&kTokenSpace, 0x999), 0u);
  EXPECT_EQ(pcd->GetSize(&kTokenSpace, 5), 3u);
  auto *bytes = static_cast<uint8_t *>(pcd->GetPtr(&kTokenSpace, 5));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[2], 3);
  EXPECT_EQ(pcd->GetPtr(&kTokenSpace, 6), nullptr);
  EXPECT_EQ(pcd->Set32(&kTokenSpace, 0x200001, 7), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(&kTokenSpace, 0x200001), 7u);
  // Setting an unknown token fails without creating it, and does not count among the unknown
  // reads.
  EXPECT_EQ(pcd->Set32(&kTokenSpace, 0x999, 7), EFI_NOT_FOUND);

  auto unknown = pcdModel_.UnknownReads();
  // The three are the Get32 in the other token space, the Get32 of 0x999 and the GetPtr of token
  // 6. The getters still return 0 or null, so this list is what tells a missing value from a
  // stored 0.
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_TRUE(GuidEqual(unknown[0].TokenSpace, kTestGroup));
  EXPECT_EQ(unknown[1].Token, 0x999u);
  EXPECT_STREQ(unknown[1].Getter, "Get32");
  EXPECT_EQ(unknown[1].Phase, "entry");
  // Reads counts known and unknown lookups alike, including GetSize and GetPtr: five that found a
  // value and three that did not.
  EXPECT_EQ(pcdModel_.Reads().size(), 8u);
}

TEST_F(FirmwareTest, TokenPcdGetBoolByTokenNumber) {
  tokenPcdModel_.SetBool(464, true);
  tokenPcdModel_.Set(465, 0x100, 2);  // low byte 0: FALSE
  TokenPcdProtocol *pcd = tokenPcdModel_.Interface();
  EXPECT_EQ(pcd->GetBool(464), TRUE);
  EXPECT_EQ(pcd->GetBool(465), FALSE);
  // The full 16-bit value is intact, so the FALSE above comes from GetBool looking at the low byte
  // alone.
  EXPECT_EQ(pcd->Get16(465), 0x100);
  // An unknown token also reads as FALSE, but unlike 465 it is recorded as an unknown read.
  EXPECT_EQ(pcd->GetBool(466), FALSE);
  ASSERT_EQ(tokenPcdModel_.UnknownReads().size(), 1u);
  EXPECT_EQ(tokenPcdModel_.UnknownReads()[0].Token, 466u);
  EXPECT_FALSE(tokenPcdModel_.UnknownReads()[0].HasTokenSpace);
}

// ---- Shared data area -------------------------------------------------------------------

TEST_F(FirmwareTest, SharedDataAreaIsZeroFilledAndHostReadable) {
  sim::SharedDataAreaModel &area = sharedDataModel_;
  EXPECT_EQ(area.Size(), 4096u);
  EXPECT_FALSE(area.Written(0, 4096));
  fw_.InstallProtocol(sim::SharedDataAreaModel::Guid(), area.Interface());
  void *interface = nullptr;
  // Spelled out here instead of taken from the model, so that the lookup fails if the model's GUID
  // ever changes.
  const EFI_GUID guid = *sim::GuidFromString("C77AE556-40A3-41C0-ACE6-71438C60F871");
  ASSERT_EQ(bs_->LocateProtocol(&guid, nullptr, &interface), EFI_SUCCESS);
  auto *data = *static_cast<uint8_t **>(interface);  // first member: the data area
  uint32_t address = 0xCAFE0000;
  // The store goes straight through the pointer with no call into the model, so Read32 and Written
  // have to find it in the memory itself.
  std::memcpy(data + 2588, &address, 4);
  EXPECT_EQ(area.Read32(2588), 0xCAFE0000u);
  EXPECT_TRUE(area.Written(2588, 4));
  // Four bytes from 4094 would end at 4098, past the 4096-byte area.
  EXPECT_EQ(area.Read32(4094), 0u);  // does not fit: nothing read outside
  area.Resize(100);
  EXPECT_EQ(area.Size(), 100u);
  EXPECT_FALSE(area.Written(0, 100));
}

}  // namespace
}  // namespace firmware_test
