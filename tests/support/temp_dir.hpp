// A fresh folder under the system's temporary folder, removed with all it holds when the owner
// goes; named after the test run's seed so parallel runs keep apart.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quorvane::test_support {

class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "quorvane-test-")
        : path_(std::filesystem::temp_directory_path() /
                (prefix + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(counter_++))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

}  // namespace quorvane::test_support
