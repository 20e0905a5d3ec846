// Capture directories for the capture tests: a committed one of tests/captures/, or a copy of
// one in a fresh temporary directory that a test may change file by file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/capture/capture.h"

namespace capture_test {

namespace fs = std::filesystem;

inline fs::path Captures() {
  return fs::path(PLATINIT_SOURCE_DIR) / "tests" / "captures";
}

inline std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The capture of directory `dir`.
inline sim::capture::CaptureResult CaptureOf(const fs::path &dir,
                                             sim::capture::CaptureOptions options = {}) {
  auto source = sim::capture::CaptureSource::Directory(dir.string());
  return sim::capture::Capture(*source, options);
}

// A copy of a committed capture directory, removed again at the end of the test.
class CopiedCapture {
 public:
  explicit CopiedCapture(const std::string &board) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("platinit-capture-" + std::to_string(::getpid()) + "-" +
                                        info->name() + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::copy(Captures() / board, dir_, fs::copy_options::recursive);
  }
  ~CopiedCapture() { fs::remove_all(dir_); }
  const fs::path &Dir() const { return dir_; }
  // The path of `file` (as the running system names it) in the copy.
  fs::path operator[](const std::string &file) const { return dir_ / file.substr(1); }
  void Write(const std::string &file, const std::string &text) const {
    WriteText((*this)[file], text);
  }
  std::string Read(const std::string &file) const { return ReadText((*this)[file]); }
  void Remove(const std::string &file) const { fs::remove_all((*this)[file]); }

 private:
  static inline unsigned counter_ = 0;
  fs::path dir_;
};

}  // namespace capture_test
