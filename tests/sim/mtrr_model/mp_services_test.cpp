// The MP services model: every application processor runs the procedure at the same time on
// a thread of its own, bound to its own simulated processor, and the call blocks until all
// are done.
#include "sim/protocols/mp_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/cpu/cpu.h"
#include "driver/mtrr/ready_to_boot.h"
#include "driver/mtrr/register_access.h"
#include "sim/machine/mtrr_model.h"
#include "sim/mtrr_model/update_sequence.h"
#include "sim/report/mtrr_report.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kProbeMsr = 0x1234;  // a scratch MSR every test processor has

// Each caller waits until `expected` callers have arrived, or until the limit passes, so an
// implementation that runs the APs one at a time fails instead of hanging.
class Rendezvous {
 public:
  explicit Rendezvous(unsigned expected) : expected_(expected) {}
  // The arrival count never goes down, so one object serves one meeting only. wait_for releases
  // the mutex while waiting, which lets the others arrive, and returns the value of the condition
  // at the end. With 3 expected, the first two callers sleep and the third finds 3 >= 3 at once
  // and has already woken them.
  bool ArriveAndWait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned arrived_ = 0;
  const unsigned expected_;
};

struct Visit {
  unsigned Bound = 0;  // processor bound to the thread
  // No processor here has this number, so a WhoAmI call that leaves it unwritten fails the later
  // comparison with Bound.
  UINTN WhoAmI = ~UINTN(0);
  EFI_STATUS WhoAmIStatus = EFI_SUCCESS;
  std::thread::id Thread;
  // Stays true when the probe has no rendezvous, since nothing then sets it.
  bool MetTheOthers = true;
};

// Shared by all the procedures of one startup through their void pointer. Mp and Meeting are set
// before the startup and only read by the procedures; Visits is changed under Mutex, and the two
// counters are atomic because they are updated outside it.
struct Probe {
  sim::MpServicesModel *Mp = nullptr;
  Rendezvous *Meeting = nullptr;  // null: no rendezvous
  std::mutex Mutex;
  std::vector<Visit> Visits;
  std::atomic<unsigned> Running{0}, MostAtOnce{0};
};

EFIAPI void VisitAp(void *argument) {
  auto *probe = static_cast<Probe *>(argument);
  // fetch_add returns the count before this call, so 1 is added to include the caller itself.
  const unsigned now = probe->Running.fetch_add(1) + 1;
  unsigned seen = probe->MostAtOnce.load();
  // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3 and seen =
  // 1, if another thread stores 2 first, the exchange fails, seen becomes 2, and the next round
  // stores 3. The loop ends without a store once the maximum is at least `now`.
  while (now > seen && !probe->MostAtOnce.compare_exchange_weak(seen, now)) {
  }
  Visit visit;
  visit.Bound = sim::CurrentProcessor()->Index();
  visit.WhoAmIStatus = probe->Mp->Interface()->WhoAmI(probe->Mp->Interface(), &visit.WhoAmI);
  visit.Thread = std::this_thread::get_id();
  if (probe->Meeting != nullptr)
    visit.MetTheOthers = probe->Meeting->ArriveAndWait(2000ms);
  else
    std::this_thread::sleep_for(2ms);  // room for an overlap a one-at-a-time run must not show
  // The value differs for each processor and from the initial 0, for example 0x102 on processor 2,
  // so a write that landed on the wrong processor shows up.
  cpu::WriteMsr(kProbeMsr, 0x100 + visit.Bound);  // lands on the bound processor
  // Leaves the count before taking the mutex, so waiting to record the visit does not count as
  // running.
  probe->Running.fetch_sub(1);
  std::lock_guard lock(probe->Mutex);
  probe->Visits.push_back(visit);
}

class MpServices : public testing::Test {
 protected:
  // TEST_F uses the default of 4 processors: the boot processor 0 and the APs 1 to 3, numbers the
  // tests rely on throughout.
  explicit MpServices(unsigned processors = 4) : machine_(processors), mp_(machine_) {
    for (unsigned i = 0; i < processors; ++i) machine_.Cpu(i).DefineMsr(kProbeMsr, 0);
    probe_.Mp = &mp_;
  }

