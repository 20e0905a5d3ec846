// A fresh machine and firmware per test, and notify functions that record when they ran.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/core/module_state.h"
#include "sim/firmware/firmware.h"
#include "sim/protocols/pcd.h"
#include "sim/protocols/rsc_handler.h"
#include "sim/protocols/s3_save_state.h"
#include "sim/protocols/shared_data_area.h"
#include "sim/protocols/smbios.h"
#include "sim/protocols/token_pcd.h"

namespace firmware_test {

// The date, time and nanoseconds of two EFI_TIME records agree.
inline void ExpectSameTime(const EFI_TIME &actual, const EFI_TIME &expected) {
  EXPECT_EQ(actual.Year, expected.Year);
  EXPECT_EQ(actual.Month, expected.Month);
  EXPECT_EQ(actual.Day, expected.Day);
  EXPECT_EQ(actual.Hour, expected.Hour);
  EXPECT_EQ(actual.Minute, expected.Minute);
  EXPECT_EQ(actual.Second, expected.Second);
  EXPECT_EQ(actual.Nanosecond, expected.Nanosecond);
}

// What a probe notify function saw when it ran.
struct NotifyRun {
  std::string Name;
  EFI_TPL Tpl;
  bool operator==(const NotifyRun &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const NotifyRun &run) {
  return out << run.Name << "@" << run.Tpl;
}

// Context of a probe event: the shared log and the probe's name. A probe can also close
// itself or signal another event from inside its notify function.
struct Probe {
  std::vector<NotifyRun> *Log = nullptr;
  std::string Name;
  EFI_EVENT Self = nullptr;
  bool CloseSelf = false;
  EFI_EVENT SignalFromNotify = nullptr;
};

inline EFIAPI void ProbeNotify(EFI_EVENT event, void *context) {
  auto *probe = static_cast<Probe *>(context);
  sim::Firmware *fw = sim::Firmware::Current();
  probe->Log->push_back(NotifyRun{probe->Name, fw->CurrentTpl()});
  if (probe->SignalFromNotify != nullptr) fw->BootServices()->SignalEvent(probe->SignalFromNotify);
  if (probe->CloseSelf) fw->BootServices()->CloseEvent(event);
}

class FirmwareTest : public ::testing::Test {
 protected:
  // Tests that point the driver at this firmware must not leave it pointing at a dead one.
  ~FirmwareTest() override { DriverModuleReset(); }

  sim::Machine machine_;
  sim::Firmware fw_{machine_};
  EFI_BOOT_SERVICES *bs_ = fw_.BootServices();
  EFI_RUNTIME_SERVICES *rt_ = fw_.RuntimeServices();
  EFI_DXE_SERVICES *ds_ = fw_.DxeServices();
  // The protocol models, alive (not installed) for every test.
  sim::PcdModel pcdModel_{fw_};
  sim::TokenPcdModel tokenPcdModel_{fw_};
  sim::S3SaveStateModel s3Model_{fw_};
  sim::RscHandlerModel rscModel_{fw_};
  sim::SharedDataAreaModel sharedDataModel_;
  sim::SmbiosModel smbiosModel_{fw_};

  // Probes live as long as the test; the returned reference stays valid.
  Probe &NewProbe(std::string name, std::vector<NotifyRun> &log) {
    probes_.push_back(std::make_unique<Probe>());
    Probe &probe = *probes_.back();
    probe.Log = &log;
    probe.Name = std::move(name);
    return probe;
  }

  EFI_EVENT SignalEvent(Probe &probe, EFI_TPL tpl) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, ProbeNotify, &probe, &event), EFI_SUCCESS);
    probe.Self = event;
    return event;
  }

  EFI_EVENT GroupEvent(Probe &probe, EFI_TPL tpl, const EFI_GUID &group) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, ProbeNotify, &probe, &group, &event),
              EFI_SUCCESS);
    probe.Self = event;
    return event;
  }

  std::vector<std::string> Faults() { return machine_.Faults(); }

 private:
  std::vector<std::unique_ptr<Probe>> probes_;
};

inline constexpr EFI_GUID kTestGroup = {
    0x1B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFA}};
inline constexpr EFI_GUID kOtherGroup = {
    0x2B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFB}};
inline constexpr EFI_GUID kTestProtocol = {
    0x3B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFC}};
inline constexpr EFI_GUID kOtherProtocol = {
    0x4B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFD}};

// A variable the service-rule tests write and read: its name and its one byte of data.
inline constexpr CHAR16 kProbeName[] = u"Probe";
inline uint8_t gProbeByte = 1;

}  // namespace firmware_test
