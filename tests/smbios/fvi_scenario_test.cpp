// The version sources' and the LAN gate's scenario sections: what they accept and how a
// wrong value is named.
#include "tests/smbios/fvi_fixture.h"

namespace fvi_test {
namespace {

// Loads the JSON without running a boot, so this covers parsing alone. The first image names a
// firmware file and the second gives raw path bytes, the two ways to state a path.
TEST(FviScenario, SectionsReadAsWritten) {
  const sim::Scenario s = sim::LoadScenarioJson(R"({
    "firmware": {
      "driver_images": [
        {"name": "net", "when": "before_entry", "firmware_file": "C358B1F8-8A88-40B6-89BB-28ECD6EDDB24", "version": "0x01020304"},
        {"when": "after_entry", "file_path": "7FFF0400"}
      ],
      "pxe_base_code": {"when": "before_ready_to_boot"},
      "gop_version": {"when": "after_entry", "text": "9.0.1080"},
      "platform_ready": {"when": "before_end_of_dxe"}
    },
    "machine": {"lan_gate": {"register": "0x0", "block_register": "0x7FFF"}}
  })");
  const auto &images = s.ModelSpec<sim::DriverImagesSpec>().images;
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].filePath, sim::FirmwareFilePath(documented::NetworkDriverFile));
  // The loader appends the 4-byte end node itself when the path comes from "firmware_file".
  EXPECT_EQ(images[0].filePath.size(), 24u) << "a 20-byte file node and the end node";
  EXPECT_EQ(images[0].version, 0x01020304u);
  EXPECT_EQ(images[1].filePath, (std::vector<uint8_t>{0x7F, 0xFF, 4, 0}));
  // A version left out stays empty and does not become 0, since 0 would be a binding with a
  // version of its own.
  EXPECT_FALSE(images[1].version.has_value());
  EXPECT_EQ(s.ModelSpec<sim::PxeBaseCodeSpec>().when, sim::BootPoint::BeforeReadyToBoot);
  // The JSON text is held as UTF-16, the form in which the tests compare it.
  EXPECT_EQ(s.ModelSpec<sim::GopVersionSpec>().text, u"9.0.1080");
  EXPECT_EQ(s.ModelSpec<sim::PlatformReadySpec>().when, sim::BootPoint::BeforeEndOfDxe);
  EXPECT_EQ(s.ModelSpec<sim::LanGateSpec>().registerValue, 0u);
  EXPECT_EQ(s.ModelSpec<sim::LanGateSpec>().blockValue, 0x7FFFu);
}

// Each input has one mistake, and the error must name the exact path of the field, with the index
// for list elements.
TEST(FviScenario, WrongValuesNameTheirField) {
  struct Case {
    // In the raw paths, bytes 2 and 3 of a node are its little-endian length: "04061400" claims 20
    // bytes but has 4, and "04060000" claims 0, less than its own header. The GUID under
    // "protocols" is refused there and the message points to its own section,
    // firmware.gop_version. The gate value 0x100000000 needs 33 bits, one more than the register
    // has.
    const char *json, *field, *problem;
  } cases[] = {
      {R"({"firmware": {"platform_ready": {}}})", "firmware.platform_ready", "needs \"when\""},
      {R"({"firmware": {"pxe_base_code": {"when": "soon"}}})", "firmware.pxe_base_code.when",
       "expected one of"},
      {R"({"firmware": {"gop_version": {"when": "after_entry"}}})", "firmware.gop_version",
       "one of \"text\" and \"status\""},
      {R"({"firmware": {"gop_version": {"when": "after_entry", "text": "1", "status": "EFI_DEVICE_ERROR"}}})",
       "firmware.gop_version", "one of \"text\" and \"status\""},
      {R"({"firmware": {"gop_version": {"when": "after_entry", "status": "EFI_SUCCESS"}}})",
       "firmware.gop_version.status", "error status"},
      {R"({"firmware": {"gop_version": {"when": "after_entry", "text": "9.é"}}})",
       "firmware.gop_version.text", "ASCII"},
      {R"({"firmware": {"driver_images": [{"when": "before_entry"}]}})",
       "firmware.driver_images[0]", "one of \"firmware_file\" and \"file_path\""},
      {R"({"firmware": {"driver_images": [{"when": "before_entry", "file_path": "04061400"}]}})",
       "firmware.driver_images[0].file_path", "runs past the end"},
      {R"({"firmware": {"driver_images": [{"when": "before_entry", "file_path": "04060000"}]}})",
       "firmware.driver_images[0].file_path", "shorter than 4 bytes"},
      {R"({"firmware": {"driver_images": [{"when": "before_entry", "file_path": "7FFF040000"}]}})",
       "firmware.driver_images[0].file_path", "bytes follow the end node"},
      {R"({"firmware": {"driver_images": [{"when": "before_entry", "file_path": "0404060061000000"}]}})",
       "firmware.driver_images[0].file_path", "does not end with the end node"},
      {R"({"protocols": [{"protocol": "651B7EBD-CE13-41D0-82E5-A063ABBE9BB6", "when": "after_entry"}]})",
       "protocols[0].protocol", "firmware.gop_version"},
      {R"({"machine": {"lan_gate": {"register": "0x100000000"}}})", "machine.lan_gate.register",
       ""},
  };
  for (const auto &c : cases) {
    // Loading and booting share one try block, so an error from either step is checked the same
    // way.
    try {
      // Scheduled protocols are checked when the platform is built.
      sim::RunBoot(sim::LoadScenarioJson(c.json));
      // Reached when nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const sim::ScenarioError &e) {
      // The field must match exactly, while the problem need only occur somewhere in the message,
      // which leaves its wording free to change around that phrase.
      EXPECT_EQ(e.Field(), c.field) << c.json << "\n" << e.what();
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << c.json << "\n"
                                                                          << e.what();
    }
  }
}

}  // namespace
}  // namespace fvi_test
