// A private scratch directory for one test, removed with everything in it when dropped.
#pragma once

#include <filesystem>

namespace kp::test {

class TempDir {
 public:
  // Creates "kp-test-XXXXXX" (mode 0700) in $TMPDIR or /tmp; throws std::runtime_error on failure.
  TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kp::test
