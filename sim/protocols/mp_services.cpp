#include "sim/protocols/mp_services.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <system_error>
#include <thread>

namespace sim {

namespace {

// Live models, so an interface pointer is recognised without reading through it.
std::mutex &RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<MpServicesModel *> &Registry() {
  static std::vector<MpServicesModel *> models;
  return models;
}
// Terminates a FailedCpuList buffer.
constexpr UINTN kEndOfCpuList = 0xFFFFFFFF;

MpServicesModel *Model(EFI_MP_SERVICES_PROTOCOL *This) {
  return MpServicesModel::FromInterface(This);
}

EFI_STATUS EFIAPI GetNumberOfProcessorsEntry(EFI_MP_SERVICES_PROTOCOL *This, UINTN *number,
                                             UINTN *enabled) {
  MpServicesModel *model = Model(This);
  return model ? model->GetNumberOfProcessors(number, enabled) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI GetProcessorInfoEntry(EFI_MP_SERVICES_PROTOCOL *This, UINTN number,
                                        EFI_PROCESSOR_INFORMATION *info) {
  MpServicesModel *model = Model(This);
  return model ? model->GetProcessorInfo(number, info) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI StartupAllApsEntry(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE procedure,
                                     BOOLEAN singleThread, EFI_EVENT waitEvent, UINTN timeoutUs,
                                     VOID *argument, UINTN **failedCpuList) {
  MpServicesModel *model = Model(This);
  return model ? model->StartupAllAps(procedure, singleThread != FALSE, waitEvent, timeoutUs,
                                      argument, failedCpuList)
               : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI StartupThisApEntry(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE procedure,
                                     UINTN number, EFI_EVENT waitEvent, UINTN timeoutUs,
                                     VOID *argument, BOOLEAN *finished) {
  MpServicesModel *model = Model(This);
  return model ? model->StartupThisAp(procedure, number, waitEvent, timeoutUs, argument, finished)
               : EFI_INVALID_PARAMETER;
}

// The boot processor stays where it is.
EFI_STATUS EFIAPI SwitchBspEntry(EFI_MP_SERVICES_PROTOCOL *, UINTN, BOOLEAN) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI EnableDisableApEntry(EFI_MP_SERVICES_PROTOCOL *This, UINTN number, BOOLEAN enable,
                                       UINT32 *healthFlag) {
  MpServicesModel *model = Model(This);
  return model ? model->EnableDisableAp(number, enable != FALSE, healthFlag)
               : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI WhoAmIEntry(EFI_MP_SERVICES_PROTOCOL *This, UINTN *number) {
  MpServicesModel *model = Model(This);
  return model ? model->WhoAmI(number) : EFI_INVALID_PARAMETER;
}

// Virtual time `us` microseconds after `start`, saturating.
uint64_t Deadline(uint64_t startNs, uint64_t us) {
  if (us == 0) return 0;
  const uint64_t ns = us > UINT64_MAX / 1000 ? UINT64_MAX : us * 1000;
  return ns > UINT64_MAX - startNs ? UINT64_MAX : startNs + ns;
}

void NoteAtOnce(std::atomic<unsigned> &most, unsigned now) {
  unsigned seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

MpServicesModel::MpServicesModel(Machine &machine)
    : machine_(machine), aps_(machine.ProcessorCount()) {
  interface_ = {GetNumberOfProcessorsEntry,
                GetProcessorInfoEntry,
                StartupAllApsEntry,
                StartupThisApEntry,
                SwitchBspEntry,
                EnableDisableApEntry,
                WhoAmIEntry};
  std::lock_guard lock(RegistryMutex());
  Registry().push_back(this);
}

MpServicesModel::~MpServicesModel() {
  std::lock_guard lock(RegistryMutex());
  auto &models = Registry();
  models.erase(std::remove(models.begin(), models.end(), this), models.end());
}

MpServicesModel *MpServicesModel::FromInterface(EFI_MP_SERVICES_PROTOCOL *protocol) {
  std::lock_guard lock(RegistryMutex());
  for (MpServicesModel *model : Registry())
    if (protocol != nullptr && model->Interface() == protocol) return model;
  return nullptr;
}

std::vector<MpStartupRecord> MpServicesModel::Startups() const {
  std::lock_guard lock(mutex_);
  return startups_;
}

bool MpServicesModel::CalledFromBsp() const {
  return CurrentProcessor() == &machine_.Bsp();
}

EFI_STATUS MpServicesModel::GetNumberOfProcessors(UINTN *number, UINTN *enabled) {
  if (!CalledFromBsp()) return EFI_DEVICE_ERROR;
  if (number == nullptr || enabled == nullptr) return EFI_INVALID_PARAMETER;
  std::lock_guard lock(mutex_);
  *number = aps_.size();
  *enabled =
      UINTN(std::count_if(aps_.begin(), aps_.end(), [](const ApState &s) { return s.Enabled; }));
  return EFI_SUCCESS;
}

EFI_STATUS MpServicesModel::GetProcessorInfo(UINTN number, EFI_PROCESSOR_INFORMATION *info) {
  if (!CalledFromBsp()) return EFI_DEVICE_ERROR;
  if (info == nullptr) return EFI_INVALID_PARAMETER;
  std::lock_guard lock(mutex_);
  if (number >= aps_.size()) return EFI_NOT_FOUND;
  const ApState &state = aps_[number];
  info->ProcessorId = number;  // the simulated local APIC ID
  info->StatusFlag = (number == 0 ? PROCESSOR_AS_BSP_BIT : 0) |
                     (state.Enabled ? PROCESSOR_ENABLED_BIT : 0) |
                     (state.Healthy ? PROCESSOR_HEALTH_STATUS_BIT : 0);
  info->Location = {0, UINT32(number), 0};
  return EFI_SUCCESS;
}

EFI_STATUS MpServicesModel::WhoAmI(UINTN *number) {
  if (number == nullptr) return EFI_INVALID_PARAMETER;
  Processor *self = CurrentProcessor();
  if (self == nullptr || &self->Owner() != &machine_) return EFI_DEVICE_ERROR;
  *number = self->Index();
  return EFI_SUCCESS;
}

EFI_STATUS MpServicesModel::EnableDisableAp(UINTN number, bool enable, const UINT32 *healthFlag) {
  if (!CalledFromBsp()) return EFI_DEVICE_ERROR;
  std::lock_guard lock(mutex_);
  if (number >= aps_.size()) return EFI_NOT_FOUND;
  if (number == 0) return EFI_INVALID_PARAMETER;  // the boot processor
  aps_[number].Enabled = enable;
  if (healthFlag != nullptr)
    aps_[number].Healthy = (*healthFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0;
  return EFI_SUCCESS;
}

bool MpServicesModel::Claim() {
  std::lock_guard lock(mutex_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void MpServicesModel::Release() {
  std::lock_guard lock(mutex_);
  busy_ = false;
}

void MpServicesModel::Log(MpStartupRecord record) {
  std::lock_guard lock(mutex_);
  startups_.push_back(std::move(record));
}

UINTN *MpServicesModel::FailedList(const std::vector<unsigned> &processors) {
  if (processors.empty() || boot_services_ == nullptr || boot_services_->AllocatePool == nullptr)
    return nullptr;
  void *buffer = nullptr;
  const UINTN size = (processors.size() + 1) * sizeof(UINTN);
  if (EFI_ERROR(boot_services_->AllocatePool(EfiBootServicesData, size, &buffer)) ||
      buffer == nullptr)
    return nullptr;
  auto *list = static_cast<UINTN *>(buffer);
  for (size_t k = 0; k < processors.size(); ++k) list[k] = processors[k];
  list[processors.size()] = kEndOfCpuList;
  return list;
}

MpServicesModel::RunResult MpServicesModel::RunOnAps(const std::vector<unsigned> &aps,
                                                     bool oneAfterAnother,
                                                     EFI_AP_PROCEDURE procedure, void *argument,
                                                     uint64_t deadlineNs) {
  std::mutex errorMutex;
  std::exception_ptr error;
  std::atomic<unsigned> running{0}, most{0};
  std::vector<uint64_t> endNs(aps.size());  // slot k written only by AP k's thread
  std::latch start(ptrdiff_t(oneAfterAnother ? 1 : aps.size()));

  auto runAp = [&](size_t k) {
    ProcessorBinding binding(machine_.Cpu(aps[k]));
    if (!oneAfterAnother) start.arrive_and_wait();  // every AP starts at the same moment
    NoteAtOnce(most, running.fetch_add(1) + 1);
    try {
      CallEfiapi([&] { procedure(argument); });
    } catch (...) {
      std::lock_guard lock(errorMutex);
      if (!error) error = std::current_exception();
    }
    running.fetch_sub(1);
    endNs[k] = machine_.NowNs();
  };
  auto spawn = [&](size_t k) {
    try {
      return std::thread(runAp, k);
    } catch (const std::system_error &e) {
      std::fprintf(stderr, "platinit-sim: cannot start a host thread for processor %u: %s\n",
                   aps[k], e.what());
      std::abort();
    }
  };

  if (oneAfterAnother) {
    for (size_t k = 0; k < aps.size(); ++k) spawn(k).join();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(aps.size());
    for (size_t k = 0; k < aps.size(); ++k) threads.push_back(spawn(k));
    for (auto &thread : threads) thread.join();
  }
  if (error) std::rethrow_exception(error);

  RunResult result;
  result.MostAtOnce = most.load();
  if (deadlineNs != 0)
    for (size_t k = 0; k < aps.size(); ++k)
      if (endNs[k] > deadlineNs) result.TimedOut.push_back(aps[k]);
  return result;
}

EFI_STATUS MpServicesModel::StartupAllAps(EFI_AP_PROCEDURE procedure, bool singleThread,
                                          EFI_EVENT waitEvent, UINTN timeoutUs, void *argument,
                                          UINTN **failedCpuList) {
  if (failedCpuList != nullptr) *failedCpuList = nullptr;
  if (!CalledFromBsp()) return EFI_DEVICE_ERROR;
  if (procedure == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<unsigned> aps;
  {
    std::lock_guard lock(mutex_);
    for (unsigned i = 1; i < aps_.size(); ++i)
      if (aps_[i].Enabled) aps.push_back(i);
  }
  if (aps.empty()) return EFI_NOT_STARTED;
  if (waitEvent != nullptr) return EFI_UNSUPPORTED;  // no non-blocking mode
  if (!Claim()) return EFI_NOT_READY;

  MpStartupRecord record{
      true, reinterpret_cast<const void *>(procedure), argument, singleThread, timeoutUs, aps};
  record.FailedCpuListAsked = failedCpuList != nullptr;
  const RunResult result = RunClaimed(record, singleThread, procedure, argument);
  if (failedCpuList != nullptr) *failedCpuList = FailedList(result.TimedOut);
  Log(record);
  return record.Status;
}

// Runs the procedure on the claimed processors, releases the claim and completes the record.
MpServicesModel::RunResult MpServicesModel::RunClaimed(MpStartupRecord &record,
                                                       bool oneAfterAnother,
                                                       EFI_AP_PROCEDURE procedure, void *argument) {
  record.StartNs = machine_.NowNs();
  RunResult result;
  try {
    result = RunOnAps(record.Processors, oneAfterAnother, procedure, argument,
                      Deadline(record.StartNs, record.TimeoutUs));
  } catch (...) {
    Release();
    throw;
  }
  Release();
  record.EndNs = machine_.NowNs();
  record.MostAtOnce = result.MostAtOnce;
  record.Status = result.TimedOut.empty() ? EFI_SUCCESS : EFI_TIMEOUT;
  return result;
}

EFI_STATUS MpServicesModel::StartupThisAp(EFI_AP_PROCEDURE procedure, UINTN number,
                                          EFI_EVENT waitEvent, UINTN timeoutUs, void *argument,
                                          BOOLEAN *finished) {
  if (!CalledFromBsp()) return EFI_DEVICE_ERROR;
  if (procedure == nullptr) return EFI_INVALID_PARAMETER;
  {
    std::lock_guard lock(mutex_);
    if (number >= aps_.size()) return EFI_NOT_FOUND;
    if (number == 0 || !aps_[number].Enabled) return EFI_INVALID_PARAMETER;
  }
  if (waitEvent != nullptr) return EFI_UNSUPPORTED;  // no non-blocking mode
  if (!Claim()) return EFI_NOT_READY;

  const std::vector<unsigned> aps{unsigned(number)};
  MpStartupRecord record{
      false, reinterpret_cast<const void *>(procedure), argument, false, timeoutUs, aps};
  RunClaimed(record, true, procedure, argument);
  // Blocking mode: Finished is not used by the caller, but say what happened.
  if (finished != nullptr) *finished = TRUE;
  Log(record);
  return record.Status;
}

void MpServicesModel::Attach(BootContext &ctx) {
  SetBootServices(ctx.firmware.BootServices());
  ctx.firmware.InstallProtocol(Guid(), Interface());
}

// Every board has the MP services; they have no scenario section and no report section of
// their own (the MTRR section shows what the processors were given).
const ModelUnit &MpServicesUnit() {
  static const ModelUnit unit{"mp_services", {}, nullptr, MakeModelOnMachine<MpServicesModel>, {}};
  return unit;
}

}  // namespace sim
