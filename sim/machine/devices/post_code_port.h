// POST code port (0x80 on the boards we know): every byte written is logged with the
// virtual time.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class PostCodePort : public IoDevice {
 public:
  explicit PostCodePort(Machine &machine) : machine_(machine) {}
  uint32_t In(uint16_t, int width) override { return width == 1 ? 0xFF : 0xFFFFFFFF; }
  void Out(uint16_t, int, uint32_t value) override {
    codes_.push_back({uint8_t(value), machine_.NowNs()});
  }
  struct Code {
    uint8_t Value;
    uint64_t TimeNs;
  };
  const std::vector<Code> &Codes() const { return codes_; }

 private:
  Machine &machine_;
  std::vector<Code> codes_;
};

// Scenario: "machine": {"post_code_port": P}.
struct PostCodeSpec {
  uint16_t port = 0x80;
};

struct PostCodeLog {
  std::vector<PostCodePort::Code> Codes;
};

}  // namespace sim
