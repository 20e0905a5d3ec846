// The report's CPER decoder on arbitrary bytes: each input is one hardware-error variable's
// contents, decoded from a block of exactly its size (the address sanitizer catches a read
// outside it) and rendered as text. A record whose decode names no damage must be whole by
// its own lengths; every section body decoded must lie inside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "sim/report/cper_decode.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "cper fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
  if (size != 0) std::memcpy(block.get(), data, size);
  const nlohmann::json record = sim::report::DecodeCper(block.get(), size);
  std::ostringstream text;
  sim::report::CperText(text, record, "");
  if (record["size"] != size) Fail("the size is not the input's");
  for (const auto &s : record["sections"]) {
    if (s["body"].is_null()) continue;
    const uint64_t offset = s["body"]["offset"], present = s["body"]["size"];
    if (offset > size || present > size - offset) Fail("a body outside the record");
    if (s["body"]["bytes"].get<std::string>().size() != 2 * present) Fail("body bytes lost");
  }
  if (record["problems"].empty()) {
    if (size < 128 || record["header"]["record_length"] != size)
      Fail("a record shorter or longer than its length decoded as sound");
    if (text.str().find("damage") != std::string::npos) Fail("sound text names damage");
  } else if (text.str().find("damage: ") == std::string::npos) {
    Fail("damage not in the text");
  }
  return 0;
}
