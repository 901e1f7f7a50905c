// A small tmpfs mounted for one test (tests run as root here): a real full disk, or a real
// noexec volume. mounted() is false where mounting is not permitted; the test then skips.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace kp::test {

class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& where, unsigned long flags, const std::string& options) : where_(where) {
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", flags, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace kp::test
