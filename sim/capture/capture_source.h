// Where a capture reads from: the running system, or a capture directory holding the same
// files under the same paths (DIR/proc/cpuinfo, DIR/sys/firmware/memmap/0/start, ...), so that
// a capture can be kept, tested and made again. The one difference is the MSRs: the running
// system has /dev/cpu/N/msr, read at the MSR's number as the file offset; a directory holds
// dev/cpu/N/msr.txt instead, one "MSR VALUE" line per register in hexadecimal
// (docs/capture.md). Everything read can be saved into a new capture directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::capture {

// A file of the capture that is wrong: the message names the file (as the running system
// names it, "/proc/cpuinfo") and says what is wrong with it. The command exits with status 2.
class CaptureError : public std::runtime_error {
 public:
  CaptureError(const std::string &file, const std::string &why)
      : std::runtime_error(file + ": " + why), file_(file) {}
  const std::string &File() const { return file_; }

 private:
  std::string file_;
};

// The little-endian number of `count` bytes (at most 8) at `at` in a file's bytes, which the
// caller has checked hold them: the fields of the firmware tables a capture reads.
inline uint64_t LittleEndian(const std::string &bytes, size_t at, int count) {
  uint64_t v = 0;
  for (int i = count - 1; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + i]);
  return v;
}

// The outcome of reading one file.
struct FileRead {
  enum Status { Read, Missing, NeedsRoot };
  Status status = Missing;
  std::string bytes;
  bool Ok() const { return status == Read; }
};

class CaptureSource {
 public:
  // The running system, its MSRs through /dev/cpu/N/msr.
  static std::unique_ptr<CaptureSource> Live();
  // A capture directory: regular files only, no symbolic links, below `dir`.
  static std::unique_ptr<CaptureSource> Directory(const std::string &dir);
  virtual ~CaptureSource() = default;

  // Reads `path` (as the running system names it) whole. A file that is absent is Missing;
  // one the caller may not read is NeedsRoot (and listed in NeededRoot()). A file larger
  // than `limit`, or one that cannot be read for another reason, throws CaptureError.
  FileRead Read(const std::string &path, size_t limit);
  // The entries of directory `path`, sorted by name; nullopt when it does not exist.
  std::optional<std::vector<std::string>> List(const std::string &path);

  // Processor `cpu`'s MSRs: nullopt when there are none to read (no device or file);
  // NeedsRoot is noted. A directory's file is parsed whole, so a bad line throws here.
  class MsrFile {
   public:
    virtual ~MsrFile() = default;
    // The value, or nullopt when this MSR cannot be read (not listed in the file).
    virtual std::optional<uint64_t> Read(uint32_t msr) = 0;
    // Where the values come from, for messages.
    virtual std::string Name() const = 0;
  };
  std::unique_ptr<MsrFile> OpenMsrs(unsigned cpu);

  // Files the caller could not read without root, in the order met.
  const std::vector<std::string> &NeededRoot() const { return neededRoot_; }

  // Keeps what is read so that SaveTo can write it; `replace` changes a file's kept bytes
  // (the SMBIOS table with its identifiers replaced).
  void Keep() { keep_ = true; }
  void ReplaceKept(const std::string &path, std::string bytes);
  // Writes every file read (and every directory listed) under `dir`, the MSRs read as
  // dev/cpu/N/msr.txt. Throws CaptureError naming the file that could not be written.
  void SaveTo(const std::string &dir) const;

 protected:
  enum class Open { Ok, Missing, NeedsRoot };
  // Opens `path` for reading; on failure says why in `why`.
  virtual Open OpenFile(const std::string &path, int &fd, std::string &why) = 0;
  virtual bool ListDirectory(const std::string &path, std::vector<std::string> &names) = 0;
  virtual std::unique_ptr<MsrFile> OpenMsrFile(unsigned cpu) = 0;
  void NoteRoot(const std::string &path);
  void KeepMsr(unsigned cpu, uint32_t msr, uint64_t value);

 private:
  std::vector<std::string> neededRoot_;
  bool keep_ = false;
  std::map<std::string, std::string> files_;
  std::vector<std::string> directories_;
  std::map<unsigned, std::map<uint32_t, uint64_t>> msrs_;
  friend class KeptMsrFile;
};

// Parses the text form of a processor's MSRs (dev/cpu/N/msr.txt): blank lines and lines
// starting with '#' are skipped; every other line is "MSR VALUE", both hexadecimal with 0x,
// each MSR once. Throws CaptureError naming `file` and the line.
std::map<uint32_t, uint64_t> ParseMsrText(const std::string &file, const std::string &text);
// The text form of `msrs`, one line each in ascending MSR order.
std::string MsrText(const std::map<uint32_t, uint64_t> &msrs);

}  // namespace sim::capture
