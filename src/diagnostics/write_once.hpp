// Process-wide values that the program writes at most once (the installer path, the installer's
// address, the installed log): the first write wins, and readers on any thread see either
// nothing or the whole value.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace kp {

namespace detail {
// Every cell adds itself here when it is made, so that a test can start from empty cells. The
// program has no way to empty a cell: only the test support library walks this list.
struct WriteOnceEntry {
  void* cell;
  void (*clear)(void* cell);
};
void register_write_once(WriteOnceEntry entry);
}  // namespace detail

template <class T>
class WriteOnce {
 public:
  // Only for cells with static storage duration: the registration is never taken back.
  WriteOnce() { detail::register_write_once({this, &clear}); }
  WriteOnce(const WriteOnce&) = delete;
  WriteOnce& operator=(const WriteOnce&) = delete;

  // False (and nothing changes) when the cell holds a value already.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_ = std::move(value);
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // The value, made by `make` under the cell's lock when there is none yet: made once only.
  template <class Make>
  const T& get_or_set(Make make) {
    if (const T* value = peek()) return *value;
    std::lock_guard lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_ = make();
      ready_.store(true, std::memory_order_release);
    }
    return value_;
  }

  // The stored value, which never changes once set; null while unset.
  const T* peek() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }

  std::optional<T> get() const {
    if (const T* value = peek()) return *value;
    return std::nullopt;
  }

 private:
  static void clear(void* cell) {
    auto& self = *static_cast<WriteOnce*>(cell);
    std::lock_guard lock(self.mutex_);
    self.ready_.store(false, std::memory_order_release);
    self.value_ = T{};
  }

  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  T value_{};
};

}  // namespace kp
