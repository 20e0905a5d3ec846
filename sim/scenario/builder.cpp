/*
 * Every setter writes one part of the scenario held in s_ and returns the builder itself, so calls
 * chain. Settings of the boot as a whole go straight into s_; settings of one device or protocol
 * go into that model's own section through ModelSpec. Single values are overwritten by a later
 * call, while HOBs, variables, memory ranges, PCD values, protocols and PCI functions are appended
 * in call order. No setter checks its input or looks at what another one stored.
 */
#include "sim/scenario/builder.h"

#include "sim/firmware/gcd_model.h"
#include "sim/firmware/variables_model.h"
#include "sim/machine/devices.h"
#include "sim/machine/devices/mtrr_processors.h"
#include "sim/protocols/pcd.h"
#include "sim/protocols/rsc_handler.h"
#include "sim/protocols/s3_save_state.h"
#include "sim/protocols/shared_data_area.h"
#include "sim/protocols/smbios.h"
#include "sim/protocols/token_pcd.h"
#include "uefi/dxe_services.h"
#include "uefi/system_table.h"

namespace sim {

// The window runs from 0xC0000000 to 0xCFFFFFFF, 256 MiB, which is room for 256 buses at 1 MiB of
// configuration space each. It is appended like any other range, so later MemorySpace calls add to
// it and do not replace it.
ScenarioBuilder::ScenarioBuilder() {
  s_.name = "minimal";
  // The PCI Express window of the minimal board (the reference board's first window).
  s_.ModelSpec<GcdSpec>().ranges.push_back({0xC0000000, 0x10000000, EfiGcdMemoryTypeMemoryMappedIo,
                                            EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC});
}

ScenarioBuilder ScenarioBuilder::Reference() {
  ScenarioBuilder b;
  // The assignment replaces the whole scenario, so the name and the window the constructor put
  // there do not mix with the reference board's own.
  b.s_ = ReferenceScenario();
  return b;
}

ScenarioBuilder &ScenarioBuilder::Name(std::string name) {
  s_.name = std::move(name);
  return *this;
}
ScenarioBuilder &ScenarioBuilder::Revision(uint32_t r) {
  s_.systemTableRevision = r;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::WithoutSmbios() {
  s_.ModelSpec<SmbiosSpec>().present = false;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::SmbiosVersion(uint8_t major, uint8_t minor) {
  // Only the version: the firmware's own records stay.
  auto &spec = s_.ModelSpec<SmbiosSpec>();
  // Giving a version also brings SMBIOS back after WithoutSmbios. In the other order the version
  // is stored but SMBIOS stays absent, so the last of the two calls decides.
  spec.present = true;
  spec.major = major;
  spec.minor = minor;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::WithoutS3SaveState() {
  s_.ModelSpec<S3SaveStateSpec>().present = false;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::WithoutStatusCodeHandler() {
  s_.ModelSpec<RscHandlerSpec>().present = false;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::WithoutDxeServices() {
  s_.dxeServices = false;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::WithoutPiPcd() {
  s_.ModelSpec<PcdSpec>().present = false;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::WithoutTokenPcd() {
  s_.ModelSpec<TokenPcdSpec>().present = false;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::WithoutSharedDataArea() {
  // This section has no presence flag to clear: an empty size is what marks the area as absent.
  s_.ModelSpec<SharedDataAreaSpec>().size.reset();
  return *this;
}
ScenarioBuilder &ScenarioBuilder::PiPcd(const EFI_GUID &space, uint64_t token, uint64_t value) {
  // Adding a value does not set the section's present flag, so after WithoutPiPcd the value is
  // stored while the protocol stays absent.
  s_.ModelSpec<PcdSpec>().values.push_back({space, token, value});
  return *this;
}
ScenarioBuilder &ScenarioBuilder::TokenPcd(uint64_t token, uint64_t value) {
  s_.ModelSpec<TokenPcdSpec>().values.push_back({{}, token, value});
  return *this;
}
ScenarioBuilder &ScenarioBuilder::GuidHob(const EFI_GUID &name, std::vector<uint8_t> payload) {
  HobSpec h;
  h.kind = HobSpec::Kind::Guid;
  h.name = name;
  h.data = std::move(payload);
  s_.hobs.push_back(std::move(h));
  return *this;
}
ScenarioBuilder &ScenarioBuilder::RawHob(uint16_t type, std::optional<uint16_t> length,
                                         std::vector<uint8_t> data) {
  HobSpec h;
  h.kind = HobSpec::Kind::Raw;
  h.type = type;
  // The stated length is kept apart from the data and never compared with it, so a test can
  // describe a HOB whose header disagrees with its payload, such as length 8 with 16 bytes of
  // data.
  h.length = length;
  h.data = std::move(data);
  s_.hobs.push_back(std::move(h));
  return *this;
}
ScenarioBuilder &ScenarioBuilder::Variable(const std::u16string &name, const EFI_GUID &guid,
                                           uint32_t attributes, std::vector<uint8_t> data) {
  s_.ModelSpec<VariableStoreSpec>().variables.push_back({name, guid, attributes, std::move(data)});
  return *this;
}
ScenarioBuilder &ScenarioBuilder::MemorySpace(uint64_t base, uint64_t length, uint32_t gcdType,
                                              uint64_t capabilities, uint64_t attributes) {
  s_.ModelSpec<GcdSpec>().ranges.push_back({base, length, gcdType, capabilities, attributes});
  return *this;
}
ScenarioBuilder &ScenarioBuilder::Install(std::string label, const EFI_GUID &guid, BootPoint when,
                                          std::vector<uint8_t> interfaceBytes) {
  s_.protocols.push_back({std::move(label), guid, when, std::move(interfaceBytes)});
  return *this;
}
ScenarioBuilder &ScenarioBuilder::Processors(unsigned count) {
  s_.processors = count;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::InterruptsAtEntry(bool enabled) {
  s_.interruptsEnabledAtEntry = enabled;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::PmTimerStart(uint32_t ticks) {
  s_.ModelSpec<PmIoSpec>().timerStart = ticks;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::PmRegister(uint16_t port, uint32_t value) {
  // Stored by port, so a second call for the same port replaces the first value instead of adding
  // another.
  s_.ModelSpec<PmIoSpec>().registers[port] = value;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::PmcAnswer(uint32_t offset, uint32_t value) {
  s_.ModelSpec<PmcSpec>().answers[offset] = value;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::PmcErrorAtValue(uint32_t k) {
  s_.ModelSpec<PmcSpec>().errorAtValue = k;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::PmcNeverReady() {
  s_.ModelSpec<PmcSpec>().neverReady = true;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::PciFunction(uint8_t bus, uint8_t device, uint8_t function,
                                              std::vector<uint8_t> config) {
  s_.ModelSpec<PcieSpec>().functions.push_back({bus, device, function, false, std::move(config)});
  return *this;
}
ScenarioBuilder &ScenarioBuilder::Mtrr(MtrrSpec spec) {
  // Replaces the whole section, so anything set in it earlier through Section is lost; make such
  // edits after this call.
  s_.ModelSpec<MtrrSpec>() = std::move(spec);
  return *this;
}
ScenarioBuilder &ScenarioBuilder::FailAllocation(uint64_t n) {
  s_.failAllocation = n;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::FailAllocationsAfter(uint64_t n) {
  // Kept in a field of its own, so it can be combined with FailAllocation in one scenario. The
  // page variants below use two further fields and leave pool allocations alone.
  s_.failAllocationsAfter = n;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::FailPageAllocation(uint64_t n) {
  s_.failPageAllocation = n;
  return *this;
}
ScenarioBuilder &ScenarioBuilder::FailPageAllocationsAfter(uint64_t n) {
  s_.failPageAllocationsAfter = n;
  return *this;
}

}  // namespace sim
