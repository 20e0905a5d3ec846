// The LAN PHY read on arbitrary MDIO behaviour: the function present or not, its class and
// BAR0, the PHY's answers and identifier, how long the power cycle, ownership and each command
// take, which commands never complete, bits 16/17 already set. On every path the read must
// leave ownership released, bits 16/17, the power state and the command register as they were,
// set bit 11 of +0x18 only after a first time-out, end within the bound of its waits, and make
// no access the hardware refuses (nor release ownership with a command still on the line).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/smbios/lan_phy_fixture.h"

namespace {

[[noreturn]] void Broken(const char *what) {
  std::fprintf(stderr, "LAN PHY read: %s\n", what);
  std::abort();
}

// Byte k of the input, 0 past its end.
struct Input {
  const uint8_t *data;
  size_t size;
  uint8_t operator[](size_t k) const { return k < size ? data[k] : 0; }
};

sim::GbeSpec SpecFrom(const Input &in) {
  sim::GbeSpec s;
  const uint8_t flags = in[0];
  s.present = !(flags & 1);
  if (flags & 2) s.classCode = 0x028000;
  if (flags & 4) s.bar0 = 0x0001FFFF;
  if (flags & 8) s.powerState = 0;
  if (flags & 16) s.command = 0x0400;
  s.answers = sim::PhyAnswers(in[1] % 3);
  s.phyIdentifier = uint16_t(in[2] | in[3] << 8);
  s.zeroReadsAfterPowerCycle = in[4];
  if (in[5] == 0xFF)
    s.powerCycleNs.reset();
  else
    s.powerCycleNs = uint64_t(in[5]) * 500'000;
  if (in[6] == 0xFF)
    s.ownershipNs.reset();
  else
    s.ownershipNs = uint64_t(in[6]) * 1'000'000;
  s.mdiLatencyNs = uint64_t(in[7]) * 2'000;
  for (uint32_t bit = 0; bit < 7; ++bit)
    if (in[8] & (1u << bit)) s.mdiStuckCommands.insert(bit + 1);
  s.mdiNeverReady = (in[8] & 0x80) != 0;
  s.control = uint32_t(in[9] & 3) << 16;
  if (in[10] != 0) s.phyAddresses = {uint8_t(in[10] & 31)};
  return s;
}

// Every wait at its longest: ownership and the seven MDI waits of the longest path (two page
// commands, the mode command, restore) of 4000 polls each, 102 identifier reads, the 4 ms
// stall, 101 polls for bit 2 and 100 retry stalls of 1 ms; 2% for the accesses around them.
constexpr double kBoundNs =
    (4000.0 * 50 * (1 + 4 + 102) + 4000 + 101 * 1000 + 100 * 1000) * 1e3 * 1.02;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const sim::GbeSpec spec = SpecFrom({data, size});
  const lan_phy_test::PhyRun run = lan_phy_test::RunQuery(spec);
  if (run.Status != EFI_SUCCESS && run.Status != EFI_NOT_FOUND && run.Status != EFI_DEVICE_ERROR &&
      run.Status != EFI_TIMEOUT)
    Broken("a status the read does not return");
  if (double(run.ElapsedNs) > kBoundNs) Broken("took longer than its waits allow");
  if (!spec.present) {
    if (run.Status != EFI_NOT_FOUND) Broken("found a function that is not there");
    return 0;
  }
  const sim::GbeRegisters &before = run.Log.Initial, &after = run.Log.Final;
  if (after.Ownership & (1u << 5)) Broken("ownership left taken");
  if ((after.Control ^ before.Control) & 0x30000) Broken("bits 16/17 changed");
  if ((after.PowerControl ^ before.PowerControl) & 3) Broken("power state not restored");
  if (after.Command != before.Command) Broken("command register not restored");

  // Bit 11 only after the page command timed out, before its second try.
  const auto resets = run.Of(sim::GbeEventKind::MdiReset);
  const auto commands = run.Of(sim::GbeEventKind::MdiCommand);
  if (((after.ExtendedControl & (1u << 11)) != 0) != !resets.empty())
    Broken("bit 11 of +0x18 without an MDI reset");
  if (!resets.empty() && (commands.empty() || commands[0]->DoneNs || commands[0]->Reads != 4000 ||
                          resets[0]->TimeNs < commands[0]->TimeNs))
    Broken("bit 11 set before the first command had timed out");

  for (const std::string &fault : run.Faults) Broken(fault.c_str());
  if (run.Status == EFI_SUCCESS && run.Version != 0 && run.Version != spec.phyIdentifier &&
      run.Version != 0xFFFF)
    Broken("a version the PHY never answered");
  return 0;
}
