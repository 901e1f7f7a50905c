// What reports say about the machine and the process. One file per platform implements it
// (system_info_posix.cpp, system_info_win32.cpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "crash/event.hpp"

namespace kp::crash {

// The protocol's "os", "device" and "runtime" contexts.
Json system_contexts(std::uint64_t memory_total);

// The modules loaded into this process now.
std::vector<Module> loaded_modules();

// Adds to `images` (as images_json writes them) the modules in `maps` that no image covers yet:
// those loaded after the list was taken. `maps` is what the crash handler wrote of the crashed
// process's mappings: its memory map on Linux, its module list on Windows.
void add_mapped_modules(Json& images, std::string_view maps);

}  // namespace kp::crash
