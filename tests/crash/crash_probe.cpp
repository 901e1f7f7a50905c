// A program that sets up crash reporting and then crashes the way it is told to, so the tests
// can look at what the crash left in the outbox. Usage: crash_probe <mode> <outbox> <dsn>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "crash/crash_capture.hpp"
#include "crash/setup.hpp"
#include "diagnostics/log.hpp"

// While armed, freed memory is not given back but filled with copies of a string's inner layout
// naming a decoy file: a crash handler that used the freed crash state would write its report
// there, which the test can see. (libstdc++'s string: pointer, length, capacity, padding.)
namespace {
std::atomic<bool> g_poison_frees{false};
char g_decoy_path[4096] = {};

bool poisoned(void* memory, std::size_t size) {
  if (memory == nullptr || !g_poison_frees.load()) return false;
  struct StringImage {
    const char* data;
    std::size_t length;
    std::size_t capacity;
    std::size_t padding;
  };
  const std::size_t length = std::strlen(g_decoy_path);
  const StringImage image{g_decoy_path, length, length, 0};
  // Only the first strings' worth: what follows in the crash state stays as it was.
  const std::size_t span = size < 4 * sizeof image ? size : 4 * sizeof image;
  for (std::size_t at = 0; at + sizeof image <= span; at += sizeof image) {
    std::memcpy(static_cast<char*>(memory) + at, &image, sizeof image);
  }
  return true;
}
}  // namespace

void operator delete(void* memory) noexcept {
  if (!poisoned(memory, memory != nullptr ? ::malloc_usable_size(memory) : 0)) std::free(memory);
}
void operator delete(void* memory, std::size_t size) noexcept {
  if (!poisoned(memory, size)) std::free(memory);
}

namespace {

[[gnu::noinline]] void dereference_null() {
  // Both volatile: the store must happen, and the compiler cannot see the pointer is null.
  volatile int* volatile pointer = nullptr;
  *pointer = 42;
}

[[gnu::noinline]] int recurse(int depth, int limit) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth == limit) return pad[0];
  return recurse(depth + 1, limit) + pad[0];  // not a tail call: every level keeps its frame
}

#if defined(__x86_64__)
long g_main_thread_id = 0;

// Runs where the crash handler asks for its thread id: the crash state is released right there,
// as a guard released on another thread at that moment would. Then the id is handed back.
void on_trapped_gettid(int, siginfo_t*, void* context) {
  static bool released = false;
  if (!released) {
    released = true;
    g_poison_frees.store(true);
    kp::crash::capture::uninstall();
    g_poison_frees.store(false);
  }
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = g_main_thread_id;
}

// From here on this thread's gettid system calls trap into on_trapped_gettid.
bool trap_gettid() {
  g_main_thread_id = ::syscall(SYS_gettid);
  struct sigaction action {};
  action.sa_sigaction = &on_trapped_gettid;
  action.sa_flags = SA_SIGINFO;
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_gettid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: crash_probe <segv-worker|exception-worker|overflow-main|segv-while-released> <outbox> <dsn>\n",
               stderr);
    return 2;
  }
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the tests want the report, not a core file

  kp::log::set_line_sink_for_testing([](std::string_view) {});
  if (!kp::log::install()) return 3;
  kp::crash::SetupOptions options;
  options.outbox = argv[2];
  options.dsn = argv[3];
  auto guard = kp::crash::set_up(options);
  if (!guard) return 4;

  const std::string_view mode = argv[1];
  if (mode == "segv-worker") {
    std::thread([] {
      kp::log::info("probe", "probe worker about to crash");
      dereference_null();
    }).join();
  } else if (mode == "exception-worker") {
    std::thread([] {
      kp::log::info("probe", "probe worker about to throw");
      throw std::runtime_error("probe failure");
    }).join();
  } else if (mode == "segv-while-released") {
    // The decoy sits beside the outbox: "<outbox>-used-after-free".
    const std::string decoy = std::string(argv[2]) + "-used-after-free";
    if (decoy.size() >= sizeof g_decoy_path) return 6;
    std::memcpy(g_decoy_path, decoy.c_str(), decoy.size() + 1);
#if defined(__x86_64__)
    if (!trap_gettid()) return 6;
    dereference_null();
#else
    return 7;  // the trap needs x86-64
#endif
  } else if (mode == "overflow-main") {
    kp::log::info("probe", "probe main about to overflow");
    return recurse(0, argc > 100 ? 1 : 1 << 30);
  }
  return 5;
}
