#include "crash/contexts.hpp"

#include <atomic>

#include "crash/crash_capture.hpp"
#include "crash/event.hpp"

namespace kp::crash {
namespace {

std::atomic<std::uint64_t> g_generations{0};

struct ThreadScope {
  std::uint64_t generation = 0;
  Scope scope;
};

// A plain pointer, made on the thread's first breadcrumb and never freed: a thread_local object
// with a destructor is not safe on every system. mingw-w64 emulates thread-local storage and frees
// a thread's share of it before such destructors run, so the scope would be destroyed from freed
// memory when a worker ends. What stays is one scope per thread that ever logged.
thread_local ThreadScope* t_scope = nullptr;

ThreadScope& own_scope() {
  if (t_scope == nullptr) t_scope = new ThreadScope;
  return *t_scope;
}

}  // namespace

Contexts::Contexts(Scope main, bool publish)
    : generation_(++g_generations), main_thread_(std::this_thread::get_id()), publish_(publish), main_(std::move(main)) {
  this->publish(main_, true);
}

void Contexts::publish(const Scope& scope, bool main) const {
  if (!publish_) return;
  std::string text = scope_json(scope).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (main) {
    capture::publish_main_scope(std::move(text));
  } else {
    capture::publish_thread_scope(std::move(text));
  }
}

Scope& Contexts::thread_scope() {
  ThreadScope& own = own_scope();
  if (own.generation != generation_) {
    {
      std::lock_guard lock(main_lock_);
      own.scope = main_;
    }
    own.generation = generation_;
    if (publish_) capture::prepare_thread();
    publish(own.scope, false);
  }
  return own.scope;
}

void Contexts::add_breadcrumb(Breadcrumb crumb) {
  if (std::this_thread::get_id() == main_thread_) {
    std::lock_guard lock(main_lock_);
    main_.add_breadcrumb(std::move(crumb));
    publish(main_, true);
    return;
  }
  Scope& scope = thread_scope();
  scope.add_breadcrumb(std::move(crumb));
  publish(scope, false);
}

Scope Contexts::snapshot() {
  if (std::this_thread::get_id() == main_thread_) {
    std::lock_guard lock(main_lock_);
    return main_;
  }
  return thread_scope();
}

}  // namespace kp::crash
