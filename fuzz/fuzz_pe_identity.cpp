// A module's PE headers and debug record, as a crash report reads them from memory or a file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "crash/pe_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)kp::crash::pe_identity(bytes, kp::crash::PeLayout::Loaded);
  (void)kp::crash::pe_identity(bytes, kp::crash::PeLayout::File);
  return 0;
}
