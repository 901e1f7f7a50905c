#include "diagnostics/write_once_registry.hpp"

#include <vector>

namespace kp::detail {

std::mutex& write_once_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<WriteOnceEntry>& write_once_entries() {
  static std::vector<WriteOnceEntry> entries;
  return entries;
}

void register_write_once(WriteOnceEntry entry) {
  std::lock_guard lock(write_once_lock());
  write_once_entries().push_back(entry);
}

}  // namespace kp::detail
