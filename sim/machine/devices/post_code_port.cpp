/*
 * Puts a POST code latch on the port bus and reports what the driver wrote to it. The model shares
 * the port device with the machine: the bus delivers writes to it during the run, and Capture
 * copies its log into the result, from which the JSON, then the text and summary, are made.
 */
#include "sim/machine/devices/post_code_port.h"

#include <memory>

#include "sim/report/hex.h"
#include "sim/report/report_text.h"
#include "sim/scenario/json_field.h"
#include "sim/scenario/model.h"

namespace sim {

namespace {

using nlohmann::json;

class PostCodeModel : public Model {
 public:
  // The device exists from construction, so Capture has a log to copy even if nothing was written.
  explicit PostCodeModel(Machine &machine) : port_(std::make_shared<PostCodePort>(machine)) {}
  void Attach(BootContext &ctx) override {
    // A length of 1 decodes this single port and leaves its neighbours to other devices.
    ctx.machine.AttachIo(ctx.scenario.ModelSpec<PostCodeSpec>().port, 1, port_);
  }
  void Capture(BootContext &ctx) override { ctx.result.Logs.Put(PostCodeLog{port_->Codes()}); }

 private:
  std::shared_ptr<PostCodePort> port_;
};

// Without the key the port keeps the default of PostCodeSpec.
void ParsePostCode(const Field &root, Scenario &s) {
  if (!root.Has("machine") || !root["machine"].Has("post_code_port")) return;
  s.ModelSpec<PostCodeSpec>().port = uint16_t(root["machine"]["post_code_port"].Unsigned(0xFFFF));
}

void PostCodeJson(const BootResult &boot, json &report) {
  json post = json::array();
  for (const auto &c : boot.Log<PostCodeLog>().Codes)
    post.push_back({{"code", report::Hex(c.Value, report::kHexDigits8)}, {"time_ns", c.TimeNs}});
  report["post_codes"] = post;
}

void PostCodeText(std::ostream &out, const json &j) {
  report::Title(out, "POST codes (port 0x80)");
  if (j["post_codes"].empty()) out << "  none\n";
  for (const auto &c : j["post_codes"])
    out << "  " << report::S(c["code"]) << " at " << report::Ms(c["time_ns"].get<uint64_t>())
        << "\n";
}

std::string PostCodeSummary(const json &j) {
  const json &codes = j["post_codes"];
  if (codes.empty()) return "POST codes: none written";
  // Codes are kept in the order written, so the back one is the latest.
  return "POST codes: " + std::to_string(codes.size()) + " written, last " +
         report::S(codes.back()["code"]);
}

}  // namespace

const ModelUnit &PostCodePortUnit() {
  static const ModelUnit unit{"post_code_port",
                              {{"machine", "post_code_port"}},
                              ParsePostCode,
                              MakeModelOnMachine<PostCodeModel>,
                              {{"POST codes", PostCodeJson, PostCodeText, PostCodeSummary}}};
  return unit;
}

}  // namespace sim
