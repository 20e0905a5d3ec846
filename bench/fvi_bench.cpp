// The platform firmware-version record in host time: PublishPlatformFviRecord from its
// protocol check to the record added (EC walk, LAN gate, the variable reads, numbering,
// assembly). The LAN PHY read itself is bounded in virtual time, not measured here.
#include <benchmark/benchmark.h>

#include <memory>

#include "driver/core/context.h"
#include "driver/core/module_state.h"
#include "driver/smbios/smbios_records.h"
#include "sim/firmware/firmware.h"
#include "sim/firmware/guid_text.h"
#include "sim/machine/devices/lan_gate.h"
#include "sim/machine/devices/pcie_config_space.h"
#include "sim/protocols/smbios.h"

namespace {

// A board with the SMBIOS protocol holding a BIOS information record, the platform-ready
// protocol installed, and the LAN gate closed by its register or open onto 00:1F.5's block.
class FviBoard {
 public:
  explicit FviBoard(bool gateOpen) {
    DriverModuleReset();
    gDriver.SystemTable = fw_.SystemTable();
    gDriver.BootServices = fw_.BootServices();
    gDriver.RuntimeServices = fw_.RuntimeServices();
    fw_.InstallProtocol(sim::SmbiosModel::Guid(), smbios_.Interface());
    std::vector<uint8_t> bios(0x18, 0);
    bios[1] = 0x18;
    bios[0x16] = 3;
    bios.insert(bios.end(), {0, 0});
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    smbios_.AddRecord(bios, &handle);
    fw_.InstallProtocol(*sim::GuidFromString("DBC9FD21-FAD8-45B0-9E78-27158867CC93"), ready_);
    machine_.AttachMmio(
        0xFE001E44, 4,
        std::make_shared<sim::LanGateRegister>(machine_, 0xFE001E44, gateOpen ? 0 : 1, reads_));
    auto pcie = std::make_shared<sim::PcieConfigSpace>(0xC0000000);
    std::vector<uint8_t> config(256, 0);
    config[0x12] = 0x40;
    config[0x13] = 0xFE;
    pcie->AddFunction(0, 31, 5, config);
    machine_.AttachMmio(0xC0000000, 2 * sim::PcieConfigSpace::kWindowSize, pcie);
    machine_.AttachMmio(0xFE400000, 0x1000,
                        std::make_shared<sim::LanGateRegister>(machine_, 0xFE400060, 1, reads_));
  }
  ~FviBoard() { DriverModuleReset(); }

  // One publication on a fresh event; the record it added is removed again, untimed.
  void Publish(benchmark::State &state) {
    EFI_EVENT event = nullptr;
    fw_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreNotify, nullptr, &event);
    PublishPlatformFviRecord(event, nullptr);
    state.PauseTiming();
    const auto records = smbios_.Records();
    smbios_.Interface()->Remove(smbios_.Interface(), records.back().Handle);
    DriverModuleReset();
    gDriver.SystemTable = fw_.SystemTable();
    gDriver.BootServices = fw_.BootServices();
    gDriver.RuntimeServices = fw_.RuntimeServices();
    reads_.clear();
    state.ResumeTiming();
  }

 private:
  static EFIAPI void IgnoreNotify(EFI_EVENT, void *) {}
  sim::Machine machine_;
  sim::ProcessorBinding bound_{machine_.Cpu(0)};
  sim::Firmware fw_{machine_};
  sim::SmbiosModel smbios_{fw_};
  uint64_t ready_[8] = {};
  std::vector<sim::LanGateRead> reads_;
};

void BM_PublishPlatformFviRecord(benchmark::State &state) {
  FviBoard board(state.range(0) != 0);
  for (auto _ : state) board.Publish(state);
  state.SetLabel(state.range(0) ? "LAN gate open" : "LAN gate closed");
}
BENCHMARK(BM_PublishPlatformFviRecord)->Arg(0)->Arg(1);

}  // namespace
