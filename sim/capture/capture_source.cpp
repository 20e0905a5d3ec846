/*
 * Reads a machine's files, directory listings and MSRs, from the running system or from a
 * directory holding copies of them. Callers use Read, List and OpenMsrs, which hand the opening to
 * the OpenFile, ListDirectory and OpenMsrFile hooks; LiveSource answers these with the real paths,
 * DirectorySource with the same paths looked up below its directory. The base class turns the
 * hooks' results into statuses or a CaptureError and notes paths that were refused for lack of
 * permission. Once Keep() has been called, what is read afterwards is also stored, and SaveTo
 * writes it in the layout DirectorySource reads back.
 */
#include "sim/capture/capture_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/report/hex.h"
#include "sim/scenario/input_files.h"
#include "sim/scenario/numbers.h"

namespace sim::capture {

namespace {

using report::Hex;

// Must run before any call that may change errno, which is why ReadAll takes the text before it
// closes the descriptor.
std::string Errno() {
  return std::strerror(errno);
}

// Reads `fd` to its end; more than `limit` bytes is an error of `path`.
std::string ReadAll(int fd, const std::string &path, size_t limit) {
  // The descriptor belongs to this function from here on: it is closed before either throw and
  // before the return, so callers must not close it again.
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string why = Errno();
      close(fd);
      throw CaptureError(path, "cannot read: " + why);
    }
    if (got == 0) break;
    // bytes.size() never exceeds limit, because this check precedes each append, so the
    // subtraction cannot wrap. With a limit of 65536, a file of exactly that size passes; one byte
    // more finds 0 left and throws.
    if (size_t(got) > limit - bytes.size()) {
      close(fd);
      throw CaptureError(path, "holds more than " + std::to_string(limit) +
                                   " bytes, more than such a file ever holds");
    }
    bytes.append(chunk, size_t(got));
  }
  close(fd);
  return bytes;
}

std::vector<std::string> DirectoryNames(DIR *d) {
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // readdir gives no fixed order, so sorting makes captures repeatable. The order is by text, not
  // number: "10" comes before "2".
  std::sort(names.begin(), names.end());
  return names;
}

// The components of "/a/b/c".
std::vector<std::string> Components(const std::string &path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    // Empty pieces are dropped, so doubled and trailing slashes do not matter: "/a//b/" gives "a"
    // and "b".
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

class LiveMsrFile : public CaptureSource::MsrFile {
 public:
  LiveMsrFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~LiveMsrFile() override { close(fd_); }
  std::optional<uint64_t> Read(uint32_t msr) override {
    uint64_t value = 0;
    // The file offset is the register number and each read yields 8 bytes. A failed or short read
    // becomes nullopt, the same answer TextMsrFile gives for an unlisted register.
    if (pread(fd_, &value, sizeof value, off_t(msr)) != ssize_t(sizeof value)) return std::nullopt;
    return value;
  }
  std::string Name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
};

class TextMsrFile : public CaptureSource::MsrFile {
 public:
  TextMsrFile(std::map<uint32_t, uint64_t> values, std::string name)
      : values_(std::move(values)), name_(std::move(name)) {}
  std::optional<uint64_t> Read(uint32_t msr) override {
    auto it = values_.find(msr);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::string Name() const override { return name_; }

 private:
  std::map<uint32_t, uint64_t> values_;
  std::string name_;
};

class LiveSource : public CaptureSource {
 protected:
  Open OpenFile(const std::string &path, int &fd, std::string &why) override {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return Open::Ok;
    if (errno == EACCES || errno == EPERM) return Open::NeedsRoot;
    // why stays empty here, which tells Read that the file is simply absent.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENODEV || errno == ENXIO)
      return Open::Missing;
    // The status is Missing as well, but the filled why makes Read throw instead of reporting an
    // absent file.
    why = "cannot open: " + Errno();
    return Open::Missing;
  }
  bool ListDirectory(const std::string &path, std::vector<std::string> &names) override {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
      if (errno == EACCES || errno == EPERM) NoteRoot(path);
      return false;
    }
    names = DirectoryNames(d);
    return true;
  }
  std::unique_ptr<MsrFile> OpenMsrFile(unsigned cpu) override {
    const std::string path = "/dev/cpu/" + std::to_string(cpu) + "/msr";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) NoteRoot(path);
      return nullptr;
    }
    return std::make_unique<LiveMsrFile>(fd, path);
  }
};

// Unlike LiveSource, this one never reports NeedsRoot: a component that cannot be opened for any
// reason but absence throws. Files refused during a live capture are not kept, so in the saved
// directory they are just missing.
class DirectorySource : public CaptureSource {
 public:
  explicit DirectorySource(std::string dir) : dir_(std::move(dir)) {}

