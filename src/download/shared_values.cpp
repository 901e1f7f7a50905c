#include "download/shared_values.hpp"

#include <atomic>
#include <mutex>

namespace kp {
namespace {

// A write-once cell: the once_flag publishes the value to every later reader.
template <class T>
class OnceCell {
 public:
  bool set(T value) {
    bool stored = false;
    std::call_once(flag_, [&] {
      value_ = std::move(value);
      stored = true;
      ready_.store(true, std::memory_order_release);
    });
    return stored;
  }
  std::optional<T> get() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;
  }

 private:
  std::once_flag flag_;
  std::atomic<bool> ready_{false};
  T value_{};
};

OnceCell<std::filesystem::path>& path_cell() {
  static OnceCell<std::filesystem::path> cell;
  return cell;
}
OnceCell<std::string>& url_cell() {
  static OnceCell<std::string> cell;
  return cell;
}

}  // namespace

bool set_installer_path(std::filesystem::path path) { return path_cell().set(std::move(path)); }
std::optional<std::filesystem::path> installer_path() { return path_cell().get(); }

bool set_installer_url(std::string url) { return url_cell().set(std::move(url)); }
std::optional<std::string> installer_url() { return url_cell().get(); }

}  // namespace kp
