// The NVRAM file loader on arbitrary text: it either loads variables a store with the
// default limits can hold or reports an NvramError; nothing else escapes and nothing
// crashes. What it loads is saved within the file limit of the store and loaded again to
// the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/firmware/firmware.h"
#include "sim/firmware/nvram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const sim::VariableLimits limits;
  std::vector<sim::Variable> loaded;
  try {
    loaded = sim::NvramFromText(std::string(reinterpret_cast<const char *>(data), size), limits);
  } catch (const sim::NvramError &) {
    return 0;
  }
  const std::string saved = sim::NvramToText(loaded);
  if (saved.size() > sim::NvramFileLimit(limits)) {
    std::fprintf(stderr, "a saved file is larger than the file limit of its store\n");
    std::abort();
  }
  std::string again;
  try {
    again = sim::NvramToText(sim::NvramFromText(saved, limits));
  } catch (const sim::NvramError &e) {
    std::fprintf(stderr, "a saved file does not load again: %s\n", e.what());
    std::abort();
  }
  if (again != saved) {
    std::fprintf(stderr, "a saved file loads to other variables\n");
    std::abort();
  }
  return 0;
}
