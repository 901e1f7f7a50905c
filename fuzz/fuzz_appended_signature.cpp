// A downloaded file with an appended signature: the trailer's framing, the CMS envelope and the
// checks of its form, as verify_program reads them from a file. No anchors are configured, so
// every input ends after the envelope checks, before the content is digested.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/signed_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int file = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(file);
  if (file < 0 || ::ftruncate(file, 0) != 0) return 0;
  if (size > 0 && ::pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  if (kp::platform::verify_program(kp::platform::Path(path), kp::platform::SignatureTrust{})) __builtin_trap();
  (void)kp::platform::check_signed_data_der(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
