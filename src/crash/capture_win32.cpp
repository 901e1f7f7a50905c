// The Windows crash handler. Unhandled structured exceptions (access violations, illegal
// instructions, stack overflows, ...) on any thread reach the process's unhandled-exception
// filter; abort(), where an uncaught C++ exception ends, raises the C runtime's SIGABRT. Both
// write the report with plain Win32 file calls into buffers set aside beforehand, since the heap
// may be what broke, and neither waits on a lock of its own.
#include "platform/win32_support.hpp"

#include <psapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "crash/crash_capture.hpp"
#include "crash/report_writer.hpp"

namespace kp::crash::capture {
namespace {

struct ExceptionName {
  DWORD code;
  const char* name;
  const char* description;
};

constexpr std::array<ExceptionName, 22> exception_names{{
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", "Access violation"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", "Array bounds exceeded"},
    {EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT", "Breakpoint"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT", "Misaligned data access"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "EXCEPTION_FLT_DENORMAL_OPERAND", "Floating-point denormal operand"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO", "Floating-point division by zero"},
    {EXCEPTION_FLT_INEXACT_RESULT, "EXCEPTION_FLT_INEXACT_RESULT", "Floating-point inexact result"},
    {EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION", "Floating-point invalid operation"},
    {EXCEPTION_FLT_OVERFLOW, "EXCEPTION_FLT_OVERFLOW", "Floating-point overflow"},
    {EXCEPTION_FLT_STACK_CHECK, "EXCEPTION_FLT_STACK_CHECK", "Floating-point stack check"},
    {EXCEPTION_FLT_UNDERFLOW, "EXCEPTION_FLT_UNDERFLOW", "Floating-point underflow"},
    {EXCEPTION_GUARD_PAGE, "EXCEPTION_GUARD_PAGE", "Guard page violation"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", "Illegal instruction"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", "Page could not be read in"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", "Integer division by zero"},
    {EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW", "Integer overflow"},
    {EXCEPTION_INVALID_DISPOSITION, "EXCEPTION_INVALID_DISPOSITION", "Invalid exception disposition"},
    {EXCEPTION_INVALID_HANDLE, "EXCEPTION_INVALID_HANDLE", "Invalid handle"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "EXCEPTION_NONCONTINUABLE_EXCEPTION", "Noncontinuable exception"},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION", "Privileged instruction"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", "Stack overflow"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION", "Heap corruption"},
}};

// Stack kept back on every prepared thread for the handler after a stack overflow.
constexpr ULONG stack_guarantee = 64 * 1024;
constexpr std::size_t max_frames = 128;
constexpr std::size_t max_modules = 1024;
constexpr std::size_t max_path = 32768;

using SignalHandler = void (*)(int);

struct Installed {
  std::wstring partial;
  std::wstring complete;
  std::string base;
  std::string images;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  SignalHandler previous_abort = SIG_DFL;
};

// Owned here while installed; the handlers only read it.
std::atomic<Installed*> g_installed{nullptr};
std::atomic<DWORD> g_handling_thread{0};
// Handlers under way. Each one counts itself in before it reads g_installed and out once it
// no longer uses what it read; uninstall() frees the state only when it finds none after
// unpublishing it (both atomics sequentially consistent), so no handler reads a freed state.
std::atomic<int> g_handlers_running{0};
// Kept apart from the state, which the terminate handler could otherwise find freed.
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

struct HandlerRunning {
  HandlerRunning() { g_handlers_running.fetch_add(1); }
  ~HandlerRunning() { g_handlers_running.fetch_sub(1); }
  HandlerRunning(const HandlerRunning&) = delete;
  HandlerRunning& operator=(const HandlerRunning&) = delete;
};

// Only the one thread that won g_handling_thread uses these, so they need no stack and no lock.
std::array<std::uintptr_t, max_frames> g_frames{};
std::array<HMODULE, max_modules> g_modules{};
std::array<wchar_t, max_path> g_wide_path{};
std::array<char, 3 * max_path> g_path{};

struct FileSink {
  HANDLE file;

  void operator()(const char* data, std::size_t size) const {
    while (size > 0) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
      DWORD written = 0;
      if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return;
      data += written;
      size -= written;
    }
  }
};
using Writer = ReportWriter<FileSink>;

// What one report says about the crash itself.
struct Crash {
  int signal = 0;  // SIGABRT from the C runtime, else 0 for a structured exception
  DWORD code = 0;
  const char* name = "";
  const char* description = "";
  std::uintptr_t address = 0;
  std::size_t frame_count = 0;  // in g_frames, innermost first
};

const ExceptionName* find_name(DWORD code) {
  for (const auto& entry : exception_names) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

bool on_this_stack(DWORD64 address) {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  return address >= low && address + sizeof(DWORD64) <= high;
}

// Walks the faulting thread's stack from the exception's context with the unwind tables every
// x64 image carries. Stops at the first address that leaves the thread's stack.
std::size_t unwind_from(const CONTEXT& at_fault) {
#if defined(__x86_64__) || defined(_M_X64)
  CONTEXT context = at_fault;
  std::size_t count = 0;
  while (count < g_frames.size() && context.Rip != 0) {
    g_frames[count++] = context.Rip;
    const DWORD64 previous_stack = context.Rsp;
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (function == nullptr) {
      // No unwind data: a leaf function, or a jump to nowhere; the return address is on top.
      if (!on_this_stack(context.Rsp)) break;
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += sizeof(DWORD64);
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data,
                         &establisher, nullptr);
    }
    if (context.Rsp <= previous_stack || !on_this_stack(context.Rsp)) break;
  }
  return count;
#else
  (void)at_fault;
  return 0;
#endif
}

// The calling thread's frames, without the handler's own `skip` innermost ones.
std::size_t capture_here(ULONG skip) {
  std::array<void*, max_frames> frames{};
  const USHORT count = ::RtlCaptureStackBackTrace(skip, static_cast<ULONG>(frames.size()), frames.data(), nullptr);
  for (USHORT i = 0; i < count; ++i) g_frames[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
  return count;
}

// The modules loaded now, one "0x<base> 0x<size> <path>" line each.
void write_modules(const Writer& out) {
  out.text("maps\n");
  const HANDLE process = ::GetCurrentProcess();
  DWORD needed = 0;
  if (!::K32EnumProcessModules(process, g_modules.data(), sizeof g_modules, &needed)) return;
  const std::size_t count = std::min<std::size_t>(needed / sizeof(HMODULE), g_modules.size());
  for (std::size_t i = 0; i < count; ++i) {
    MODULEINFO info{};
    if (!::K32GetModuleInformation(process, g_modules[i], &info, sizeof info)) continue;
    // The Ex form reads the loader's list without taking the loader lock, which another thread
    // may be holding while this one crashed.
    const DWORD length = ::K32GetModuleFileNameExW(process, g_modules[i], g_wide_path.data(),
                                                   static_cast<DWORD>(g_wide_path.size()));
    if (length == 0 || length >= g_wide_path.size()) continue;
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, g_wide_path.data(), static_cast<int>(length), g_path.data(),
                                            static_cast<int>(g_path.size()), nullptr, nullptr);
    if (bytes <= 0) continue;
    out.hex(reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll));
    out.text(" ");
    out.hex(info.SizeOfImage);
    out.text(" ");
    out.bytes(g_path.data(), static_cast<std::size_t>(bytes));
    out.text("\n");
  }
}

void write_report(const Installed& state, const Crash& crash) {
  const HANDLE file = ::CreateFileW(state.partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const Writer out{FileSink{file}};
  out.text("KPCRASH 1\n");
  if (crash.signal != 0) {
    out.section("signal", static_cast<std::uint64_t>(crash.signal));
    out.section("signal_name", crash.name);
    out.line("code", 0);
  } else {
    out.hex_line("exception_code", crash.code);
    out.section("code_name", crash.name);
  }
  out.section("description", crash.description);
  out.hex_line("address", crash.address);
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  // 100-nanosecond steps since 1601, made Unix time.
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) - 116444736000000000ULL;
  out.time(static_cast<std::int64_t>(ticks / 10'000'000), static_cast<std::int64_t>(ticks % 10'000'000 / 10));
  out.line("thread", ::GetCurrentThreadId());
  out.frames(g_frames.data(), crash.frame_count);
  out.context(detail::recorded_exception_type(), detail::recorded_exception_value(), state.base,
              detail::published_scope(), state.images);
  write_modules(out);
  ::FlushFileBuffers(file);
  ::CloseHandle(file);
  ::MoveFileExW(state.partial.c_str(), state.complete.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Lets one thread write the report. False for the others, which wait (bounded) for the writer
// to end the process, and for a crash inside the handler itself, which must not report again.
bool claim_report() {
  const DWORD self = ::GetCurrentThreadId();
  DWORD expected = 0;
  if (g_handling_thread.compare_exchange_strong(expected, self)) return true;
  if (expected != self) {
    for (int i = 0; i < 50 && g_handling_thread.load() != 0; ++i) ::Sleep(100);
  }
  return false;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
  const HandlerRunning running;  // before the state is read
  Installed* state = g_installed.load();
  if (state == nullptr) return EXCEPTION_CONTINUE_SEARCH;  // uninstalled; reached through a later filter
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  const bool writer = claim_report();
  if (writer) {
    detail::freeze_published_scopes();
    Crash crash;
    crash.code = record.ExceptionCode;
    const ExceptionName* known = find_name(record.ExceptionCode);
    crash.name = known != nullptr ? known->name : "EXCEPTION_UNKNOWN";
    crash.description = known != nullptr ? known->description : "Unhandled exception";
    // For a bad memory access the address that could not be reached, as a fault's address on
    // POSIX; else the instruction's.
    const bool memory_fault = record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
                              record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
    crash.address = memory_fault && record.NumberParameters >= 2
                        ? static_cast<std::uintptr_t>(record.ExceptionInformation[1])
                        : reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    crash.frame_count = unwind_from(*pointers->ContextRecord);
    if (crash.frame_count == 0) crash.frame_count = capture_here(0);
    write_report(*state, crash);
  }
  if (state->previous_filter != nullptr) {
    const LONG verdict = state->previous_filter(pointers);
    if (verdict == EXCEPTION_CONTINUE_EXECUTION) {
      // An earlier filter repaired the fault (a C runtime signal handler): no crash after all.
      if (writer) {
        ::DeleteFileW(state->complete.c_str());
        g_handling_thread.store(0);
      }
      return verdict;
    }
  }
  // The process ends with the exception's code as its exit status, as the system would end it,
  // but without the system's error dialog: a windowed installer must not sit behind one.
  ::TerminateProcess(::GetCurrentProcess(), record.ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The C runtime calls this on the thread that called abort(). Returning lets abort() go on,
// which ends the process with status 3.
void on_abort_signal(int number) {
  const HandlerRunning running;  // before the state is read
  Installed* state = g_installed.load();
  if (claim_report() && state != nullptr) {
    detail::freeze_published_scopes();
    Crash crash;
    crash.signal = number;
    crash.name = "SIGABRT";
    crash.description = "Aborted";
    crash.frame_count = capture_here(1);
    write_report(*state, crash);
  }
  // The runtime has put the default back before calling us; an earlier handler still has its say.
  const SignalHandler previous = state != nullptr ? state->previous_abort : SIG_DFL;
  std::signal(SIGABRT, previous);
  if (previous != SIG_DFL && previous != SIG_IGN && previous != SIG_ERR) previous(number);
}

[[noreturn]] void on_terminate() {
  detail::terminate_after_recording(g_previous_terminate.load(), &on_terminate);
}

}  // namespace

bool install(Preparation preparation) {
  auto state = std::make_unique<Installed>();
  state->partial = preparation.partial.wstring();
  state->complete = preparation.complete.wstring();
  state->base = std::move(preparation.base);
  state->images = std::move(preparation.images);
  Installed* expected = nullptr;
  Installed* raw = state.get();
  if (!g_installed.compare_exchange_strong(expected, raw)) return false;
  state.release();

  prepare_thread();
  raw->previous_filter = ::SetUnhandledExceptionFilter(&on_unhandled_exception);
  const SignalHandler previous_abort = std::signal(SIGABRT, &on_abort_signal);
  raw->previous_abort = previous_abort == SIG_ERR ? SIG_DFL : previous_abort;
  g_previous_terminate.store(std::set_terminate(&on_terminate));
  return true;
}

void uninstall() {
  Installed* state = g_installed.load();
  if (state == nullptr) return;
  // Put back what was there at install time, unless somebody has replaced ours since.
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = ::SetUnhandledExceptionFilter(state->previous_filter);
  if (filter != &on_unhandled_exception) ::SetUnhandledExceptionFilter(filter);
  const SignalHandler abort_handler = std::signal(SIGABRT, state->previous_abort);
  if (abort_handler != &on_abort_signal && abort_handler != SIG_ERR) std::signal(SIGABRT, abort_handler);
  if (std::get_terminate() == &on_terminate) std::set_terminate(g_previous_terminate.load());
  g_installed.store(nullptr);
  // A handler that counted itself in before the state was unpublished may be reading it on
  // another thread, and a report's writer keeps it to the end: then the few bytes stay. One
  // that comes later finds no state.
  if (g_handlers_running.load() == 0 && g_handling_thread.load() == 0) delete state;
}

void prepare_thread() {
  thread_local bool prepared = false;
  if (prepared) return;
  ULONG size = stack_guarantee;
  prepared = ::SetThreadStackGuarantee(&size) != 0;
}

}  // namespace kp::crash::capture