  EFI_MP_SERVICES_PROTOCOL *Mp() { return mp_.Interface(); }
  // Puts the wait event and the timeout last so that they can be left out; the protocol itself
  // takes them before the argument. The timeout is in microseconds.
  EFI_STATUS StartAll(EFI_AP_PROCEDURE procedure, BOOLEAN singleThread, void *argument,
                      EFI_EVENT waitEvent = nullptr, UINTN timeoutUs = 0,
                      UINTN **failed = nullptr) {
    return Mp()->StartupAllAPs(Mp(), procedure, singleThread, waitEvent, timeoutUs, argument,
                               failed);
  }
  // Lists the processors in the order in which they recorded their visits, which is arbitrary
  // after a concurrent run. It reads Visits without the mutex, so call it only when no startup is
  // running.
  std::vector<unsigned> VisitedProcessors() {
    std::vector<unsigned> bound;
    for (const auto &v : probe_.Visits) bound.push_back(v.Bound);
    return bound;
  }

  // The order of these members matters: the model and the binding refer to the machine, so it is
  // built first and destroyed after them. The binding makes the test's own thread act as the boot
  // processor, which the services need from their caller.
  sim::Machine machine_;
  sim::MpServicesModel mp_;
  sim::ProcessorBinding binding_{machine_.Bsp()};
  Probe probe_;
};

TEST_F(MpServices, StartupAllApsRunsEveryApAtTheSameTimeOnItsOwnProcessor) {
  // Three APs must be inside the procedure together. If they ran one at a time, the first would
  // wait out its 2 seconds alone and record MetTheOthers as false.
  Rendezvous meeting(3);
  probe_.Meeting = &meeting;
  ASSERT_EQ(StartAll(VisitAp, FALSE, &probe_), EFI_SUCCESS);

  // Blocking: every procedure has finished when the call returns.
  ASSERT_EQ(probe_.Visits.size(), 3u);
  // Sorted because concurrent APs may record their visits in any order.
  std::vector<unsigned> bound = VisitedProcessors();
  std::sort(bound.begin(), bound.end());
  EXPECT_EQ(bound, (std::vector<unsigned>{1, 2, 3}));
  std::vector<std::thread::id> threads;
  for (const auto &v : probe_.Visits) {
    EXPECT_TRUE(v.MetTheOthers) << "AP " << v.Bound << " ran while the others did not";
    EXPECT_EQ(v.WhoAmIStatus, EFI_SUCCESS);
    EXPECT_EQ(v.WhoAmI, v.Bound);
    EXPECT_NE(v.Thread, std::this_thread::get_id());
    threads.push_back(v.Thread);
  }
  // Sorting puts equal ids side by side, where unique can find them; it returns the end only if no
  // thread served two APs.
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end()) << "one thread per AP";
  EXPECT_EQ(machine_.Bsp().Msr(kProbeMsr), 0u);
  for (unsigned i = 1; i < 4; ++i) EXPECT_EQ(machine_.Cpu(i).Msr(kProbeMsr), 0x100u + i);

  const auto startups = mp_.Startups();
  ASSERT_EQ(startups.size(), 1u);
  EXPECT_EQ(startups[0].MostAtOnce, 3u);
  EXPECT_EQ(startups[0].Status, EFI_SUCCESS);
  EXPECT_EQ(sim::CurrentProcessor(), &machine_.Bsp()) << "the caller stays on the BSP";
}

