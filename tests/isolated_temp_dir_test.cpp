// Every test process keeps its temporary files in a directory of its own, so that tests run
// at the same time (ctest -j, or several checkouts on one machine) never read each other's
// files under one name. ::testing::TempDir() reads TEST_TMPDIR at each call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class IsolatedTempDir : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "platinit-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;  // TempDir() stays the shared one
    dir_ = pattern;
    setenv("TEST_TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};

const ::testing::Environment *const kIsolatedTempDir =
    ::testing::AddGlobalTestEnvironment(new IsolatedTempDir);

}  // namespace
