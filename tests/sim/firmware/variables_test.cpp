// Variables through the runtime-services table: UEFI semantics, limits, enumeration, the
// write log and the NVRAM file.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>

#include "driver/core/module_state.h"
#include "driver/core/services.h"
#include "tests/sim/firmware/firmware_fixture.h"

namespace firmware_test {
namespace {

// GOOD_GUID further down spells this same GUID as text for the NVRAM files.
constexpr EFI_GUID kVendor = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// The three bits are 1, 2 and 4, so this is the value 7 that the NVRAM texts below use as a
// number.
constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// 8 added to 7 gives 15, the attributes of a complete hardware-error record.
constexpr UINT32 kHwErr = kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
// EFI_HARDWARE_ERROR_VARIABLE, the vendor GUID of hardware-error records.
constexpr EFI_GUID kHwErrVendor = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

// Adds a short form of SetVariable under one fixed vendor. Tests that need another vendor or odd
// arguments call the service table themselves.
class VariableTest : public FirmwareTest {
 protected:
  // Empty data goes out as size 0 with a null pointer, which deletes the variable instead of
  // storing an empty one. Tests use Set(name, kNvBsRt, {}) for that.
  EFI_STATUS Set(const char16_t *name, UINT32 attributes, std::vector<uint8_t> data) {
    return rt_->SetVariable(name, &kVendor, attributes, data.size(),
                            data.empty() ? nullptr : data.data());
  }
};

TEST_F(VariableTest, GetVariableReportsTheNeededSizeThenReadsTheData) {
  ASSERT_EQ(Set(u"Setup", kNvBsRt, {1, 2, 3, 4, 5}), EFI_SUCCESS);
  // Size 0 with no buffer is the question "how big is it"; the answer comes back in size along
  // with EFI_BUFFER_TOO_SMALL.
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(rt_->GetVariable(u"Setup", &kVendor, &attributes, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  // One byte short of the five stored, so a service that copied as much as fits would put a 1 into
  // small[0].
  uint8_t small[4] = {};
  size = sizeof small;
  EXPECT_EQ(rt_->GetVariable(u"Setup", &kVendor, nullptr, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(small[0], 0);  // nothing copied
  uint8_t big[16] = {};
  // size is both input and output: the failed call left 5 in it, and it has to state the capacity
  // of the new buffer before the next read.
  size = sizeof big;
  EXPECT_EQ(rt_->GetVariable(u"Setup", &kVendor, &attributes, &size, big), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(big[4], 5);
  // The byte after the data is still zero, so the read wrote no more than the five bytes it
  // reported.
  EXPECT_EQ(big[5], 0);
  size = sizeof big;
  EXPECT_EQ(rt_->GetVariable(u"Setup", &kVendor, nullptr, &size, big),
            EFI_SUCCESS);  // no attributes
}

TEST_F(VariableTest, GetVariableErrors) {
  ASSERT_EQ(Set(u"Setup", kNvBsRt, {1}), EFI_SUCCESS);
  uint8_t buffer[4];
  UINTN size = sizeof buffer;
  EXPECT_EQ(rt_->GetVariable(u"Other", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
  // The name exists, but under kVendor; name and GUID together identify a variable.
  EXPECT_EQ(rt_->GetVariable(u"Setup", &kTestGroup, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(rt_->GetVariable(nullptr, &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(u"Setup", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(u"Setup", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  // A size that would fit with no buffer behind it is a caller error.
  EXPECT_EQ(rt_->GetVariable(u"Setup", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
}

// One SetVariable call on the variable "V", with what was there before, the status it returns and
// what is left afterwards.
struct SetCase {
  const char *Label;
  UINT32 Attributes;
  size_t Size;
  bool Existing;  // "V" exists before the call with kNvBsRt and 3 bytes
  EFI_STATUS Expected;
  int SizeAfter;  // -1: "V" absent afterwards
};
void PrintTo(const SetCase &c, std::ostream *os) {
  *os << c.Label;
}

class SetVariableTest : public VariableTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetVariableTest, CreatesReplacesAppendsAndDeletes) {
  const SetCase &c = GetParam();
  // The old bytes are 7s and the new ones 0x42, though the checks compare just the sizes: 3 left
  // after a refusal, the new size after a replacement, the sum after an append.
  if (c.Existing) ASSERT_EQ(Set(u"V", kNvBsRt, {7, 7, 7}), EFI_SUCCESS);
  std::vector<uint8_t> data(c.Size, 0x42);
  // Size 0 is passed with a null pointer, so a deletion has to work without data to point at.
  EXPECT_EQ(rt_->SetVariable(u"V", &kVendor, c.Attributes, c.Size, c.Size ? data.data() : nullptr),
            c.Expected);
  // Looks into the firmware's store directly, so a fault in GetVariable cannot hide or fake a
  // result here.
  auto variable = fw_.FindVariable(u"V", kVendor);
  if (c.SizeAfter < 0) {
    EXPECT_FALSE(variable.has_value());
  } else {
    ASSERT_TRUE(variable.has_value());
    EXPECT_EQ(variable->Data.size(), size_t(c.SizeAfter));
  }
  // Refused calls are logged too, with their status. The last entry is the one to look at, because
  // the call that set up an existing "V" is in the log as well.
  const auto &writes = fw_.VariableWrites();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().Status, c.Expected);
  EXPECT_EQ(writes.back().Size, c.Size);
}

// Size 0 deletes, except with the append attribute: AppendNothing keeps the 3 bytes and Append
// makes 3 + 2 = 5. Attributes without an access bit delete as well, even with 5 bytes of data.
// Attributes that differ from the stored ones are refused for a replacement and a deletion alike,
// and the 3 old bytes stay. 0x100 lies above the attribute bits UEFI defines, hence
// EFI_INVALID_PARAMETER, while authenticated writes are known but answered with EFI_UNSUPPORTED.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetVariableTest,
    ::testing::Values(
        SetCase{"Create", kNvBsRt, 4, false, EFI_SUCCESS, 4},
        SetCase{"Replace", kNvBsRt, 9, true, EFI_SUCCESS, 9},
        SetCase{"DeleteBySizeZero", kNvBsRt, 0, true, EFI_SUCCESS, -1},
        SetCase{"DeleteByAttributesZero", 0, 5, true, EFI_SUCCESS, -1},
        SetCase{"DeleteMissing", kNvBsRt, 0, false, EFI_NOT_FOUND, -1},
        SetCase{"DeleteWithOtherAttributes", EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, true,
                EFI_INVALID_PARAMETER, 3},
        SetCase{"ReplaceWithOtherAttributes", EFI_VARIABLE_BOOTSERVICE_ACCESS, 2, true,
                EFI_INVALID_PARAMETER, 3},
        SetCase{"Append", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 2, true, EFI_SUCCESS, 5},
        SetCase{"AppendNothing", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 0, true, EFI_SUCCESS, 3},
        SetCase{"RuntimeWithoutBootService", EFI_VARIABLE_RUNTIME_ACCESS, 2, false,
                EFI_INVALID_PARAMETER, -1},
        SetCase{"HwErrNeedsNvBsRt",
                EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_BOOTSERVICE_ACCESS, 2, false,
                EFI_INVALID_PARAMETER, -1},
        // "V" under the Setup vendor is no hardware-error record (the rules' own table is
        // HardwareErrorRecordRules below).
        SetCase{"HwErrAttributeOnAnotherVariable", kHwErr, 2, false, EFI_INVALID_PARAMETER, -1},
        // Non-volatile is no access attribute: the write deletes, and no variable is stored
        // that the NVRAM file could not carry.
        SetCase{"NonVolatileAloneGivesNoAccess", EFI_VARIABLE_NON_VOLATILE, 2, false, EFI_NOT_FOUND,
                -1},
        SetCase{"Authenticated", kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, 2, false,
                EFI_UNSUPPORTED, -1},
        SetCase{"UnknownBits", kNvBsRt | 0x100, 2, false, EFI_INVALID_PARAMETER, -1}),
    [](const auto &info) { return std::string(info.param.Label); });

// The hardware-error attribute goes only with the hardware-error vendor GUID, a name that
// begins with "HwErrRec", and non-volatile, boot-service and runtime access; firmware refuses
// anything else with EFI_INVALID_PARAMETER and stores nothing, deletions included.
struct HwErrRuleCase {
  const char *Label;
  const char16_t *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  size_t Size;
  UINT32 Existing;  // attributes of the variable there before the call (3 bytes); 0: none
  EFI_STATUS Expected;
  int SizeAfter;  // -1: absent afterwards
};
void PrintTo(const HwErrRuleCase &c, std::ostream *os) {
  *os << c.Label;
}

// Unlike SetVariableTest, the name and the vendor vary here too, since the rules tie the attribute
// to both.
class HardwareErrorRecordRules : public VariableTest,
                                 public ::testing::WithParamInterface<HwErrRuleCase> {};

TEST_P(HardwareErrorRecordRules, AreThoseOfFirmware) {
  const HwErrRuleCase &c = GetParam();
  std::vector<uint8_t> data(c.Size, 0x5A);
  // PresetVariable puts the variable into the store without a SetVariable call, so it leaves no
  // entry in the write log. The log entry checked at the end therefore belongs to the call under
  // test.
  if (c.Existing != 0) fw_.PresetVariable(c.Name, *c.Guid, c.Existing, {1, 2, 3});
  EXPECT_EQ(rt_->SetVariable(c.Name, c.Guid, c.Attributes, c.Size, c.Size ? data.data() : nullptr),
            c.Expected);
  const auto variable = fw_.FindVariable(c.Name, *c.Guid);
  if (c.SizeAfter < 0) {
    EXPECT_FALSE(variable.has_value());
  } else {
    ASSERT_TRUE(variable.has_value());
    EXPECT_EQ(variable->Data.size(), size_t(c.SizeAfter));
  }
  // A refused write has to be in the log with its status; an empty log would make back() invalid.
  ASSERT_FALSE(fw_.VariableWrites().empty());
  EXPECT_EQ(fw_.VariableWrites().back().Status, c.Expected);
}

// The append bit does not count against the record rules: it is an instruction for this write,
// while the stored attributes stay kHwErr.
constexpr UINT32 kHwErrAppend = kHwErr | EFI_VARIABLE_APPEND_WRITE;

// AppendToRecord adds 2 bytes to 3 and ends at 5. "HwErrRe" has seven of the eight prefix
// characters, and the comparison respects case. AttributeAlone shows the order of the checks: the
// record rules come before the rule that no access bit means deletion, so the call is refused and
// the 3 old bytes survive. DeleteUnderOtherVendor likewise keeps its variable. Without the
// attribute, the name and GUID of a record are open to an ordinary variable.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareErrorRecordRules,
    ::testing::Values(
        HwErrRuleCase{"Record", u"HwErrRec0000", &kHwErrVendor, kHwErr, 4, 0, EFI_SUCCESS, 4},
        HwErrRuleCase{"AnyNameAfterThePrefix", u"HwErrRecOther", &kHwErrVendor, kHwErr, 4, 0,
                      EFI_SUCCESS, 4},
        HwErrRuleCase{"ReplaceRecord", u"HwErrRec0001", &kHwErrVendor, kHwErr, 5, kHwErr,
                      EFI_SUCCESS, 5},
        HwErrRuleCase{"AppendToRecord", u"HwErrRec0001", &kHwErrVendor, kHwErrAppend, 2, kHwErr,
                      EFI_SUCCESS, 5},
        HwErrRuleCase{"DeleteRecord", u"HwErrRec0001", &kHwErrVendor, kHwErr, 0, kHwErr,
                      EFI_SUCCESS, -1},
        HwErrRuleCase{"DeleteRecordWithAttributesZero", u"HwErrRec0001", &kHwErrVendor, 0, 0,
                      kHwErr, EFI_SUCCESS, -1},
        // The name and GUID of a record without the attribute: an ordinary variable.
        HwErrRuleCase{"PlainVariableOfThatName", u"HwErrRec0000", &kHwErrVendor, kNvBsRt, 4, 0,
                      EFI_SUCCESS, 4},
        HwErrRuleCase{"OtherVendor", u"HwErrRec0000", &kVendor, kHwErr, 4, 0, EFI_INVALID_PARAMETER,
                      -1},
        HwErrRuleCase{"NameWithoutThePrefix", u"ErrRec0000", &kHwErrVendor, kHwErr, 4, 0,
                      EFI_INVALID_PARAMETER, -1},
        HwErrRuleCase{"PrefixCutShort", u"HwErrRe", &kHwErrVendor, kHwErr, 4, 0,
                      EFI_INVALID_PARAMETER, -1},
        HwErrRuleCase{"PrefixInOtherCase", u"hwerrrec0000", &kHwErrVendor, kHwErr, 4, 0,
                      EFI_INVALID_PARAMETER, -1},
        HwErrRuleCase{"PrefixNotAtTheStart", u"XHwErrRec0000", &kHwErrVendor, kHwErr, 4, 0,
                      EFI_INVALID_PARAMETER, -1},
        HwErrRuleCase{"WithoutRuntimeAccess", u"HwErrRec0000", &kHwErrVendor,
                      kHwErr & ~EFI_VARIABLE_RUNTIME_ACCESS, 4, 0, EFI_INVALID_PARAMETER, -1},
        HwErrRuleCase{"WithoutNonVolatile", u"HwErrRec0000", &kHwErrVendor,
                      kHwErr & ~EFI_VARIABLE_NON_VOLATILE, 4, 0, EFI_INVALID_PARAMETER, -1},
        HwErrRuleCase{"WithBootServiceAccessOnly", u"HwErrRec0000", &kHwErrVendor,
                      EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, 0,
                      EFI_INVALID_PARAMETER, -1},
        // Alone the attribute has no access bit, which would otherwise make the call a deletion.
        HwErrRuleCase{"AttributeAlone", u"HwErrRec0000", &kHwErrVendor,
                      EFI_VARIABLE_HARDWARE_ERROR_RECORD, 4, kNvBsRt, EFI_INVALID_PARAMETER, 3},
        HwErrRuleCase{"DeleteUnderOtherVendor", u"HwErrRec0000", &kVendor, kHwErr, 0, kNvBsRt,
                      EFI_INVALID_PARAMETER, 3},
        HwErrRuleCase{"DeleteMissingRecord", u"HwErrRec0009", &kHwErrVendor, kHwErr, 0, 0,
                      EFI_NOT_FOUND, -1}),
    [](const auto &info) { return std::string(info.param.Label); });

// QueryVariableInfo answers from the store the attributes select: the hardware-error store for
// a hardware-error record, the other store for the rest.
TEST_F(VariableTest, QueryVariableInfoAnswersFromTheStoreTheAttributesSelect) {
  // The four limits all differ, so an answer from the wrong store or the wrong field cannot pass
  // by chance.
  sim::VariableLimits limits;
  limits.MaxVariableSize = 1000;
  limits.TotalStorage = 4000;
  limits.MaxHwErrVariableSize = 300;
  limits.HwErrStorage = 900;
  fw_.SetVariableLimits(limits);
  // A name is counted with its terminator at two bytes per character: "A" takes 2 * 2 = 4 bytes.
  ASSERT_EQ(Set(u"A", kNvBsRt, std::vector<uint8_t>(96)), EFI_SUCCESS);  // 4 + 96 = 100
  // "HwErrRec0000" has twelve characters and a terminator, 13 * 2 = 26 bytes.
  std::vector<uint8_t> record(174);                                      // 26 + 174 = 200
  ASSERT_EQ(rt_->SetVariable(u"HwErrRec0000", &kHwErrVendor, kHwErr, record.size(), record.data()),
            EFI_SUCCESS);
  // With 200 of 900 bytes used, 700 remain in the record store; with 100 of 4000 used, 3900 remain
  // in the other. The append bit changes nothing in the answer. The zeros in the refused rows are
  // placeholders that the loop does not compare.
  const struct {
    UINT32 Attributes;
    EFI_STATUS Status;
    UINT64 MaxStorage, Remaining, MaxSize;
  } cases[] = {
      {kHwErr, EFI_SUCCESS, 900, 700, 300},
      {kHwErr | EFI_VARIABLE_APPEND_WRITE, EFI_SUCCESS, 900, 700, 300},
      {kNvBsRt, EFI_SUCCESS, 4000, 3900, 1000},
      {EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, EFI_SUCCESS, 4000, 3900, 1000},
      {kHwErr & ~EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER, 0, 0, 0},
      {EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER, 0, 0, 0},
      {EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER, 0, 0, 0},
      {0, EFI_INVALID_PARAMETER, 0, 0, 0},
      {kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED, 0, 0, 0},
  };
  for (const auto &c : cases) {
    // Reset on each pass, so that numbers from an earlier row cannot satisfy a later one.
    UINT64 maxStorage = 0, remaining = 0, maxSize = 0;
    EXPECT_EQ(rt_->QueryVariableInfo(c.Attributes, &maxStorage, &remaining, &maxSize), c.Status)
        << "attributes " << c.Attributes;
    // A refused query is judged by its status alone.
    if (c.Status != EFI_SUCCESS) continue;
    EXPECT_EQ(maxStorage, c.MaxStorage) << "attributes " << c.Attributes;
    EXPECT_EQ(remaining, c.Remaining) << "attributes " << c.Attributes;
    EXPECT_EQ(maxSize, c.MaxSize) << "attributes " << c.Attributes;
  }
  // Each store fills on its own: a record over the per-record limit is invalid, one past the
  // store's room finds no resources, while the other store still takes a variable.
  EXPECT_EQ(rt_->SetVariable(u"HwErrRec0001", &kHwErrVendor, kHwErr, 275, record.data()),
            EFI_INVALID_PARAMETER);  // 26 + 275 = 301
  std::vector<uint8_t> big(274);     // 26 + 274 = 300, three of them are 900 with the first
  EXPECT_EQ(rt_->SetVariable(u"HwErrRec0001", &kHwErrVendor, kHwErr, big.size(), big.data()),
            EFI_SUCCESS);
  // After this the record store holds 200 + 300 + 300 = 800 bytes.
  EXPECT_EQ(rt_->SetVariable(u"HwErrRec0002", &kHwErrVendor, kHwErr, big.size(), big.data()),
            EFI_SUCCESS);
  EXPECT_EQ(rt_->SetVariable(u"HwErrRec0003", &kHwErrVendor, kHwErr, 175, big.data()),
            EFI_OUT_OF_RESOURCES);  // 800 + 201 > 900
  // 4 + 996 = 1000 is exactly the largest size allowed, and it fits since the ordinary store has
  // used just 100 of its 4000 bytes.
  EXPECT_EQ(Set(u"B", kNvBsRt, std::vector<uint8_t>(996)), EFI_SUCCESS);
  UINT64 maxStorage = 0, remaining = 0, maxSize = 0;
  ASSERT_EQ(rt_->QueryVariableInfo(kHwErr, &maxStorage, &remaining, &maxSize), EFI_SUCCESS);
  // 900 - 800: the write refused for lack of room took nothing from the store.
  EXPECT_EQ(remaining, 100u);
}

TEST_F(VariableTest, SetVariableRejectsBadNamesAndMissingData) {
  // A valid byte, so that each call below has a single thing wrong with it: no name, an empty
  // name, no GUID, or a size without data.
  uint8_t byte = 1;
  EXPECT_EQ(rt_->SetVariable(nullptr, &kVendor, kNvBsRt, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(u"", &kVendor, kNvBsRt, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(u"V", nullptr, kNvBsRt, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(u"V", &kVendor, kNvBsRt, 1, nullptr), EFI_INVALID_PARAMETER);
  // A refusal must not leave a half-made variable behind.
  EXPECT_TRUE(fw_.Variables().empty());
}

TEST_F(VariableTest, StoreLimitsAndQueryVariableInfo) {
  sim::VariableLimits limits;
  limits.MaxVariableSize = 64;  // name "A" takes 4 bytes of it
  // Room for one variable of the largest size and a smaller one beside it, so both limits can be
  // reached with two writes.
  limits.TotalStorage = 100;
  limits.MaxHwErrVariableSize = 40;
  limits.HwErrStorage = 50;
  fw_.SetVariableLimits(limits);

  UINT64 maxStorage = 0, remaining = 0, maxSize = 0;
  // Asked while the store is still empty, so the remaining room equals the total.
  ASSERT_EQ(rt_->QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxSize), EFI_SUCCESS);
  EXPECT_EQ(maxStorage, 100u);
  EXPECT_EQ(remaining, 100u);
  EXPECT_EQ(maxSize, 64u);

  // Exactly at the limit per variable, which is still allowed.
  EXPECT_EQ(Set(u"A", kNvBsRt, std::vector<uint8_t>(60)), EFI_SUCCESS);            // 4 + 60 = 64
  // 4 + 61 = 65 is one byte over the limit per variable. That is the caller's error, whatever room
  // the store has.
  EXPECT_EQ(Set(u"B", kNvBsRt, std::vector<uint8_t>(61)), EFI_INVALID_PARAMETER);  // too big
  // 4 + 40 = 44 is fine for one variable, but 64 + 44 = 108 does not fit in 100, which is a matter
  // of resources.
  EXPECT_EQ(Set(u"B", kNvBsRt, std::vector<uint8_t>(40)), EFI_OUT_OF_RESOURCES);   // store full
  EXPECT_EQ(Set(u"B", kNvBsRt, std::vector<uint8_t>(32)), EFI_SUCCESS);            // 64 + 36
  ASSERT_EQ(rt_->QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxSize), EFI_SUCCESS);
  // 64 + 36 = 100 fills the store to the last byte. The replacement that follows would need
  // another 54 bytes if the old 64 were still counted.
  EXPECT_EQ(remaining, 0u);
  // Replacing counts the old size as free again.
  EXPECT_EQ(Set(u"A", kNvBsRt, std::vector<uint8_t>(50)), EFI_SUCCESS);

  // Hardware-error records have a store of their own.
  ASSERT_EQ(rt_->QueryVariableInfo(kHwErr, &maxStorage, &remaining, &maxSize), EFI_SUCCESS);
  // The full ordinary store does not show here: the answer is about the other one.
  EXPECT_EQ(maxStorage, 50u);
  EXPECT_EQ(maxSize, 40u);
  // 40 bytes together, the largest record these limits allow.
  std::vector<uint8_t> record(14);  // 26 + 14
  EXPECT_EQ(rt_->SetVariable(u"HwErrRec0000", &kHwErrVendor, kHwErr, record.size(), record.data()),
            EFI_SUCCESS);
  ASSERT_EQ(rt_->QueryVariableInfo(kHwErr, &maxStorage, &remaining, &maxSize), EFI_SUCCESS);
  // 50 - 40.
  EXPECT_EQ(remaining, 10u);

  // With no attributes there is no store to answer for.
  EXPECT_EQ(rt_->QueryVariableInfo(0, &maxStorage, &remaining, &maxSize), EFI_INVALID_PARAMETER);
  // The results are not optional; a missing output pointer is an error.
  EXPECT_EQ(rt_->QueryVariableInfo(kNvBsRt, nullptr, &remaining, &maxSize), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, GetNextVariableNameWalksTheStoreInCreationOrder) {
  Set(u"First", kNvBsRt, {1});
  // This one is volatile and under another vendor, so the walk has to cross both differences.
  rt_->SetVariable(u"Second", &kTestGroup, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "x");
  std::vector<std::u16string> names;
  // The empty name starts the walk. From then on name and guid carry the position: each call reads
  // the last variable found and overwrites it with the next.
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  for (;;) {
    // Set anew on each pass because the call replaces it with the size of the name it returned.
    // After "First" it would be 12, too small for the 14 bytes of "Second".
    UINTN size = sizeof name;
    EFI_STATUS status = rt_->GetNextVariableName(&size, name, &guid);
    // EFI_NOT_FOUND is the normal end of the walk.
    if (status == EFI_NOT_FOUND) break;
    // Another error must end the test, since repeating the same request would loop forever.
    ASSERT_EQ(status, EFI_SUCCESS);
    // The size is in bytes and includes the terminator: (5 + 1) * 2 = 12 for "First".
    EXPECT_EQ(size, (std::char_traits<char16_t>::length(name) + 1) * 2);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"First", u"Second"}));
  // The final EFI_NOT_FOUND leaves the position at the last variable, vendor included.
  EXPECT_TRUE(GuidEqual(guid, kTestGroup));

  // Four bytes for a name that needs twelve. The name is empty, so the walk starts at the first
  // variable although guid still holds the vendor of the last.
  CHAR16 tiny[2] = {0};
  UINTN size = sizeof tiny;
  EXPECT_EQ(rt_->GetNextVariableName(&size, tiny, &guid), EFI_BUFFER_TOO_SMALL);
  // The needed size is reported as in GetVariable, so a caller can enlarge its buffer and ask
  // again.
  EXPECT_EQ(size, 12u);
  CHAR16 unknown[] = u"Nobody";
  size = sizeof unknown;
  // A position that names no variable is an error, not the end of the list.
  EXPECT_EQ(rt_->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  // The input name must be terminated within the size the caller gives.
  CHAR16 first[] = u"First";
  // Four bytes cover "Fi" and no terminator, although the array itself goes on.
  size = 4;
  EXPECT_EQ(rt_->GetNextVariableName(&size, first, &guid), EFI_INVALID_PARAMETER);
  // A name of the store under another vendor is no variable of the store.
  EFI_GUID other = kTestGroup;  // "First" is kVendor's
  size = sizeof first;
  EXPECT_EQ(rt_->GetNextVariableName(&size, first, &other), EFI_INVALID_PARAMETER);
}

// A deletion during the enumeration: the deleted name no longer leads on, a name that still
// exists does, to the variable that followed the deleted one.
TEST_F(VariableTest, GetNextVariableNameAfterADeletion) {
  // The order of creation, A, B, C, is the order the walk follows.
  for (const char16_t *n : {u"A", u"B", u"C"}) Set(n, kNvBsRt, {1});
  CHAR16 name[8] = u"A";
  EFI_GUID guid = kVendor;
  // The call reads and writes name in place, so the size is that of the whole array, not of the
  // "A" in it.
  UINTN size = sizeof name;
  ASSERT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  ASSERT_EQ(std::u16string(name), u"B");
  // Deletes the variable the walk now stands on; name still holds "B".
  ASSERT_EQ(rt_->SetVariable(u"B", &kVendor, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  size = sizeof name;
  // Code that deletes while it enumerates therefore cannot go on from the deleted name; it has to
  // step back to one that still exists.
  EXPECT_EQ(rt_->GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  // A separate buffer restarts from "A", the variable before the gap.
  CHAR16 kept[8] = u"A";
  guid = kVendor;
  size = sizeof kept;
  ASSERT_EQ(rt_->GetNextVariableName(&size, kept, &guid), EFI_SUCCESS);
  // The gap has closed: "C" now follows "A" directly.
  EXPECT_EQ(std::u16string(kept), u"C");
  size = sizeof kept;
  EXPECT_EQ(rt_->GetNextVariableName(&size, kept, &guid), EFI_NOT_FOUND);
}

TEST_F(VariableTest, WriteLogNamesEveryWriteAndDelete) {
  // Preset variables stand for what was there before, so they must not appear as writes.
  fw_.PresetVariable(u"Preset", kVendor, kNvBsRt, {9});
  EXPECT_TRUE(fw_.VariableWrites().empty());
  fw_.SetPhase("entry");
  Set(u"Setup", kNvBsRt, {1, 2});
  fw_.SetPhase("ready-to-boot");
  // Two deletions in a row: the first removes the variable, the second finds nothing and is logged
  // all the same.
  Set(u"Setup", kNvBsRt, {});
  Set(u"Setup", kNvBsRt, {});
  const auto &writes = fw_.VariableWrites();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].Name, u"Setup");
  EXPECT_TRUE(GuidEqual(writes[0].Guid, kVendor));
  EXPECT_EQ(writes[0].Attributes, kNvBsRt);
  // Size is the count of data bytes passed, without the name that the store limits include.
  EXPECT_EQ(writes[0].Size, 2u);
  EXPECT_FALSE(writes[0].Delete);
  // An entry carries the phase that was current when the call was made; later changes of phase do
  // not touch it.
  EXPECT_EQ(writes[0].Phase, "entry");
  EXPECT_TRUE(writes[1].Delete);
  EXPECT_EQ(writes[1].Status, EFI_SUCCESS);
  EXPECT_EQ(writes[2].Status, EFI_NOT_FOUND);
  EXPECT_EQ(writes[2].Phase, "ready-to-boot");
}

TEST_F(VariableTest, DriverVariableReadAllocUsesTheTwoCallProtocol) {
  DriverModuleReset();
  // The driver library reaches the firmware through gDriver, so its tables have to be set before
  // VariableReadAlloc is called.
  gDriver.BootServices = bs_;
  gDriver.RuntimeServices = rt_;
  Set(u"Setup", kNvBsRt, {4, 3, 2, 1});
  void *block = nullptr;
  ASSERT_EQ(VariableReadAlloc(u"Setup", kVendor, &block), EFI_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(static_cast<uint8_t *>(block)[3], 1);
  // One block of exactly the size the first call reported, with no spare bytes.
  EXPECT_EQ(fw_.HeldBlocks().at(0).Size, 4u);
  // The block belongs to the caller after a successful read, and HeldBlocks would still list it at
  // the end of the test without this.
  bs_->FreePool(block);
  EXPECT_EQ(VariableReadAlloc(u"Missing", kVendor, &block), EFI_NOT_FOUND);
  // On failure the output is cleared. It held the address of the freed block before the call, so
  // null shows that the function wrote it.
  EXPECT_EQ(block, nullptr);
  // The failed read left no allocation behind either.
  EXPECT_TRUE(fw_.HeldBlocks().empty());
}

// The name keeps the files of different tests apart; the number is the address of the parameter on
// the stack. TempDir() already ends in a path separator, so none is added.
std::string TempPath(const char *name) {
  return std::string(::testing::TempDir()) + "platinit_" + name + "_" +
         std::to_string(reinterpret_cast<uintptr_t>(&name));
}

// Two boots in a row, each with its own machine and firmware, sharing the NVRAM file.
TEST(NvramFile, NonVolatileVariablesSurviveToTheNextBootAndVolatileOnesDoNot) {
  std::vector<uint8_t> binary(300);
  // 7 is odd, so the first 256 entries take each byte value once, zero and the values above 0x7F
  // included. The file has to carry them all as text.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = uint8_t(i * 7);
  std::string path = TempPath("nvram");
  {
    // The inner block ends the first boot completely, so the second can learn of its variables
    // only from the file. The firmware refers to its machine and is declared after it, which
    // destroys it first.
    sim::Machine machine;
    sim::Firmware fw(machine);
    EFI_RUNTIME_SERVICES *rt = fw.RuntimeServices();
    ASSERT_EQ(rt->SetVariable(u"Setup", &kVendor, kNvBsRt, binary.size(), binary.data()),
              EFI_SUCCESS);
    // Has no non-volatile attribute, so it should be missing from the file.
    ASSERT_EQ(rt->SetVariable(u"Volatile", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "v"),
              EFI_SUCCESS);
    // A name outside ASCII and another vendor, so the file has to keep both the encoding and the
    // GUID.
    ASSERT_EQ(rt->SetVariable(u"MotherBoardHealth\u00e9", &kTestGroup, kNvBsRt, 2, "\x01\x02"),
              EFI_SUCCESS);
    ASSERT_EQ(rt->SetVariable(u"HwErrRec0001", &kHwErrVendor, kHwErr, 2, "\xCA\xFE"), EFI_SUCCESS);
    fw.SaveNvram(path);
  }
  sim::Machine machine;
  sim::Firmware fw(machine);
  // A missing file is reported by the return value, not by an exception, because a first boot has
  // no file yet.
  EXPECT_FALSE(fw.LoadNvram(path + ".missing"));
  EXPECT_TRUE(fw.Variables().empty());
  ASSERT_TRUE(fw.LoadNvram(path));
  const auto &loaded = fw.Variables();
  // Four variables were written and three come back, in the order of their creation.
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].Name, u"Setup");
  EXPECT_EQ(loaded[0].Data, binary);
  EXPECT_EQ(loaded[0].Attributes, kNvBsRt);
  EXPECT_EQ(loaded[1].Name, u"MotherBoardHealth\u00e9");
  EXPECT_TRUE(GuidEqual(loaded[1].Guid, kTestGroup));
  EXPECT_EQ(loaded[2].Attributes, kHwErr);
  EXPECT_FALSE(fw.FindVariable(u"Volatile", kVendor).has_value());
  // The driver reads what the earlier boot wrote.
  uint8_t data[300];
  UINTN size = sizeof data;
  EXPECT_EQ(fw.RuntimeServices()->GetVariable(u"Setup", &kVendor, nullptr, &size, data),
            EFI_SUCCESS);
  // The last byte, 299 * 7 = 2093, which is 45 modulo 256, shows that the data arrived to its end.
  EXPECT_EQ(data[299], binary[299]);
  std::remove(path.c_str());
}

// A file of nothing but white space is a store with nothing in it, as a file not there yet.
TEST(NvramFile, BlankFileIsAnEmptyStore) {
  for (const char *text : {"", "\n", " \t\r\n "}) {
    const std::string path = TempPath("blank");
    std::ofstream(path) << text;
    sim::Machine machine;
    sim::Firmware fw(machine);
    // Loading replaces the store instead of adding to it, so this variable has to be gone
    // afterwards.
    fw.PresetVariable(u"Before", kVendor, kNvBsRt, {1});
    // True, unlike for a missing file: the file was there and was read.
    EXPECT_TRUE(fw.LoadNvram(path)) << "[" << text << "]";
    EXPECT_TRUE(fw.Variables().empty()) << "[" << text << "]";
    std::remove(path.c_str());
  }
}

// The fullest stores the limits allow, each way a store fills (one large variable, many of
// the smallest, names whose characters the file escapes, hardware-error records beside
// them), are written within the file limit and read back to the same variables.
TEST(NvramFile, EveryFullStoreIsWrittenWithinTheLimitAndReadBack) {
  // Small stores: the bound is per byte of store, so a small store shows it as well.
  sim::VariableLimits limits;
  // "A" with no data takes 4 bytes, so 0x4000 bytes hold 4096 such variables. That is enough to
  // show the overhead of the text around each entry without a slow test.
  limits.MaxVariableSize = 0x1000;
  limits.TotalStorage = 0x4000;
  limits.HwErrStorage = 0x1000;
  // Changing one field of the GUID makes many distinct variables that share a name.
  const auto guid = [](uint32_t n) {
    EFI_GUID g = kVendor;
    g.Data1 = n;
    return g;
  };
  // Fills the store with variables that have a name and no data, the case with the most file text
  // for each stored byte. The condition tests whether the variable about to be added still fits.
  // The list is built directly, as SetVariable with size 0 would create nothing.
  const auto smallest = [&](const std::u16string &name, uint64_t storage, uint32_t attributes) {
    std::vector<sim::Variable> store;
    for (uint32_t n = 0; (n + 1) * sim::VariableStoredSize(name, 0) <= storage; ++n)
      store.push_back({name, guid(n), attributes, {}});
    return store;
  };
  // Hardware-error records: the vendor is fixed and the names carry the prefix, so the
  // smallest are "HwErrRec" and four digits under one GUID.
  const auto smallestRecords = [&](uint64_t storage) {
    // Here the names differ instead of the GUIDs. A record takes 26 bytes without data, so 0x1000
    // bytes hold 157 of them: 157 * 26 = 4082.
    std::vector<sim::Variable> store;
    const auto name = [](uint32_t n) {
      static const char digits[] = "0123456789ABCDEF";
      std::u16string text = u"HwErrRec";
      // Takes the four hexadecimal digits from the highest down: n = 42 gives "HwErrRec002A".
      for (int shift = 12; shift >= 0; shift -= 4) text += char16_t(digits[(n >> shift) & 0xF]);
      return text;
    };
    for (uint32_t n = 0; (n + 1) * sim::VariableStoredSize(name(n), 0) <= storage; ++n)
      store.push_back({name(n), kHwErrVendor, kHwErr, {}});
    return store;
  };
  // Both stores at their fullest in one file, since the file limit has to cover the two together.
  std::vector<sim::Variable> mixed = smallest(u"A", limits.TotalStorage, kNvBsRt);
  for (sim::Variable &v : smallestRecords(limits.HwErrStorage)) mixed.push_back(v);
  const struct {
    const char *Label;
    std::vector<sim::Variable> Store;
  } cases[] = {
      {"one variable of the largest size",
       {{u"A", kVendor, kNvBsRt, std::vector<uint8_t>(limits.MaxVariableSize - 4, 0xA5)}}},
      {"names of one character", smallest(u"A", limits.TotalStorage, kNvBsRt)},
      {"names of a control character", smallest(u"\x1F", limits.TotalStorage, kNvBsRt)},
      {"names of a quote", smallest(u"\"", limits.TotalStorage, kNvBsRt)},
      {"names of a character of three UTF-8 bytes",
       smallest(u"\u20AC", limits.TotalStorage, kNvBsRt)},
      {"both stores full", mixed},
  };
  for (const auto &c : cases) {
    // Works on text in memory, without a file: first the size is held against the limit, then the
    // reader has to accept the same text under the same limits.
    const std::string text = sim::NvramToText(c.Store);
    EXPECT_LE(text.size(), sim::NvramFileLimit(limits)) << c.Label;
    std::vector<sim::Variable> back;
    ASSERT_NO_THROW(back = sim::NvramFromText(text, limits)) << c.Label;
    // The count is asserted first, so that a lost entry is reported as such and not as a
    // difference between two long texts.
    ASSERT_EQ(back.size(), c.Store.size()) << c.Label;
    // Writing the result again and comparing the texts checks names, GUIDs, attributes, data and
    // order in one step.
    EXPECT_EQ(sim::NvramToText(back), text) << c.Label;
  }
  // A larger store has a larger file limit, and the fullest file still fits it.
  sim::VariableLimits larger = limits;
  larger.TotalStorage = 0x10000;
  EXPECT_GT(sim::NvramFileLimit(larger), sim::NvramFileLimit(limits));
  EXPECT_LE(sim::NvramToText(smallest(u"\x1F", larger.TotalStorage, kNvBsRt)).size(),
            sim::NvramFileLimit(larger));
}

// One NVRAM text that LoadNvram must refuse, with the part of the message that tells the user
// where the mistake is.
struct BadNvramCase {
  const char *Label;
  const char *Text;
  const char *Field;  // text the message must contain
};
void PrintTo(const BadNvramCase &c, std::ostream *os) {
  *os << c.Label;
}

class BadNvramTest : public FirmwareTest, public ::testing::WithParamInterface<BadNvramCase> {};

TEST_P(BadNvramTest, IsRejectedWithTheFieldNamed) {
  const BadNvramCase &c = GetParam();
  // The label is part of the path, so two cases do not write to the same file.
  std::string path = TempPath(c.Label);
  {
    // The inner block closes the stream, which puts the text into the file before LoadNvram opens
    // it.
    std::ofstream file(path);
    file << c.Text;
  }
  try {
    fw_.LoadNvram(path);
    // Reached when the load succeeds. ADD_FAILURE records the failure without throwing, so the
    // file is still removed below.
    ADD_FAILURE() << "no error for " << c.Label;
  } catch (const sim::NvramError &error) {
    // The type of the exception alone is not enough: the message has to name the offending field.
    // An exception of another type is not caught here and fails the test.
    EXPECT_NE(std::string(error.what()).find(c.Field), std::string::npos) << error.what();
  }
  std::remove(path.c_str());
}

// Leaves the object open: the text that follows has to supply the list and the closing brace.
// These are macros because adjacent string literals join at compile time, which constants would
// not do.
#define NVRAM_HEAD "{\"format\":\"platinit-nvram\",\"version\":1,\"variables\":"
#define GOOD_GUID "\"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\""
#define HWERR_GUID "\"414E6BDD-E47B-47CC-B244-BB61020CF516\""
#define NAME_64 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
// 16 * 64 = 1024 characters, one more than the 1023 the reader accepts.
#define NAME_1024                                                                                 \
  NAME_64 NAME_64 NAME_64 NAME_64 NAME_64 NAME_64 NAME_64 NAME_64 NAME_64 NAME_64 NAME_64 NAME_64 \
      NAME_64 NAME_64 NAME_64 NAME_64

// A file of variables with `size` bytes of data each; hardware-error records (attribute 8)
// under EFI_HARDWARE_ERROR_VARIABLE, the others under the Setup vendor.
struct SizedVariable {
  // Size counts bytes of data, not the hexadecimal digits that represent them in the file.
  const char *Name;
  uint32_t Attributes;
  size_t Size;
};
// Builds the large texts that would be unreadable as literals. The data is a run of the digit 5,
// two for each byte, so a size of 0 gives an empty string.
const char *NvramWithData(std::initializer_list<SizedVariable> list) {
  // The cases keep bare pointers, so the strings must neither die nor move. The static object
  // lives until the program ends, and push_back on a deque leaves existing elements in place,
  // where a growing vector would move them.
  static std::deque<std::string> texts;  // the cases keep pointers into them
  std::string text = NVRAM_HEAD "[";
  for (const SizedVariable &v : list) {
    // The text ends in the opening bracket just before the first entry, so that one gets no comma.
    if (text.back() != '[') text += ",";
    text += std::string("{\"name\":\"") + v.Name +
            "\",\"guid\":" + ((v.Attributes & 8) ? HWERR_GUID : GOOD_GUID) +
            ",\"attributes\":" + std::to_string(v.Attributes) + ",\"data\":\"" +
            std::string(v.Size * 2, '5') + "\"}";
  }
  // Closes the list and the object that NVRAM_HEAD opened.
  texts.push_back(text + "]}");
  return texts.back().c_str();
}

// Attributes are plain numbers in the file: 6 lacks the non-volatile bit, 67 is 0x43 with the
// append bit, 11 is a record without runtime access. The sizes sit at the edges. 0x7FE7 + 26 =
// 32769 is one byte over the record limit, while 0x7FE6 + 26 = 32768 just fits, and two of those
// fill 65536 bytes. 0xFFFC + 4 = 65536, four times that is 262144, and the name "E" brings 262148.
// Indexes in the messages count from 0, so the fifth variable is variables[4].
INSTANTIATE_TEST_SUITE_P(
    Cases, BadNvramTest,
    ::testing::Values(
        BadNvramCase{"NotJson", "{", "not valid JSON"},
        BadNvramCase{"NumberOverflow", NVRAM_HEAD "[{\"attributes\": 42468E975}]}",
                     "not valid JSON"},
        BadNvramCase{"WrongFormat", "{\"format\":\"x\",\"version\":1,\"variables\":[]}", "format"},
        BadNvramCase{"WrongVersion",
                     "{\"format\":\"platinit-nvram\",\"version\":2,\"variables\":[]}", "version"},
        BadNvramCase{"NoList", "{\"format\":\"platinit-nvram\",\"version\":1}", "variables"},
        BadNvramCase{"EmptyName",
                     NVRAM_HEAD "[{\"name\":\"\",\"guid\":" GOOD_GUID
                                ",\"attributes\":7,\"data\":\"00\"}]}",
                     "variables[0].name"},
        BadNvramCase{"BadGuid",
                     NVRAM_HEAD
                     "[{\"name\":\"A\",\"guid\":\"EC87D643\",\"attributes\":7,\"data\":\"00\"}]}",
                     "variables[0].guid"},
        BadNvramCase{"Volatile",
                     NVRAM_HEAD "[{\"name\":\"A\",\"guid\":" GOOD_GUID
                                ",\"attributes\":6,\"data\":\"00\"}]}",
                     "variables[0].attributes"},
        BadNvramCase{"NegativeAttributes",
                     NVRAM_HEAD "[{\"name\":\"A\",\"guid\":" GOOD_GUID
                                ",\"attributes\":-1,\"data\":\"00\"}]}",
                     "variables[0].attributes"},
        BadNvramCase{"BadHex",
                     NVRAM_HEAD "[{\"name\":\"A\",\"guid\":" GOOD_GUID
                                ",\"attributes\":7,\"data\":\"0G\"}]}",
                     "variables[0].data"},
        BadNvramCase{"Duplicate",
                     NVRAM_HEAD
                     "[{\"name\":\"A\",\"guid\":" GOOD_GUID ",\"attributes\":7,\"data\":\"00\"},"
                     "{\"name\":\"A\",\"guid\":" GOOD_GUID ",\"attributes\":7,\"data\":\"01\"}]}",
                     "variables[1]: duplicates"},
        // A duplicate far from its twin, after a variable that sorts between them.
        BadNvramCase{"DuplicateLater",
                     NVRAM_HEAD
                     "[{\"name\":\"B\",\"guid\":" GOOD_GUID ",\"attributes\":3,\"data\":\"\"},"
                     "{\"name\":\"B\",\"guid\":\"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DAA\","
                     "\"attributes\":3,\"data\":\"\"},"
                     "{\"name\":\"A\",\"guid\":" GOOD_GUID ",\"attributes\":3,\"data\":\"\"},"
                     "{\"name\":\"B\",\"guid\":" GOOD_GUID ",\"attributes\":3,\"data\":\"01\"}]}",
                     "variables[3]: duplicates"},
        // The entries are read one at a time: a key given twice is named by its entry.
        BadNvramCase{"KeyTwiceInALaterEntry",
                     NVRAM_HEAD
                     "[{\"name\":\"A\",\"guid\":" GOOD_GUID
                     ",\"attributes\":7,\"data\":\"00\"},{\"name\":\"B\",\"name\":\"C\"}]}",
                     "field 'variables[1].name' is given twice"},
        BadNvramCase{"AllAttributeBits",
                     NVRAM_HEAD "[{\"name\":\"A\",\"guid\":" GOOD_GUID
                                ",\"attributes\":4294967295,\"data\":\"00\"}]}",
                     "variables[0].attributes: 0xFFFFFFFF has bits no stored variable carries"},
        BadNvramCase{"AppendIsNotStored",
                     NVRAM_HEAD "[{\"name\":\"A\",\"guid\":" GOOD_GUID
                                ",\"attributes\":67,\"data\":\"00\"}]}",
                     "variables[0].attributes: 0x43 has bits"},
        BadNvramCase{"Authenticated",
                     NVRAM_HEAD "[{\"name\":\"A\",\"guid\":" GOOD_GUID
                                ",\"attributes\":39,\"data\":\"00\"}]}",
                     "variables[0].attributes: 0x27 has bits"},
        BadNvramCase{"NoAccess",
                     NVRAM_HEAD "[{\"name\":\"A\",\"guid\":" GOOD_GUID
                                ",\"attributes\":1,\"data\":\"00\"}]}",
                     "variables[0].attributes: must include boot-service access"},
        BadNvramCase{"RuntimeWithoutBootServices",
                     NVRAM_HEAD "[{\"name\":\"A\",\"guid\":" GOOD_GUID
                                ",\"attributes\":5,\"data\":\"00\"}]}",
                     "variables[0].attributes: must include boot-service access"},
        BadNvramCase{"HardwareErrorWithoutRuntime",
                     NVRAM_HEAD "[{\"name\":\"HwErrRec0000\",\"guid\":" GOOD_GUID
                                ",\"attributes\":11,\"data\":\"00\"}]}",
                     "variables[0].attributes: a hardware-error record (8) is also NV, BS and RT"},
        BadNvramCase{"HardwareErrorUnderAnotherVendor",
                     NVRAM_HEAD "[{\"name\":\"HwErrRec0000\",\"guid\":" GOOD_GUID
                                ",\"attributes\":15,\"data\":\"00\"}]}",
                     "variables[0].attributes: a hardware-error record (8) has the vendor GUID "
                     "EFI_HARDWARE_ERROR_VARIABLE"},
        BadNvramCase{"HardwareErrorWithoutThePrefix",
                     NVRAM_HEAD "[{\"name\":\"ErrRec0000\",\"guid\":" HWERR_GUID
                                ",\"attributes\":15,\"data\":\"00\"}]}",
                     "variables[0].attributes: a hardware-error record (8) has a name that begins "
                     "with"},
        BadNvramCase{"LongName",
                     NVRAM_HEAD "[{\"name\":\"" NAME_1024 "\",\"guid\":" GOOD_GUID
                                ",\"attributes\":3,\"data\":\"00\"}]}",
                     "variables[0].name: longer than 1023 characters"},
        // 65536 bytes of data and the name "A" (4 bytes) exceed the 64 KiB per variable.
        BadNvramCase{"OverTheVariableLimit", NvramWithData({{"A", 3, 0x10000}}),
                     "variables[0].data: the variable takes 65540 bytes (name and data); the store "
                     "takes at most 65536 per variable"},
        BadNvramCase{"OverTheHardwareErrorLimit", NvramWithData({{"HwErrRec0001", 15, 0x7FE7}}),
                     "variables[0].data: the variable takes 32769 bytes (name and data); the store "
                     "takes at most 32768 per hardware-error record"},
        // Four variables of 65532 stored bytes fill the 256 KiB store; a fifth byte does not fit.
        BadNvramCase{"StoreFull",
                     NvramWithData({{"A", 3, 0xFFFC},
                                    {"B", 3, 0xFFFC},
                                    {"C", 3, 0xFFFC},
                                    {"D", 3, 0xFFFC},
                                    {"E", 3, 0}}),
                     "variables[4]: the store is full: the variables up to this one take 262148 "
                     "bytes of 262144"},
        // Hardware-error records have a store of their own (64 KiB).
        BadNvramCase{"HardwareErrorStoreFull",
                     NvramWithData({{"HwErrRec0000", 15, 0x7FE6},
                                    {"HwErrRec0001", 15, 0x7FE6},
                                    {"HwErrRec0002", 15, 0}}),
                     "variables[2]: the hardware-error store is full"}),
    [](const auto &info) { return std::string(info.param.Label); });

}  // namespace
}  // namespace firmware_test
