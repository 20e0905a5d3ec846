// Building the platform from a scenario: what the loader cannot judge alone is refused here,
// before the driver runs, with the field named.
#include <gtest/gtest.h>

#include <string>

#include "sim/scenario/boot_runner.h"
#include "sim/scenario/scenario.h"

namespace {

// A scenario whose protocols list holds one entry, with the given firmware section.
std::string ScheduledProtocol(const char *firmware, const char *protocol, const char *interface) {
  return std::string(R"({"firmware": )") + firmware + R"(, "protocols": [{"protocol": ")" +
         protocol + R"(", "when": "before_entry", "interface": ")" + interface + R"("}]})";
}

// The driver calls through these protocols: a scenario that switches off the model and
// schedules raw bytes under the same GUID would have it call through the bytes.
TEST(ScheduledProtocols, CalledProtocolsAreRefusedAsRawBytes) {
  struct Case {
    const char *firmware;
    const char *guid;
    const char *names;
  } cases[] = {
      {R"({"shared_data_area": false})", "C77AE556-40A3-41C0-ACE6-71438C60F871",
       "shared-data-area"},
      {R"({"smbios": false})", "03583FF6-CB36-4940-947E-B9B39F4AFAF7", "EFI_SMBIOS_PROTOCOL"},
      {R"({"pcd": false})", "13A3F0F6-264A-3EF0-F2E0-DEC512342F34", "EFI_PCD_PROTOCOL"},
      {R"({"token_pcd": false})", "11B34006-D85B-4D0A-A290-D5A571310EF7", "token PCD"},
      {R"({"s3_save_state": false})", "E857CAF6-C046-45DC-BE3F-EE0765FBA887", "EFI_S3_SAVE_STATE"},
      {R"({"status_code_handler": false})", "86212936-0e76-41c8-a03a-2af2fc1c39e2",
       "EFI_RSC_HANDLER"},
      {"{}", "3FDDA605-A76E-4F46-AD29-12F4531B3D08", "EFI_MP_SERVICES_PROTOCOL"},
      {"{}", "26BACCB1-6F42-11D4-BCE7-0080C73C8881", "EFI_CPU_ARCH_PROTOCOL"},
      {"{}", "607F766C-7455-42BE-930B-E4D76DB2720F", "EFI_TCG2_PROTOCOL"},
      {"{}", "5B1B31A1-9562-11D2-8E3F-00A0C969723B", "EFI_LOADED_IMAGE_PROTOCOL"},
  };
  for (const auto &c : cases) {
    const std::string json = ScheduledProtocol(c.firmware, c.guid, "4141414141414141");
    const sim::Scenario scenario = sim::LoadScenarioJson(json);
    try {
      sim::RunBoot(scenario);
      ADD_FAILURE() << "booted: " << json;
    } catch (const sim::ScenarioError &e) {
      EXPECT_EQ(e.Field(), "protocols[0].protocol") << json;
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("call through"), std::string::npos) << e.what();
    }
  }
}

// Protocols the driver only waits for carry no members it calls: bytes are fine. So is a
// GUID one byte away from a called protocol's (all sixteen bytes are compared).
TEST(ScheduledProtocols, WaitedForProtocolsMayBeRawBytes) {
  for (const char *protocol : {"DBC9FD21-FAD8-45B0-9E78-27158867CC93",  // PlatformReadyProtocol
                               "03C4E603-AC28-11D3-9A2D-0090273FC14D",  // PXE base code
                               "30CFE3E7-3DE1-4586-BE20-DEABA1B3B793",  // PCI enumeration complete
                               "03583FF6-CB36-4940-947E-B9B39F4AFAF6"}) {
    const sim::Scenario scenario =
        sim::LoadScenarioJson(ScheduledProtocol("{}", protocol, "00112233"));
    const sim::BootResult boot = sim::RunBoot(scenario);
    EXPECT_TRUE(boot.EntryReturned) << protocol;
    EXPECT_TRUE(boot.Faults.empty()) << protocol;
  }
}

}  // namespace
