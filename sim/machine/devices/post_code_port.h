// POST code port (0x80 on the boards we know): a write-only byte latch; every byte written
// is logged with the virtual time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class PostCodePort : public IoDevice {
 public:
  explicit PostCodePort(Machine &machine) : machine_(machine) {}
  std::string AccessError(uint16_t, int width, bool write) const override {
    if (!write) return "the POST code port is write-only";
    return width == 1 ? std::string() : "the POST code port takes 8-bit writes only";
  }
  uint32_t In(uint16_t, int) override { return 0xFFFFFFFF; }  // refused before it gets here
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
