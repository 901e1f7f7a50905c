// A Windows program's certificate table (from its offset to the end of the file): the
// WIN_CERTIFICATE entry, the PKCS#7 signature in it and the envelope rules the check applies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/signed_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  if (const auto signature = kp::platform::signature_in_certificate_table(table)) {
    if (signature->size() + 8 > table.size()) __builtin_trap();
    (void)kp::platform::check_signed_data_der(*signature);
  }
  return 0;
}
