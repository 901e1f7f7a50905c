// The machine and user facts behind the context tags: memory-size text, user name, and the
// platform the program was built for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kp::crash {

// A byte count in powers of 1024, cut to two decimals, shortest form: "0 B", "1.5 kiB",
// "1024 MiB", "15.87 GiB".
std::string memory_size_text(std::uint64_t bytes);

// USER, then USERNAME, each only when set and valid UTF-8; else "".
std::string user_name();

// The operating system and architecture the program was compiled for ("linux", "x86_64").
std::string_view build_os();
std::string_view build_arch();

}  // namespace kp::crash
