// The two TPM protocol models called as the driver calls them: what each refuses as firmware
// does, what a measurement extends and logs, the binary records of their logs, and their
// scenario sections.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/protocols/tcg.h"
#include "sim/protocols/tcg2.h"
#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "tests/documented.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

constexpr char kText[] = "DMA Protection Disabled";
constexpr uint32_t kTextLength = 23;

std::vector<uint8_t> Bytes(const std::string &hex) {
  std::vector<uint8_t> out;
  size_t at = 0;
  EXPECT_TRUE(sim::report::ParseHexBytes(hex, out, at)) << hex;
  return out;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N> &digest) {
  return sim::report::HexBytes(std::vector<uint8_t>(digest.begin(), digest.end()));
}

void Put32(uint8_t *p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// The EFI_TCG2_EVENT of the driver, byte by byte: Size 41, HeaderSize 14, HeaderVersion 1,
// PCR 7, EV_EFI_ACTION, the text.
struct Tcg2Event {
  uint8_t bytes[41] = {};
  Tcg2Event() {
    Put32(bytes, 41);
    Put32(bytes + 4, 14);
    bytes[8] = 1;
    Put32(bytes + 10, 7);
    Put32(bytes + 14, documented::EvEfiAction);
    std::memcpy(bytes + 18, kText, kTextLength);
  }
  EFI_TCG2_EVENT *Get() { return reinterpret_cast<EFI_TCG2_EVENT *>(bytes); }
};

// The TCG_PCR_EVENT of the driver: PCR 7, EV_EFI_ACTION, a digest left zero, EventSize 23.
struct TcgEvent {
  uint8_t bytes[55] = {};
  TcgEvent() {
    Put32(bytes, 7);
    Put32(bytes + 4, documented::EvEfiAction);
    Put32(bytes + 28, kTextLength);
    std::memcpy(bytes + 32, kText, kTextLength);
  }
  TCG_PCR_EVENT *Get() { return reinterpret_cast<TCG_PCR_EVENT *>(bytes); }
};

EFI_PHYSICAL_ADDRESS TextAddress() {
  return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kText);
}

// A call answered EFI_INVALID_PARAMETER by the model's checks is one more call firmware
// refused, named with why, for the verdict's warnings; any other answer adds none.
void ExpectRefusal(size_t before, EFI_STATUS status, const std::string &why) {
  const auto &refused = sim::Firmware::Current()->RefusedCalls();
  ASSERT_EQ(refused.size(), before + (status == EFI_INVALID_PARAMETER ? 1 : 0));
  if (status == EFI_INVALID_PARAMETER)
    EXPECT_NE(refused.back().Call.find(why), std::string::npos) << refused.back().Call;
}

bool AnyExtended(const sim::tpm::PcrBanks &banks) {
  for (bool e : banks.Extended)
    if (e) return true;
  return false;
}

class Tcg2Test : public FirmwareTest {
 protected:
  Tcg2Test() { PowerOn({}); }
  void PowerOn(sim::tpm::TpmSpec spec) {
    spec.present = true;
    model_.PowerOn(spec);
  }
  EFI_STATUS Call(uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t length,
                  EFI_TCG2_EVENT *event) {
    return tcg2_->HashLogExtendEvent(tcg2_, flags, data, length, event);
  }
  sim::Tcg2Model model_{fw_};
  EFI_TCG2_PROTOCOL *tcg2_ = model_.Interface();
};

