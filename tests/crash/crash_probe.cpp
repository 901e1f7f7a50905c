// A program that sets up crash reporting and then crashes the way it is told to, so the tests
// can look at what the crash left in the outbox. Usage: crash_probe <mode> <outbox> <dsn>
#include <sys/resource.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "crash/setup.hpp"
#include "diagnostics/log.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: crash_probe <segv-worker|exception-worker|overflow-main> <outbox> <dsn>\n", stderr);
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
  } else if (mode == "overflow-main") {
    kp::log::info("probe", "probe main about to overflow");
    return recurse(0, argc > 100 ? 1 : 1 << 30);
  }
  return 5;
}
