// A capture directory of arbitrary files: the capture either names a file that is wrong
// (CaptureError) or gives a scenario the simulator's loader takes. A scenario the loader
// refuses means the capture let bad input through unnamed; any other exception, or a crash,
// is a fault of the readers.
//
// Input: entries of one byte naming the file (an index into kFiles below, modulo its size),
// a 16-bit little-endian length and that many bytes of content. A file given twice keeps
// the last content; files not given are absent from the directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "sim/capture/capture.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Files() {
  std::vector<std::string> files = {"proc/cpuinfo", "proc/mtrr"};
  for (int n = 0; n < 8; ++n)
    for (const char *part : {"start", "end", "type"})
      files.push_back("sys/firmware/memmap/" + std::to_string(n) + "/" + part);
  for (const char *f :
       {"sys/firmware/dmi/tables/smbios_entry_point", "sys/firmware/dmi/tables/DMI",
        "sys/firmware/acpi/tables/MCFG", "sys/firmware/acpi/tables/FACP",
        "sys/bus/pci/devices/0000:00:00.0/config", "sys/bus/pci/devices/0000:00:02.0/config",
        "sys/bus/pci/devices/0000:00:1f.5/config", "sys/bus/pci/devices/0000:00:1f.6/config",
        "dev/cpu/0/msr.txt", "dev/cpu/1/msr.txt", "dev/cpu/2/msr.txt", "dev/cpu/3/msr.txt"})
    files.push_back(f);
  return files;
}

const fs::path &Directory() {
  static const fs::path dir =
      fs::temp_directory_path() / ("platinit-capture-fuzz-" + std::to_string(getpid()));
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<std::string> kFiles = Files();
  std::map<std::string, std::string> files;
  for (size_t at = 0; at + 3 <= size;) {
    const std::string &name = kFiles[data[at] % kFiles.size()];
    const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    files[name] = std::string(reinterpret_cast<const char *>(data + at + 3), length);
    at += 3 + length;
  }
  const fs::path &dir = Directory();
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto &[name, bytes] : files) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  try {
    auto source = sim::capture::CaptureSource::Directory(dir.string());
    (void)sim::capture::Capture(*source, {});
  } catch (const sim::capture::CaptureError &e) {
    // The one error no file is named in: the loader refused what the capture made.
    if (e.File() == "the captured scenario" &&
        std::string(e.what()).rfind("the captured scenario: the simulator refuses it", 0) == 0) {
      std::fprintf(stderr, "the capture made a scenario of unnamed bad input: %s\n", e.what());
      std::abort();
    }
  }
  return 0;
}