// Every refusal leaves the banks and the log as they were; only a null DataToHash is a fault.
TEST_F(Tcg2Test, RefusesWhatFirmwareRefuses) {
  struct Case {
    const char *name;
    std::function<void(Tcg2Event &)> edit;
    uint64_t flags;
    bool nullData;
    EFI_STATUS status;
    const char *why;
    bool fault;
  } cases[] = {
      {"Size short of the header", [](Tcg2Event &e) { Put32(e.bytes, 17); }, 0, false,
       EFI_INVALID_PARAMETER, "does not cover Size and the header", false},
      {"HeaderSize 13", [](Tcg2Event &e) { Put32(e.bytes + 4, 13); }, 0, false,
       EFI_INVALID_PARAMETER, "HeaderSize 13", false},
      {"HeaderVersion 2", [](Tcg2Event &e) { e.bytes[8] = 2; }, 0, false, EFI_INVALID_PARAMETER,
       "HeaderVersion 2", false},
      {"PCR 24", [](Tcg2Event &e) { Put32(e.bytes + 10, 24); }, 0, false, EFI_INVALID_PARAMETER,
       "PCR index 24", false},
      {"Size past what one event holds", [](Tcg2Event &e) { Put32(e.bytes, 18 + (1u << 20) + 1); },
       0, false, EFI_INVALID_PARAMETER, "more than the model takes", false},
      {"an unknown flag", [](Tcg2Event &) {}, 0x2, false, EFI_INVALID_PARAMETER, "unknown flags",
       false},
      {"a PE/COFF image", [](Tcg2Event &) {}, 0x10, false, EFI_UNSUPPORTED, "PE/COFF", false},
      {"a null DataToHash", [](Tcg2Event &) {}, 0, true, EFI_INVALID_PARAMETER, "null DataToHash",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t faults = Faults().size(), refusals = fw_.RefusedCalls().size();
    Tcg2Event event;
    c.edit(event);
    EXPECT_EQ(Call(c.flags, c.nullData ? 0 : TextAddress(), kTextLength, event.Get()), c.status);
    EXPECT_NE(model_.Log().Calls.back().Why.find(c.why), std::string::npos)
        << model_.Log().Calls.back().Why;
    EXPECT_EQ(Faults().size(), faults + (c.fault ? 1 : 0));
    ExpectRefusal(refusals, c.status, c.why);
  }
  size_t refusals = fw_.RefusedCalls().size();
  EXPECT_EQ(Call(0, TextAddress(), kTextLength, nullptr), EFI_INVALID_PARAMETER);
  ExpectRefusal(refusals, EFI_INVALID_PARAMETER,
                "HashLogExtendEvent(flags 0x0, 23 byte(s) to hash, no event): no event");
  EFI_TCG2_PROTOCOL other = *tcg2_;
  Tcg2Event event;
  EXPECT_EQ(other.HashLogExtendEvent(&other, 0, TextAddress(), kTextLength, event.Get()),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(AnyExtended(model_.Log().Banks));
  EXPECT_EQ(model_.Log().Events.size(), 1u) << "the Spec ID event alone";
  EXPECT_EQ(model_.Log().Bytes, sim::tpm::SpecIdRecord());
}

// The log's first record, byte by byte: a SHA-1-format EV_NO_ACTION in PCR 0 whose data is
// "Spec ID Event03" for client platforms, version 2.0 errata 0, UINTN of 8 bytes, SHA-1 (20
// bytes) and SHA-256 (32 bytes), no vendor data; then the driver's TCG_PCR_EVENT2 with both
// digests.
TEST_F(Tcg2Test, LogsTheSpecIdEventThenEachMeasurement) {
  Tcg2Event event;
  ASSERT_EQ(Call(0, TextAddress(), kTextLength, event.Get()), EFI_SUCCESS);
  const std::vector<uint8_t> expected = Bytes(
      "00000000 03000000 0000000000000000000000000000000000000000 25000000"
      "53706563204944204576656E74303300 00000000 00 02 00 02 02000000 0400 1400 0B00 2000 00"
      "07000000 07000080 02000000 0400" +
      std::string(documented::DmaActionSha1) + "0B00" + documented::DmaActionSha256 +
      "17000000 444D412050726F74656374696F6E2044697361626C6564");
  EXPECT_EQ(model_.Log().Bytes, expected);
  EXPECT_EQ(Hex(model_.Log().Banks.Sha1[7]), documented::DmaActionPcrSha1);
  EXPECT_EQ(Hex(model_.Log().Banks.Sha256[7]), documented::DmaActionPcrSha256);
  EXPECT_TRUE(model_.Log().Calls.back().Logged);
}

// Extended but not logged: with EFI_TCG2_EXTEND_ONLY (success) and when the log is full
// (EFI_VOLUME_FULL). A failing TPM extends nothing.
TEST_F(Tcg2Test, ExtendsWithoutLoggingAndFailsAsTheScenarioSays) {
  Tcg2Event event;
  ASSERT_EQ(Call(0x1, TextAddress(), kTextLength, event.Get()), EFI_SUCCESS);
  EXPECT_EQ(Hex(model_.Log().Banks.Sha1[7]), documented::DmaActionPcrSha1);
  EXPECT_EQ(model_.Log().Events.size(), 1u);

  sim::tpm::TpmSpec full;
  full.logSize = sim::tpm::SpecIdRecord().size() + sim::tpm::Event2RecordSize(kTextLength) - 1;
  PowerOn(full);
  EXPECT_EQ(Call(0, TextAddress(), kTextLength, event.Get()), EFI_VOLUME_FULL);
  EXPECT_TRUE(model_.Log().Calls.back().Extended);
  EXPECT_FALSE(model_.Log().Calls.back().Logged);
  EXPECT_EQ(model_.Log().Bytes.size(), sim::tpm::SpecIdRecord().size());
  EXPECT_EQ(Hex(model_.Log().Banks.Sha256[7]), documented::DmaActionPcrSha256);

  sim::tpm::TpmSpec failing;
  failing.status = EFI_DEVICE_ERROR;
  PowerOn(failing);
  EXPECT_EQ(Call(0, TextAddress(), kTextLength, event.Get()), EFI_DEVICE_ERROR);
  EXPECT_FALSE(AnyExtended(model_.Log().Banks));

  // A TPM the scenario makes answer EFI_INVALID_PARAMETER fails the call; the call itself was
  // sound, so firmware refused nothing.
  failing.status = EFI_INVALID_PARAMETER;
  PowerOn(failing);
  EXPECT_EQ(Call(0, TextAddress(), kTextLength, event.Get()), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw_.RefusedCalls().empty());
}

class TcgTest : public FirmwareTest {
 protected:
  TcgTest() { PowerOn({}); }
  void PowerOn(sim::tpm::TpmSpec spec) {
    spec.present = true;
    model_.PowerOn(spec);
  }
  sim::TcgModel model_{fw_};
  EFI_TCG_PROTOCOL *tcg_ = model_.Interface();
};

// A measurement writes the SHA-1 digest into the caller's event, extends the PCR, appends the
// record, and gives back the event's number in the log and the record's address.
TEST_F(TcgTest, FillsTheDigestAndHandsBackTheRecord) {
  sim::tpm::TpmSpec spec;
  spec.events.push_back({0, 8, {0x31, 0x00}});
  PowerOn(spec);
  TcgEvent event;
  UINT32 number = 99;
  EFI_PHYSICAL_ADDRESS last = 0;
  ASSERT_EQ(tcg_->HashLogExtendEvent(tcg_, TextAddress(), kTextLength, documented::TpmAlgSha,
                                     event.Get(), &number, &last),
            EFI_SUCCESS);
  EXPECT_EQ(sim::report::HexBytes(std::vector<uint8_t>(event.bytes + 8, event.bytes + 28)),
            documented::DmaActionSha1);
  EXPECT_EQ(number, 1u) << "after the firmware's one event";
  const auto &log = model_.Log().Bytes;
  const size_t firstRecord = 4 + 4 + 20 + 4 + 2;
  ASSERT_EQ(log.size(), firstRecord + sizeof event.bytes);
  EXPECT_EQ(last, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(log.data() + firstRecord));
  EXPECT_EQ(std::memcmp(log.data() + firstRecord, event.bytes, sizeof event.bytes), 0)
      << "the record is the event as filled";
  EXPECT_EQ(Hex(model_.Log().Banks.Sha1[7]), documented::DmaActionPcrSha1);
}

TEST_F(TcgTest, RefusesWhatFirmwareRefuses) {
  struct Case {
    const char *name;
    uint32_t algorithm;
    uint32_t pcr;
    bool nullData, nullNumber;
    uint64_t logSize;
    EFI_STATUS scenario;
    EFI_STATUS status;
    const char *why;
    bool fault;
  } cases[] = {
      {"SHA-256 asked", 0x0B, 7, false, false, 65536, EFI_SUCCESS, EFI_UNSUPPORTED,
       "not TPM_ALG_SHA (4)", false},
      {"PCR 24", 4, 24, false, false, 65536, EFI_SUCCESS, EFI_INVALID_PARAMETER, "PCR index 24",
       false},
      {"a null HashData", 4, 7, true, false, 65536, EFI_SUCCESS, EFI_INVALID_PARAMETER,
       "null HashData", true},
      {"a null EventNumber", 4, 7, false, true, 65536, EFI_SUCCESS, EFI_INVALID_PARAMETER,
       "null EventNumber", true},
      {"no room in the log", 4, 7, false, false, 54, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, "no room",
       false},
      {"a failing TPM", 4, 7, false, false, 65536, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
       "as the scenario says", false},
      {"a TPM failing with EFI_INVALID_PARAMETER", 4, 7, false, false, 65536, EFI_INVALID_PARAMETER,
       EFI_INVALID_PARAMETER, "as the scenario says", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::tpm::TpmSpec spec;
    spec.logSize = c.logSize;
    spec.status = c.scenario;
    PowerOn(spec);
    const size_t faults = Faults().size(), refusals = fw_.RefusedCalls().size();
    TcgEvent event;
    Put32(event.bytes, c.pcr);
    UINT32 number = 0;
    EFI_PHYSICAL_ADDRESS last = 0;
    EXPECT_EQ(
        tcg_->HashLogExtendEvent(tcg_, c.nullData ? 0 : TextAddress(), kTextLength, c.algorithm,
                                 event.Get(), c.nullNumber ? nullptr : &number, &last),
        c.status);
    EXPECT_NE(model_.Log().Calls.back().Why.find(c.why), std::string::npos)
        << model_.Log().Calls.back().Why;
    EXPECT_EQ(Faults().size(), faults + (c.fault ? 1 : 0));
    // What the scenario makes the TPM answer is no refusal of the call.
    ExpectRefusal(refusals, c.scenario == EFI_SUCCESS ? c.status : EFI_SUCCESS, c.why);
    EXPECT_FALSE(AnyExtended(model_.Log().Banks));
    EXPECT_TRUE(model_.Log().Bytes.empty());
    EXPECT_EQ(sim::report::HexBytes(std::vector<uint8_t>(event.bytes + 8, event.bytes + 28)),
              std::string(40, '0'))
        << "the digest is left alone";
  }
  UINT32 number = 0;
  EFI_PHYSICAL_ADDRESS last = 0;
  const size_t refusals = fw_.RefusedCalls().size();
  EXPECT_EQ(tcg_->HashLogExtendEvent(tcg_, TextAddress(), kTextLength, 4, nullptr, &number, &last),
            EFI_INVALID_PARAMETER);
  ExpectRefusal(refusals, EFI_INVALID_PARAMETER,
                "EFI_TCG_PROTOCOL.HashLogExtendEvent(23 byte(s) to hash, algorithm 4, no event): "
                "no event");
}

// The sections of both TPMs: what a scenario may say, and the field named when it is wrong.
TEST(TpmScenario, SectionsAreCheckedField) {
  struct Case {
    const char *json;
    const char *field;  // null: accepted
    const char *problem;
  } cases[] = {
      {R"({"firmware": {"tcg2": {"status": "EFI_DEVICE_ERROR", "log_size": 1024,
           "events": [{"pcr": 0, "type": "EV_S_CRTM_VERSION", "text": "1.0"},
                      {"pcr": 23, "type": "0x80000007", "data": "00"}]}}})",
       nullptr, nullptr},
      {R"({"firmware": {"tcg": true, "tcg2": false}})", nullptr, nullptr},
      {R"({"firmware": {"tcg2": {"status": "EFI_SUCCESS"}}})", "firmware.tcg2.status",
       "error status"},
      {R"({"firmware": {"tcg2": {"log_size": 68}}})", "firmware.tcg2.log_size", "at least 69"},
      {R"({"firmware": {"tcg": {"log_size": 2000000}}})", "firmware.tcg.log_size", "out of range"},
      {R"({"firmware": {"tcg2": {"events": [{"pcr": 24, "type": 1, "text": "x"}]}}})",
       "firmware.tcg2.events[0].pcr", "out of range"},
      {R"({"firmware": {"tcg2": {"events": [{"pcr": 0, "type": "EV_NO_ACTION", "text": "x"}]}}})",
       "firmware.tcg2.events[0].type", "Spec ID"},
      {R"({"firmware": {"tcg2": {"events": [{"pcr": 0, "type": "EV_NOPE", "text": "x"}]}}})",
       "firmware.tcg2.events[0].type", "unknown event type"},
      {R"({"firmware": {"tcg": {"events": [{"pcr": 0, "type": 1}]}}})", "firmware.tcg.events[0]",
       "one of \"data\" and \"text\""},
      {R"({"firmware": {"tcg": {"log_size": 40, "events": [{"pcr": 0, "type": 1, "text": "abcdefghi"}]}}})",
       "firmware.tcg.events[0]", "need 41 bytes"},
      {R"({"firmware": {"tcg2": {"banks": 2}}})", "firmware.tcg2.banks", "unknown field"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    try {
      const sim::Scenario s = sim::LoadScenarioJson(c.json);
      EXPECT_EQ(c.field, nullptr) << "accepted";
      if (c.field == nullptr && std::string(c.json).find("EV_S_CRTM") != std::string::npos) {
        const auto &spec = s.ModelSpec<sim::Tcg2Spec>();
        EXPECT_EQ(spec.status, EFI_DEVICE_ERROR);
        ASSERT_EQ(spec.events.size(), 2u);
        EXPECT_EQ(spec.events[0].Type, 8u);
        EXPECT_EQ(spec.events[0].Data, (std::vector<uint8_t>{'1', '.', '0'}));
        EXPECT_EQ(spec.events[1].Pcr, 23u);
        EXPECT_EQ(spec.events[1].Type, documented::EvEfiAction);
      }
    } catch (const sim::ScenarioError &e) {
      ASSERT_NE(c.field, nullptr) << e.what();
      EXPECT_EQ(e.Field(), c.field) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace firmware_test
