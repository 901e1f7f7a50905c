// Where the one-instance claim lives and who can hold it. The claim is taken once per process,
// so each case claims in a child of its own; the test process holds the other claims.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.hpp"

namespace kp::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* lock_name = "kestrelpix-downloader.lock";
constexpr uid_t other_user = 65534;  // nobody

// The claim a fresh process makes with these folders: 0 first, 1 already running, 2 failed.
int claim_in_child(const fs::path& runtime, const fs::path& cache) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const auto claim = claim_single_instance();
    ::_exit(!claim ? 2 : *claim == InstanceClaim::First ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An open-file-description lock on the whole file, as a running instance holds it.
int hold_lock(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InstanceClaim, NobodyElseCanHoldIt) {
  const fs::path dir = fs::temp_directory_path() / ("kp-instance-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    mode_t runtime_mode;
    // Puts something where the runtime folder's lock file goes; returns a held descriptor or -1.
    std::function<int(const fs::path& lock)> arrange;
    int claim;
    bool in_cache;  // the claim's file is the cache folder's, not the runtime folder's
  };
  const Case cases[] = {
      {"private runtime folder", 0700, [](const fs::path&) { return -1; }, 0, false},
      {"runtime folder open to all, another user's lock held there", 01777,
       [](const fs::path& lock) {
         const int fd = hold_lock(lock);
         if (fd >= 0 && ::fchown(fd, other_user, other_user) != 0) return -1;
         return fd;
       },
       0, true},
      {"runtime folder readable by others", 0755, [](const fs::path& lock) { return hold_lock(lock); }, 0, true},
      {"another user's lock file, held", 0700,
       [](const fs::path& lock) {
         const int fd = hold_lock(lock);
         if (fd >= 0 && ::fchown(fd, other_user, other_user) != 0) return -1;
         return fd;
       },
       0, true},
      {"a link where the lock file goes", 0700,
       [&](const fs::path& lock) {
         const int fd = hold_lock(dir / "elsewhere");
         fs::create_symlink(dir / "elsewhere", lock);
         return fd;
       },
       0, true},
      {"a pipe where the lock file goes", 0700,
       [](const fs::path& lock) { return ::mkfifo(lock.c_str(), 0600) == 0 ? -1 : -2; }, 0, true},
      // A process of the same user that holds the claim on purpose is out of reach.
      {"the user's own lock file, held", 0700, [](const fs::path& lock) { return hold_lock(lock); }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "runtime");
    const fs::path runtime = dir / "runtime";
    ASSERT_EQ(::chmod(runtime.c_str(), c.runtime_mode), 0);
    const int held = c.arrange(runtime / lock_name);
    ASSERT_NE(held, -2);
    EXPECT_EQ(claim_in_child(runtime, dir / "cache"), c.claim);
    if (c.claim == 0) {
      EXPECT_EQ(fs::exists(dir / "cache" / "kestrelpix" / lock_name), c.in_cache);
    }
    if (held >= 0) ::close(held);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kp::platform
