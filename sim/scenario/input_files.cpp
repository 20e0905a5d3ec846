/*
 * Moves whole files between disk and memory with POSIX calls, turning each failure into a false
 * return and a reason in `why`. Reading first settles what the path is: only a regular file or a
 * pipe goes on to the shared read loop, while "-" goes there directly. Writing truncates the
 * target first, so a failure midway leaves a partial file behind.
 */
#include "sim/scenario/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace sim {

namespace {

const char *FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Reads `fd` to its end, or until more than `limit` bytes have come; `expected` is the size
// it is known to have (0: not known), room made at once rather than grown into.
bool ReadAll(int fd, size_t limit, std::string &bytes, std::string &why, size_t expected = 0) {
  // `bytes` starts empty and never grows past `limit`, so the subtraction below cannot wrap.
  bytes.clear();
  bytes.reserve(expected);
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    // Tested before appending: with a limit of 100000 and 65536 bytes held, a chunk of 34464 still
    // fits and one more byte is refused.
    if (size_t(got) > limit - bytes.size()) {
      why = "holds more than " + std::to_string(limit) + " bytes, the limit for an input";
      return false;
    }
    bytes.append(chunk, size_t(got));
  }
}

}  // namespace

bool ReadInputFile(const std::string &path, size_t limit, std::string &bytes, std::string &why) {
  if (path == "-") return ReadAll(STDIN_FILENO, limit, bytes, why);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    why = std::string("cannot read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    why = std::string("is ") + FileKind(st.st_mode) + ", not a regular file or a pipe";
    ok = false;
  } else if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit) {
    why = "holds " + std::to_string(st.st_size) + " bytes, more than the limit of " +
          std::to_string(limit) + " for an input";
    ok = false;
  } else {
    // The loop applies the limit again, since a file can grow after fstat and a pipe has no size
    // to check beforehand. A failure here can leave the part already read in `bytes`.
    ok = ReadAll(fd, limit, bytes, why, S_ISREG(st.st_mode) ? size_t(st.st_size) : 0);
  }
  close(fd);
  return ok;
}

bool WriteOutputFile(const std::string &path, std::string_view text, std::string &why) {
  // A pipe that closes early is a failed write, not a signal that ends the process.
  static const bool ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    why = std::string("cannot create: ") + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  // write may take only part of the text, so each pass resumes at `done`. Empty text skips the
  // loop and leaves an empty file.
  while (done < text.size()) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      why = std::string("cannot write: ") + std::strerror(errno);
      close(fd);
      return false;
    }
    done += size_t(put);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(fd) != 0) {
    why = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace sim
