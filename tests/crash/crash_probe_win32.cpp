// Started by the crash tests: installs crash capture writing into the folder KP_CRASH_DIR names,
// then crashes the way KP_CRASH_MODE says. With KP_CRASH_MODULES=none it lists no modules at
// install time, so that all of them come from the crash handler's own list. (Programs are
// started without arguments, so the instructions come through the environment.)
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crash/crash_capture.hpp"
#include "crash/event.hpp"
#include "crash/scope.hpp"
#include "crash/system_info.hpp"

namespace {

using namespace kp::crash;

[[gnu::noinline]] void write_through_null() {
  // Both volatile: the store must happen, and the compiler cannot see the pointer is null.
  volatile int* volatile pointer = nullptr;
  *pointer = 42;
}

std::string scope_text(const char* message) {
  Scope scope;
  scope.set_tag("probe", "windows");
  scope.add_breadcrumb(Breadcrumb{"log", "probe", "info", message, std::chrono::system_clock::now()});
  return scope_json(scope).dump();
}

// A worker with a scope of its own, as the program's threads have.
template <class Work>
void on_worker(const char* message, Work work) {
  std::thread([&] {
    capture::prepare_thread();
    capture::publish_thread_scope(scope_text(message));
    work();
  }).join();
}

}  // namespace

int main() {
  const char* mode = std::getenv("KP_CRASH_MODE");
  const char* dir = std::getenv("KP_CRASH_DIR");
  if (mode == nullptr || dir == nullptr) return 2;
  const std::filesystem::path folder = dir;
  const char* modules = std::getenv("KP_CRASH_MODULES");
  const bool list_modules = modules == nullptr || std::string_view(modules) != "none";
  const bool installed = capture::install(capture::Preparation{
      .partial = folder / "report.tmp",
      .complete = folder / "report.crash",
      .base = base_json(ClientIdentity{.sdk_name = "kestrelpix.probe", .sdk_version = "1"},
                        system_contexts(1 << 30))
                  .dump(),
      .images = images_json(list_modules ? loaded_modules() : std::vector<Module>{}).dump(),
  });
  if (!installed) return 4;
  capture::publish_main_scope(scope_text("probe main started"));

  const std::string_view what = mode;
  if (what == "access-violation-worker") {
    on_worker("probe worker about to crash", [] { write_through_null(); });
  } else if (what == "exception-worker") {
    on_worker("probe worker about to throw", [] { throw std::runtime_error("probe failure"); });
  } else if (what == "illegal-instruction-main") {
    __builtin_trap();
  } else if (what == "uninstalled") {
    capture::uninstall();
    throw std::runtime_error("nobody is listening");
  }
  return 5;
}
