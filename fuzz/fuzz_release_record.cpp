// The release endpoint's record, as any server could answer it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/url_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto record = kp::parse_url_record(text)) {
    // A record that was read reads the same once more: nothing depends on state left behind.
    if (!kp::parse_url_record(text)) __builtin_trap();
  }
  return 0;
}