TEST_F(MpServices, SingleThreadRunsTheApsOneAfterAnother) {
  ASSERT_EQ(StartAll(VisitAp, TRUE, &probe_), EFI_SUCCESS);
  // Compared without sorting, because here the ascending order is itself part of what is tested.
  EXPECT_EQ(VisitedProcessors(), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(probe_.MostAtOnce.load(), 1u);
  for (unsigned i = 1; i < 4; ++i) EXPECT_EQ(machine_.Cpu(i).Msr(kProbeMsr), 0x100u + i);
}

TEST_F(MpServices, RefusedStartups) {
  // EFI_EVENT is a plain pointer, so the address of any object stands for an event; it only has to
  // be non-null.
  int marker = 0;
  EXPECT_EQ(StartAll(nullptr, FALSE, &probe_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StartAll(VisitAp, FALSE, &probe_, /*waitEvent=*/&marker), EFI_UNSUPPORTED);
  EXPECT_EQ(Mp()->StartupThisAP(Mp(), VisitAp, 2, &marker, 0, &probe_, nullptr), EFI_UNSUPPORTED);
  // Number 0 is the boot processor, which exists but cannot be started as an AP. Number 4 is the
  // first one past the end, hence the different status in the next check.
  EXPECT_EQ(Mp()->StartupThisAP(Mp(), VisitAp, 0, nullptr, 0, &probe_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mp()->StartupThisAP(Mp(), VisitAp, 4, nullptr, 0, &probe_, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Mp()->StartupThisAP(Mp(), nullptr, 1, nullptr, 0, &probe_, nullptr),
            EFI_INVALID_PARAMETER);
  // The refusals must come before any procedure runs, and they leave no entry in the startup
  // record either.
  EXPECT_TRUE(probe_.Visits.empty());
  EXPECT_TRUE(mp_.Startups().empty());
}

TEST_F(MpServices, StartupThisApRunsOneAp) {
  BOOLEAN finished = FALSE;
  ASSERT_EQ(Mp()->StartupThisAP(Mp(), VisitAp, 2, nullptr, 0, &probe_, &finished), EFI_SUCCESS);
  EXPECT_EQ(VisitedProcessors(), (std::vector<unsigned>{2}));
  EXPECT_EQ(probe_.Visits[0].WhoAmI, 2u);
  EXPECT_EQ(machine_.Cpu(2).Msr(kProbeMsr), 0x102u);
  // A neighbouring AP keeps its initial 0, so the procedure ran on the requested processor only.
  EXPECT_EQ(machine_.Cpu(1).Msr(kProbeMsr), 0u);
  EXPECT_EQ(finished, TRUE);
}

TEST_F(MpServices, ProcessorCountsAndInformation) {
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(Mp()->GetNumberOfProcessors(Mp(), &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(enabled, 4u);
  EXPECT_EQ(Mp()->GetNumberOfProcessors(Mp(), nullptr, &enabled), EFI_INVALID_PARAMETER);

  // The cases are the boot processor, the last AP, and the first number that does not exist. Only
  // number 0 carries the BSP bit.
  struct Case {
    UINTN number;
    EFI_STATUS status;
    UINT32 flags;
  } cases[] = {
      {0, EFI_SUCCESS, PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT},
      {3, EFI_SUCCESS, PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT},
      {4, EFI_NOT_FOUND, 0},
  };
  for (const auto &c : cases) {
    EFI_PROCESSOR_INFORMATION info{};
    EXPECT_EQ(Mp()->GetProcessorInfo(Mp(), c.number, &info), c.status) << c.number;
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(info.ProcessorId, c.number);
    EXPECT_EQ(info.StatusFlag, c.flags) << c.number;
    EXPECT_EQ(info.Location.Core, c.number);
  }
  EXPECT_EQ(Mp()->GetProcessorInfo(Mp(), 1, nullptr), EFI_INVALID_PARAMETER);

  // A start value that is no valid number, so the check for 0 proves that the call wrote it.
  UINTN self = 99;
  EXPECT_EQ(Mp()->WhoAmI(Mp(), &self), EFI_SUCCESS);
  EXPECT_EQ(self, 0u);
  EXPECT_EQ(Mp()->SwitchBSP(Mp(), 1, TRUE), EFI_UNSUPPORTED);
}

TEST_F(MpServices, DisabledApsAreSkipped) {
  UINT32 unhealthy = 0;
  // The health flag of 0 clears the health bit along with the enabled bit, which is why the status
  // flags read 0 further down.
  ASSERT_EQ(Mp()->EnableDisableAP(Mp(), 2, FALSE, &unhealthy), EFI_SUCCESS);
  EXPECT_EQ(Mp()->EnableDisableAP(Mp(), 0, FALSE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mp()->EnableDisableAP(Mp(), 7, FALSE, nullptr), EFI_NOT_FOUND);

  UINTN total = 0, enabled = 0;
  ASSERT_EQ(Mp()->GetNumberOfProcessors(Mp(), &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(enabled, 3u);
  EFI_PROCESSOR_INFORMATION info{};
  ASSERT_EQ(Mp()->GetProcessorInfo(Mp(), 2, &info), EFI_SUCCESS);
  EXPECT_EQ(info.StatusFlag, 0u);

  // StartupAllAPs passes over a disabled AP and still succeeds, while naming that AP in
  // StartupThisAP is an error.
  ASSERT_EQ(StartAll(VisitAp, TRUE, &probe_), EFI_SUCCESS);
  EXPECT_EQ(VisitedProcessors(), (std::vector<unsigned>{1, 3}));
  EXPECT_EQ(Mp()->StartupThisAP(Mp(), VisitAp, 2, nullptr, 0, &probe_, nullptr),
            EFI_INVALID_PARAMETER);

  // Processor 2 is already disabled, so this leaves no AP to start. The visit count stays at the 2
  // of the earlier run.
  ASSERT_EQ(Mp()->EnableDisableAP(Mp(), 1, FALSE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mp()->EnableDisableAP(Mp(), 3, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(StartAll(VisitAp, FALSE, &probe_), EFI_NOT_STARTED);
  EXPECT_EQ(probe_.Visits.size(), 2u);
}

TEST(MpServicesAlone, NoApplicationProcessorMeansNotStarted) {
  sim::Machine machine(1);
  sim::MpServicesModel mp(machine);
  sim::ProcessorBinding binding(machine.Bsp());
  Probe probe;
  probe.Mp = &mp;
  EXPECT_EQ(
      mp.Interface()->StartupAllAPs(mp.Interface(), VisitAp, FALSE, nullptr, 0, &probe, nullptr),
      EFI_NOT_STARTED);
  EXPECT_TRUE(probe.Visits.empty());
}

TEST(MpServicesAlone, ForeignInterfaceIsRefused) {
  EFI_MP_SERVICES_PROTOCOL foreign{};
  sim::Machine machine(2);
  sim::MpServicesModel mp(machine);
  sim::ProcessorBinding binding(machine.Bsp());
  // Must still be 7 after both calls: a refused call writes no output.
  UINTN n = 7;
  EXPECT_EQ(mp.Interface()->WhoAmI(&foreign, &n), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp.Interface()->WhoAmI(nullptr, &n), EFI_INVALID_PARAMETER);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(sim::MpServicesModel::FromInterface(mp.Interface()), &mp);
}

// Services that only the boot processor may call, called from an AP.
struct FromApResults {
  sim::MpServicesModel *Mp = nullptr;
  std::mutex Mutex;
  std::vector<EFI_STATUS> Statuses;
};

// A real procedure is needed for the calls made from an AP: a null one is refused with
// EFI_INVALID_PARAMETER, which would hide the refusal of the caller.
EFIAPI void Nothing(void *) {}

EFIAPI void CallServicesFromAp(void *argument) {
  auto *r = static_cast<FromApResults *>(argument);
  EFI_MP_SERVICES_PROTOCOL *mp = r->Mp->Interface();
  UINTN a = 0, b = 0;
  EFI_PROCESSOR_INFORMATION info{};
  // The arguments are otherwise valid, so EFI_DEVICE_ERROR can only come from who is calling. The
  // results go into a local array first, and the mutex is taken only to append them.
  const EFI_STATUS statuses[] = {
      mp->GetNumberOfProcessors(mp, &a, &b),
      mp->GetProcessorInfo(mp, 0, &info),
      mp->StartupAllAPs(mp, Nothing, FALSE, nullptr, 0, nullptr, nullptr),
      mp->StartupThisAP(mp, Nothing, 1, nullptr, 0, nullptr, nullptr),
      mp->EnableDisableAP(mp, 1, FALSE, nullptr),
  };
  std::lock_guard lock(r->Mutex);
  r->Statuses.insert(r->Statuses.end(), std::begin(statuses), std::end(statuses));
}

TEST_F(MpServices, BootProcessorServicesCalledFromAnApFail) {
  FromApResults results;
  results.Mp = &mp_;
  ASSERT_EQ(StartAll(CallServicesFromAp, FALSE, &results), EFI_SUCCESS);
  // Five statuses from each of three APs.
  ASSERT_EQ(results.Statuses.size(), 15u);
  for (EFI_STATUS s : results.Statuses) EXPECT_EQ(s, EFI_DEVICE_ERROR);
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(Mp()->GetNumberOfProcessors(Mp(), &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, 4u) << "no AP was disabled from an AP";
}

// What a procedure throws (the simulated boot ending on an AP) reaches the caller after every
// AP has finished.
struct ApAbort {
  unsigned Processor;
};
// A global, because the procedure is started with a null argument. The test resets it so that a
// repeated run starts from 0.
std::atomic<unsigned> gFinishedBeforeAbort{0};

EFIAPI void AbortOnProcessorTwo(void *) {
  if (sim::CurrentProcessor()->Index() == 2) throw ApAbort{2};
  // The delay makes the order visible: if the exception were passed on at once, the caller could
  // see fewer than 2 finished APs.
  std::this_thread::sleep_for(5ms);
  gFinishedBeforeAbort.fetch_add(1);
}

TEST_F(MpServices, ExceptionFromAnApReachesTheCallerAfterAllFinish) {
  gFinishedBeforeAbort = 0;
  try {
    StartAll(AbortOnProcessorTwo, FALSE, nullptr);
    ADD_FAILURE() << "the exception was lost";
  } catch (const ApAbort &abort) {
    EXPECT_EQ(abort.Processor, 2u);
  }
  EXPECT_EQ(gFinishedBeforeAbort.load(), 2u);
  // The model is free again.
  EXPECT_EQ(StartAll(VisitAp, FALSE, &probe_), EFI_SUCCESS);
}

EFIAPI void SpendTwoMilliseconds(void *) {
  // Advances the machine's virtual clock by 2 ms without sleeping, so the timeout results do not
  // depend on the speed of the host.
  sim::CurrentProcessor()->Owner().Spend(2'000'000);
}

// AllocatePool has no context argument, so the blocks are remembered here for the test to free.
std::vector<void *> gPoolBlocks;
EFIAPI EFI_STATUS TestAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  *buffer = std::malloc(size);
  gPoolBlocks.push_back(*buffer);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

TEST_F(MpServices, TimeoutIsJudgedOnTheVirtualClock) {
  // A non-null junk value, never dereferenced, so the check for nullptr proves that the call
  // cleared it. The limit of 1,000,000 microseconds is 1 second, far above the 2 ms each AP
  // spends.
  UINTN *failed = reinterpret_cast<UINTN *>(1);
  EXPECT_EQ(StartAll(SpendTwoMilliseconds, FALSE, nullptr, nullptr, 1'000'000, &failed),
            EFI_SUCCESS);
  EXPECT_EQ(failed, nullptr);

  // Without a pool the list cannot be handed out.
  EXPECT_EQ(StartAll(SpendTwoMilliseconds, FALSE, nullptr, nullptr, 1000, &failed), EFI_TIMEOUT);
  EXPECT_EQ(failed, nullptr);

  EFI_BOOT_SERVICES bootServices{};
  bootServices.AllocatePool = TestAllocatePool;
  mp_.SetBootServices(&bootServices);
  EXPECT_EQ(StartAll(SpendTwoMilliseconds, TRUE, nullptr, nullptr, 1000, &failed), EFI_TIMEOUT);
  ASSERT_NE(failed, nullptr);
  // Three late processors and the end mark 0xFFFFFFFF make four elements. The limit was 1000
  // microseconds, or 1 ms, against 2 ms spent by each AP.
  EXPECT_EQ(std::vector<UINTN>(failed, failed + 4), (std::vector<UINTN>{1, 2, 3, 0xFFFFFFFF}));
  for (void *block : gPoolBlocks) std::free(block);
  gPoolBlocks.clear();
}

// Every AP loads the same registers at the same time through the instruction layer, with
// the update checker watching each one.
EFIAPI void UpdateMtrrs(void *argument) {
  // All APs read the same sequence object, so it is taken as const; that is also why the caller
  // may cast the const away to fit the void pointer.
  mtrr_test::RunUpdate(*static_cast<const mtrr_test::Sequence *>(argument));
}

TEST(MpServicesMtrrs, ApsUpdateTheirOwnMtrrsConcurrently) {
  sim::Machine machine(4);
  sim::MtrrProcessorSpec spec;
  spec.VariableCount = 2;
  spec.DefType = 0xC00;
  // The boot processor is configured too, so that its untouched registers can be compared with
  // those of the APs.
  for (unsigned i = 0; i < 4; ++i) sim::ConfigureMtrrProcessor(machine.Cpu(i), spec);
  sim::MpServicesModel mp(machine);
  sim::ProcessorBinding binding(machine.Bsp());

  const mtrr_test::Sequence correct;
  ASSERT_EQ(mp.Interface()->StartupAllAPs(mp.Interface(), UpdateMtrrs, FALSE, nullptr, 0,
                                          const_cast<mtrr_test::Sequence *>(&correct), nullptr),
            EFI_SUCCESS);
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(machine.Faults().empty()) << machine.Faults().front();
  const auto images = sim::CaptureMtrrRegisters(machine);
  EXPECT_EQ(images[0].Variable[0], sim::MtrrPair{}) << "the BSP was not part of it";
  for (unsigned i = 1; i < 4; ++i) {
    // Base 0x100000006 is 4 GiB with type 6, WB. In the mask, bit 11 marks the pair valid and the
    // lowest address bit is 32, so the pair covers 4 GiB: [4 GiB, 8 GiB).
    EXPECT_EQ(images[i].Variable[0], (sim::MtrrPair{0x100000006, 0xF00000800})) << i;
    EXPECT_EQ(images[i].Fixed[0], 0x0606060606060606u) << i;
    // Bit 9 of RFLAGS is the interrupt flag.
    EXPECT_EQ(machine.Cpu(i).rflags & (1u << 9), 1u << 9) << "interrupts restored on " << i;
  }

  mtrr_test::Sequence broken;
  broken.clearPge = false;
  ASSERT_EQ(mp.Interface()->StartupAllAPs(mp.Interface(), UpdateMtrrs, FALSE, nullptr, 0, &broken,
                                          nullptr),
            EFI_SUCCESS);
  const auto faults = machine.Faults();
  // One fault for every MTRR write made while CR4.PGE is still set, on each of three APs. The
  // correct run before added none, so the machine's list holds only these.
  EXPECT_EQ(faults.size(), 3 * broken.MtrrWrites());
  for (unsigned i = 1; i < 4; ++i) {
    const std::string who = "processor " + std::to_string(i) + ":";
    EXPECT_EQ(std::count_if(faults.begin(), faults.end(),
                            [&](const std::string &f) {
                              // rfind with position 0 tests for a prefix. The colon in `who` ends
                              // the number, so processor 1 could not match processor 10.
                              return f.rfind(who, 0) == 0 &&
                                     f.find("CR4.PGE set") != std::string::npos;
                            }),
              broken.MtrrWrites())
        << who;
  }
}

// The driver's own restore, on the boot processor and then on every AP at once from one
// shared image, leaves identical registers everywhere and no update-sequence fault.
TEST(MpServicesMtrrs, DriverRestoreLeavesEveryProcessorIdentical) {
  sim::Machine machine(4);
  sim::MtrrProcessorSpec spec;
  spec.PhysicalAddressBits = 39;
  spec.DefType = 0xC00;
  // WB over [0, 2 GiB) on a UC default. This differs from the image restored below, so a processor
  // that was left out would be noticed.
  spec.Variable = {{0x6, 0x7F80000800}};
  for (unsigned i = 0; i < 4; ++i) sim::ConfigureMtrrProcessor(machine.Cpu(i), spec);
  sim::MpServicesModel mp(machine);
  sim::ProcessorBinding binding(machine.Bsp());

  // Pairs that are not filled in stay zero and so not valid; the check of pair 2 at the end
  // expects the restore to leave that pair empty.
  MtrrSettings image{};
  for (auto &fixed : image.Fixed) fixed = 0x0606060606060606;
  image.Variable[0] = {0x80000000, 0x7F80000800};    // UC [2 GiB, 4 GiB)
  image.Variable[1] = {0x2000000000, 0x6000000800};  // UC [128 GiB, 256 GiB)
  image.DefaultType = 0xC06;
  // Runs on the calling thread and so sets the boot processor, which StartupAllAPs does not cover.
  // The APs share the local image, which works because the call blocks until they are done.
  RestoreMtrrSettings(&image);
  ASSERT_EQ(mp.Interface()->StartupAllAPs(mp.Interface(), ApplyMtrrSettingsOnAp, FALSE, nullptr, 0,
                                          &image, nullptr),
            EFI_SUCCESS);

  EXPECT_TRUE(machine.Faults().empty()) << machine.Faults().front();
  const auto images = sim::CaptureMtrrRegisters(machine);
  const sim::report::MtrrAgreement agreement = sim::report::CompareMtrrImages(images);
  EXPECT_TRUE(agreement.AllAgree) << agreement.Differ.front().Processor;
  EXPECT_EQ(images[3].DefType, 0xC06u);
  EXPECT_EQ(images[3].Variable[1], (sim::MtrrPair{0x2000000000, 0x6000000800}));
  EXPECT_EQ(images[3].Variable[2], sim::MtrrPair{});
  ASSERT_EQ(mp.Startups().size(), 1u);
  // The boot processor is not in the list, and the single entry shows that its own restore started
  // no APs.
  EXPECT_EQ(mp.Startups()[0].Processors, (std::vector<unsigned>{1, 2, 3}));
}

}  // namespace