 protected:
  // Walks `path` below the directory one component at a time, never through a link.
  Open OpenFile(const std::string &path, int &fd, std::string &why) override {
    return Walk(path, false, fd, why);
  }
  bool ListDirectory(const std::string &path, std::vector<std::string> &names) override {
    int fd = -1;
    std::string why;
    if (Walk(path, true, fd, why) != Open::Ok) {
      if (!why.empty()) throw CaptureError(path, why);
      return false;
    }
    // On success the stream owns fd and DirectoryNames closes it through closedir; on failure fd
    // is still ours to close.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
      throw CaptureError(path, "cannot list: " + Errno());
    }
    names = DirectoryNames(d);
    return true;
  }
  std::unique_ptr<MsrFile> OpenMsrFile(unsigned cpu) override {
    const std::string path = "/dev/cpu/" + std::to_string(cpu) + "/msr.txt";
    const FileRead f = Read(path, 1 << 16);
    if (!f.Ok()) return nullptr;
    return std::make_unique<TextMsrFile>(ParseMsrText(path, f.bytes), path);
  }

 private:
  // Holds one open descriptor at a time, each name being opened relative to the one before. For
  // "/proc/cpuinfo" it opens dir_, then "proc" as a directory, then "cpuinfo". Only dir_ itself
  // may be a link.
  Open Walk(const std::string &path, bool directory, int &fd, std::string &why) {
    const std::vector<std::string> parts = Components(path);
    int at = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
      why = "the capture directory " + dir_ + " cannot be opened: " + Errno();
      throw CaptureError(path, why);
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      // O_NOFOLLOW guards just the final name of a path, so every component needs its own openat.
      // O_NONBLOCK keeps a FIFO from blocking the open before the fstat below can reject it.
      const int flags =
          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (!last || directory ? O_DIRECTORY : 0);
      const int next = openat(at, parts[i].c_str(), flags);
      // Saved because the close that follows may overwrite errno.
      const int error = errno;
      close(at);
      if (next < 0) {
        if (error == ENOENT) return Open::Missing;
        why = error == ELOOP     ? "is a symbolic link; a capture directory holds regular files"
              : error == ENOTDIR ? "a part of its path is not a directory"
                                 : std::string("cannot open: ") + std::strerror(error);
        throw CaptureError(path, why);
      }
      at = next;
    }
    struct stat st;
    // The check is on the open descriptor, so it concerns the very file that will be read.
    // Directories were already enforced by O_DIRECTORY.
    if (fstat(at, &st) != 0 || (!directory && !S_ISREG(st.st_mode))) {
      close(at);
      throw CaptureError(path, "is not a regular file");
    }
    fd = at;
    return Open::Ok;
  }

  std::string dir_;
};

// Creates `dir` and its parents; throws naming `what` when it cannot.
void MakeDirectories(const std::string &dir, const std::string &what) {
  std::string at;
  for (const std::string &part : Components(dir)) {
    // A relative path stays relative: "out/a" makes "out" then "out/a", while "/out/a" makes
    // "/out" then "/out/a".
    at += (at.empty() && dir[0] != '/') ? part : "/" + part;
    if (mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
      throw CaptureError(what, "cannot create directory " + at + ": " + Errno());
  }
}

}  // namespace

std::unique_ptr<CaptureSource> CaptureSource::Live() {
  return std::make_unique<LiveSource>();
}

// Checks the directory early, but Walk opens it again by name for each path, so it must stay in
// place, and a relative name keeps depending on the working directory.
std::unique_ptr<CaptureSource> CaptureSource::Directory(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) throw CaptureError(dir, "cannot open: " + Errno());
  if (!S_ISDIR(st.st_mode)) throw CaptureError(dir, "not a directory");
  return std::make_unique<DirectorySource>(dir);
}

FileRead CaptureSource::Read(const std::string &path, size_t limit) {
  FileRead result;
  int fd = -1;
  std::string why;
  switch (OpenFile(path, fd, why)) {
    case Open::Ok:
      result.bytes = ReadAll(fd, path, limit);
      result.status = FileRead::Read;
      // Only successful reads are kept; reading a path again replaces its earlier bytes.
      if (keep_) files_[path] = result.bytes;
      return result;
    case Open::NeedsRoot:
      NoteRoot(path);
      result.status = FileRead::NeedsRoot;
      return result;
    case Open::Missing:
      if (!why.empty()) throw CaptureError(path, why);
      return result;
  }
  return result;
}

std::optional<std::vector<std::string>> CaptureSource::List(const std::string &path) {
  std::vector<std::string> names;
  if (!ListDirectory(path, names)) return std::nullopt;
  // Keeps the directory but not its entry names, so an empty directory survives saving, while an
  // entry reappears only if it was itself read or listed. Repeats are harmless because
  // MakeDirectories accepts existing directories.
  if (keep_) directories_.push_back(path);
  return names;
}

