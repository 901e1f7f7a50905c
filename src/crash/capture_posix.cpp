// The POSIX crash handler. Everything it needs is prepared at install time; in the handler
// itself only async-signal-safe calls are made (open, write, read, rename, sigaction, raise)
// plus backtrace(), whose unwinder is loaded at install time so that it allocates nothing.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "crash/crash_capture.hpp"
#include "crash/report_writer.hpp"

namespace kp::crash::capture {
namespace {

struct FatalSignal {
  int number;
  const char* name;
  const char* description;
};

constexpr std::array<FatalSignal, 5> fatal_signals{{
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
}};

constexpr std::size_t alternate_stack_size = 64 * 1024;
constexpr int max_frames = 128;

struct Installed {
  std::string partial;
  std::string complete;
  std::string base;
  std::string images;
  std::array<struct sigaction, fatal_signals.size()> previous{};
};

// Owned here while installed; the handler only reads it.
std::atomic<Installed*> g_installed{nullptr};
std::atomic<long> g_handling_thread{0};
// Kept apart from the state, which the terminate handler could otherwise find freed.
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

long current_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// Writes to a file descriptor, retrying interrupted and partial writes.
struct FileSink {
  int fd;

  void operator()(const char* data, std::size_t size) const {
    while (size > 0) {
      const ssize_t written = ::write(fd, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }
};
using Writer = ReportWriter<FileSink>;

std::uintptr_t program_counter(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.arm_pc);
#else
  return 0;
#endif
}

// The crashing thread's instruction addresses, innermost first, starting at the faulting one.
void write_frames(const Writer& out, const void* context) {
  std::array<void*, max_frames> frames{};
  const int count = ::backtrace(frames.data(), max_frames);
  const std::uintptr_t pc = program_counter(context);
  // The unwinder passes through this handler and the signal trampoline first; start at the
  // interrupted instruction when it shows up as it is, else put it first and skip those two.
  std::array<std::uintptr_t, max_frames + 1> addresses{};
  std::size_t used = 0;
  int first = count;
  for (int i = 0; i < count; ++i) {
    if (reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]) == pc) {
      first = i;
      break;
    }
  }
  if (first == count) {
    if (pc != 0) addresses[used++] = pc;
    first = count > 2 ? 2 : count;
  }
  for (int i = first; i < count; ++i) {
    addresses[used++] = reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]);
  }
  out.frames(addresses.data(), used);
}

void copy_memory_map(const Writer& out) {
  out.text("maps\n");
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.bytes(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
}

void write_report(const Installed& state, const FatalSignal& signal, const siginfo_t* info, const void* context) {
  const int fd = ::open(state.partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const Writer out{FileSink{fd}};
  out.text("KPCRASH 1\n");
  out.section("signal", static_cast<std::uint64_t>(signal.number));
  out.section("signal_name", signal.name);
  out.section("description", signal.description);
  out.line("code", info != nullptr ? info->si_code : 0);
  out.hex_line("address", info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  out.time(now.tv_sec, now.tv_nsec / 1000);
  out.line("thread", current_thread_id());
  write_frames(out, context);
  out.context(detail::recorded_exception_type(), detail::recorded_exception_value(), state.base,
              detail::published_scope(), state.images);
  copy_memory_map(out);
  ::fsync(fd);
  ::close(fd);
  ::rename(state.partial.c_str(), state.complete.c_str());
}

std::size_t signal_index(int number) {
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    if (fatal_signals[i].number == number) return i;
  }
  return fatal_signals.size();
}

// Puts the disposition found at install time back and lets the signal take its course: a
// fault repeats when the handler returns, a sent signal is raised again.
void restore_and_reraise(const Installed* state, int number, const siginfo_t* info) {
  const std::size_t index = signal_index(number);
  if (state != nullptr && index < fatal_signals.size()) {
    ::sigaction(number, &state->previous[index], nullptr);
  } else {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(number, &fallback, nullptr);
  }
  if (info == nullptr || info->si_code <= 0) ::raise(number);
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const long self = current_thread_id();
  long expected = 0;
  // "I am handling" is claimed before the installed state is read. uninstall() frees the state
  // only when it finds no claim after unpublishing it, so a state read here is never freed (a
  // claim, once made, is never given back).
  const bool claimed = g_handling_thread.compare_exchange_strong(expected, self);
  Installed* state = g_installed.load();
  if (!claimed && expected != self) {
    // Another thread is writing its report; it ends the process when done. Wait a bounded time.
    for (int i = 0; i < 50 && g_handling_thread.load() != 0; ++i) {
      timespec pause{0, 100'000'000};
      ::nanosleep(&pause, nullptr);
    }
  } else if (claimed && state != nullptr) {
    detail::freeze_published_scopes();
    const std::size_t index = signal_index(number);
    if (index < fatal_signals.size()) write_report(*state, fatal_signals[index], info, context);
  } else if (claimed) {
    g_handling_thread.store(0);  // uninstalled meanwhile: nothing was read, nothing to keep
  }
  // A crash inside the handler (expected == self) lands here directly: no second report.
  restore_and_reraise(state, number, info);
  errno = saved_errno;
}

// Uncaught exceptions: note the type and message while the process can still do so, then let
// the previous handler abort, which the signal handler reports.
[[noreturn]] void on_terminate() {
  detail::terminate_after_recording(g_previous_terminate.load(), &on_terminate);
}

struct AlternateStack {
  void* memory = nullptr;
  ~AlternateStack() {
    if (memory == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) ::sigaltstack(&disable, nullptr);
    std::free(memory);
  }
};

}  // namespace

bool install(Preparation preparation) {
  auto state = std::make_unique<Installed>();
  state->partial = preparation.partial.string();
  state->complete = preparation.complete.string();
  state->base = std::move(preparation.base);
  state->images = std::move(preparation.images);
  Installed* expected = nullptr;
  Installed* raw = state.get();
  if (!g_installed.compare_exchange_strong(expected, raw)) return false;
  state.release();

  // Loads the unwinder now: its first use allocates, which the handler must not do.
  std::array<void*, 4> warm_up{};
  ::backtrace(warm_up.data(), static_cast<int>(warm_up.size()));
  prepare_thread();

  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(fatal_signals[i].number, &action, &raw->previous[i]);
  }
  g_previous_terminate.store(std::set_terminate(&on_terminate));
  return true;
}

void uninstall() {
  Installed* state = g_installed.load();
  if (state == nullptr) return;
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    struct sigaction current {};
    ::sigaction(fatal_signals[i].number, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &on_fatal_signal) {
      ::sigaction(fatal_signals[i].number, &state->previous[i], nullptr);
    }
  }
  if (std::get_terminate() == &on_terminate) std::set_terminate(g_previous_terminate.load());
  g_installed.store(nullptr);
  // A handler that claimed before the state was unpublished may be reading it right now on
  // another thread; a crash racing the shutdown is rare enough that keeping the few bytes is the
  // better trade. One that claims later finds no state (both atomics are sequentially consistent).
  if (g_handling_thread.load() == 0) delete state;
}

void prepare_thread() {
  thread_local AlternateStack stack;
  if (stack.memory != nullptr) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // has one
  void* memory = std::malloc(alternate_stack_size);
  if (memory == nullptr) return;
  stack_t fresh{};
  fresh.ss_sp = memory;
  fresh.ss_size = alternate_stack_size;
  if (::sigaltstack(&fresh, nullptr) != 0) {
    std::free(memory);
    return;
  }
  stack.memory = memory;
}

}  // namespace kp::crash::capture
