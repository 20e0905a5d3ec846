/*
 * Reads an input whole within a byte limit, writes an output whole, and parses JSON with extra
 * checks. The file functions return false and put the reason in `why`, while the parser throws
 * JsonTextError. Named inputs are opened first and then checked through the descriptor; standard
 * input goes straight to the bounded read loop.
 */
#include "sim/scenario/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace sim {

namespace {

// Called only after regular files and pipes have been ruled out, so it needs no names for them.
const char *FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Reads `fd` to its end, or until more than `limit` bytes have come.
bool ReadAll(int fd, size_t limit, std::string &bytes, std::string &why) {
  // On failure `bytes` may hold the part read so far; callers must go by the return value.
  bytes.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    // The subtraction cannot wrap, because `bytes` never grows past the limit. With a limit of 10
    // and 10 bytes held, end of file succeeds but one more byte fails, since 1 > 0.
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
  // Examining the open descriptor, not the path, means the checks apply to the very file that is
  // read.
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
    // The limit is enforced again while reading, because a pipe has no size to check beforehand
    // and a file can grow after fstat.
    ok = ReadAll(fd, limit, bytes, why);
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
  while (done < text.size()) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      why = std::string("cannot write: ") + std::strerror(errno);
      close(fd);
      return false;
    }
    // write may accept only part of the data, so the loop continues from the first unwritten byte.
    done += size_t(put);
  }
  // Some file systems report a write error only at close, so its result counts too.
  if (close(fd) != 0) {
    why = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

nlohmann::json ParseStrictJson(const std::string &text, int maxDepth) {
  // A stack with one key set per open object. The same key may therefore appear in nested or
  // sibling objects, but not twice in one.
  std::vector<std::set<std::string>> keys;
  const auto check = [&keys, maxDepth](int depth, nlohmann::json::parse_event_t event,
                                       nlohmann::json &parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth > maxDepth)
      throw JsonTextError("nested more than " + std::to_string(maxDepth) + " levels deep");
    if (event == Event::object_start) keys.emplace_back();
    if (event == Event::object_end) keys.pop_back();
    if (event == Event::key && !keys.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second)
      throw JsonTextError("field '" + parsed.get<std::string>() + "' is given twice");
    return true;
  };
  try {
    // JsonTextError thrown by the callback is not a json exception, so it passes the handler below
    // unchanged.
    return nlohmann::json::parse(text, check);
  } catch (const nlohmann::json::exception &e) {
    // The parser's words from "at line L, column C" on, without its exception tag.
    const std::string what = e.what();
    const size_t at = what.find("at line ");
    const size_t tag = what.find("] ");
    if (at != std::string::npos) throw JsonTextError("not valid JSON " + what.substr(at));
    throw JsonTextError("not valid JSON: " +
                        (tag == std::string::npos ? what : what.substr(tag + 2)));
  }
}

}  // namespace sim
