// A file of the crash-report outbox, which anything that writes the user's files could have
// changed: as a crash report of the last run, and as a queued envelope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crash/crash_report.hpp"
#include "crash/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Serialised as the sender does it, with text that is not UTF-8 replaced.
  if (const auto event = kp::crash::event_from_crash_report(bytes)) {
    (void)event->dump(-1, ' ', false, kp::crash::Json::error_handler_t::replace);
  }
  (void)kp::crash::parse_envelope(bytes);
  return 0;
}
