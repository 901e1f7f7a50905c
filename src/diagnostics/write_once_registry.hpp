// The list of every write-once cell of the process. Included by the test support library only,
// which empties the cells so that each test can start from a fresh process state.
#pragma once

#include <mutex>
#include <vector>

#include "diagnostics/write_once.hpp"

namespace kp::detail {

std::mutex& write_once_lock();
std::vector<WriteOnceEntry>& write_once_entries();

}  // namespace kp::detail