// What a source's MSR file reads, kept for SaveTo.
class KeptMsrFile : public CaptureSource::MsrFile {
 public:
  KeptMsrFile(CaptureSource &source, unsigned cpu, std::unique_ptr<MsrFile> file)
      : source_(source), cpu_(cpu), file_(std::move(file)) {}
  std::optional<uint64_t> Read(uint32_t msr) override {
    const std::optional<uint64_t> value = file_->Read(msr);
    // Only registers that were asked for and could be read are recorded, so a saved msr.txt may
    // hold fewer than the source offers.
    if (value) source_.KeepMsr(cpu_, msr, *value);
    return value;
  }
  std::string Name() const override { return file_->Name(); }

 private:
  // A reference, so the source must outlive the MSR files it hands out.
  CaptureSource &source_;
  unsigned cpu_;
  std::unique_ptr<MsrFile> file_;
};

std::unique_ptr<CaptureSource::MsrFile> CaptureSource::OpenMsrs(unsigned cpu) {
  std::unique_ptr<MsrFile> file = OpenMsrFile(cpu);
  // Whether to record is decided at opening: a later Keep() does not affect MSR files already
  // handed out.
  if (!file || !keep_) return file;
  msrs_[cpu];  // a file that opened is saved even when no MSR in it could be read
  return std::make_unique<KeptMsrFile>(*this, cpu, std::move(file));
}

void CaptureSource::NoteRoot(const std::string &path) {
  if (std::find(neededRoot_.begin(), neededRoot_.end(), path) == neededRoot_.end())
    neededRoot_.push_back(path);
}

void CaptureSource::KeepMsr(unsigned cpu, uint32_t msr, uint64_t value) {
  msrs_[cpu][msr] = value;
}

void CaptureSource::ReplaceKept(const std::string &path, std::string bytes) {
  // A path that was not kept is ignored, so this never adds a file to the saved capture.
  auto it = files_.find(path);
  if (it != files_.end()) it->second = std::move(bytes);
}

void CaptureSource::SaveTo(const std::string &dir) const {
  MakeDirectories(dir, dir);
  // Paths are joined as plain text, "out" + "/proc" giving "out/proc", so kept paths must start
  // with a slash.
  for (const std::string &d : directories_) MakeDirectories(dir + d, dir + d);
  const auto write = [&](const std::string &path, const std::string &bytes) {
    const std::string target = dir + path;
    MakeDirectories(target.substr(0, target.rfind('/')), target);
    std::string why;
    if (!WriteOutputFile(target, bytes, why)) throw CaptureError(target, why);
  };
  for (const auto &[path, bytes] : files_) write(path, bytes);
  for (const auto &[cpu, values] : msrs_)
    write("/dev/cpu/" + std::to_string(cpu) + "/msr.txt", MsrText(values));
}

std::map<uint32_t, uint64_t> ParseMsrText(const std::string &file, const std::string &text) {
  std::map<uint32_t, uint64_t> values;
  size_t at = 0;
  for (unsigned line = 1; at < text.size(); ++line) {
    // Without a final newline, find returns npos and min turns that into the end of the text; the
    // word splitting below uses the same device.
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string s = text.substr(at, end - at);
    at = end + 1;
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos || s[first] == '#') continue;
    std::vector<std::string> words;
    // For "0x10 0x5" with a trailing carriage return, the words are "0x10" and "0x5"; the skip
    // then reaches the end of the line and stops the loop.
    for (size_t w = first; w < s.size();) {
      const size_t stop = std::min(s.find_first_of(" \t\r", w), s.size());
      words.push_back(s.substr(w, stop - w));
      w = std::min(s.find_first_not_of(" \t\r", stop), s.size());
    }
    uint64_t msr = 0, value = 0;
    const auto hex = [](const std::string &word, uint64_t &v) {
      return word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') &&
             ParseUnsigned(word, v) == NumberError::None;
    };
    // The word count is tested first, as the later tests index words[0] and words[1]. The upper
    // bound makes the cast to uint32_t below lossless.
    if (words.size() != 2 || !hex(words[0], msr) || !hex(words[1], value) || msr > 0xFFFFFFFFull)
      throw CaptureError(file, "line " + std::to_string(line) +
                                   ": expected \"MSR VALUE\", both hexadecimal with 0x");
    // Duplicates are found by number, not spelling: 0x1B and 0x01B are the same register.
    if (!values.emplace(uint32_t(msr), value).second)
      throw CaptureError(
          file, "line " + std::to_string(line) + ": MSR " + words[0] + " is given a second time");
  }
  return values;
}

std::string MsrText(const std::map<uint32_t, uint64_t> &msrs) {
  std::string text = "# MSR VALUE (hexadecimal), one register a line\n";
  char line[64];
  for (const auto &[msr, value] : msrs) {
    // Three digits is a minimum width: 0x1B prints as 0x01B, while 0xC0000080 keeps all eight. The
    // longest line is 30 characters, well within the buffer.
    std::snprintf(line, sizeof line, "0x%03X 0x%016llX\n", msr, (unsigned long long)value);
    text += line;
  }
  return text;
}

}  // namespace sim::capture
