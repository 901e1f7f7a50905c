#include "crash/crash_capture.hpp"

#include <atomic>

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

void replace(std::atomic<const std::string*>& slot, const std::string* text) {
  const std::string* old = slot.exchange(text);
  if (!g_frozen.load()) delete old;
}

}  // namespace

void publish_main_scope(std::string json) { replace(g_main_scope, new std::string(std::move(json))); }
void publish_thread_scope(std::string json) { replace(t_scope, new std::string(std::move(json))); }
void retire_thread_scope() { replace(t_scope, nullptr); }

namespace detail {

const std::string* published_scope() noexcept {
  if (const std::string* own = t_scope.load()) return own;
  return g_main_scope.load();
}

void freeze_published_scopes() noexcept { g_frozen.store(true); }

}  // namespace detail
}  // namespace kp::crash::capture
