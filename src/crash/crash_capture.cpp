#include "crash/crash_capture.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

namespace kp::crash::capture {
namespace {

// A crash handler may read a published scope while its owner replaces it. Publishing swaps the
// pointer first and frees the old text only while no crash is under way; the handler raises the
// flag before it reads the pointer, so whatever it reads is never freed (sequential consistency
// on both atomics gives that order).
std::atomic<bool> g_frozen{false};
std::atomic<const std::string*> g_main_scope{nullptr};
// Constant-initialised and trivially destructible, so reading it in a signal handler needs no
// lazy initialisation.
thread_local std::atomic<const std::string*> t_scope __attribute__((tls_model("initial-exec"))){nullptr};

// Filled by the terminate handler (ordinary context) before it aborts.
std::array<char, 256> g_exception_type{};
std::array<char, 1024> g_exception_value{};
std::atomic<bool> g_exception_recorded{false};

template <std::size_t N>
void copy_text(std::array<char, N>& to, const char* from) {
  std::strncpy(to.data(), from, N - 1);
}

void replace(std::atomic<const std::string*>& slot, const std::string* text) {
  const std::string* old = slot.exchange(text);
  if (!g_frozen.load()) delete old;
}

}  // namespace

void publish_main_scope(std::string json) { replace(g_main_scope, new std::string(std::move(json))); }
void publish_thread_scope(std::string json) { replace(t_scope, new std::string(std::move(json))); }

namespace detail {

const std::string* published_scope() noexcept {
  if (const std::string* own = t_scope.load()) return own;
  return g_main_scope.load();
}

void freeze_published_scopes() noexcept { g_frozen.store(true); }

void record_current_exception() noexcept {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
#if __has_include(<cxxabi.h>)
  if (const std::type_info* type = abi::__cxa_current_exception_type()) copy_text(g_exception_type, type->name());
#endif
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    copy_text(g_exception_value, error.what());
  } catch (...) {
  }
  g_exception_recorded.store(true);
}

const char* recorded_exception_type() noexcept {
  return g_exception_recorded.load() ? g_exception_type.data() : nullptr;
}

const char* recorded_exception_value() noexcept { return g_exception_value.data(); }

void terminate_after_recording(std::terminate_handler previous, std::terminate_handler self) noexcept {
  record_current_exception();
  if (previous != nullptr && previous != self) previous();
  std::abort();
}

}  // namespace detail
}  // namespace kp::crash::capture
