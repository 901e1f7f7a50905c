/*
 * Empties each registered write-once cell through the clear function its entry carries.
 */
#include "support/fresh_state.hpp"

#include "diagnostics/write_once_registry.hpp"

namespace kp::test {

// Holds the registry's lock until the last cell is cleared.
void reset_write_once_cells() {
  std::lock_guard lock(detail::write_once_lock());
  for (const auto& entry : detail::write_once_entries()) entry.clear(entry.cell);
}

}  // namespace kp::test
