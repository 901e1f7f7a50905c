// The program's crash-report set-up: the main context (tags and user), the client, its
// attachment to the log bridge and failure reports, and the guard that closes it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "crash/client.hpp"
#include "crash/dsn.hpp"
#include "crash/facts.hpp"
#include "kestrelpix/config.hpp"
#include "platform/path.hpp"

namespace kp::diagnostics {
class CrashReporter;
}

namespace kp::crash {

// Keeps the client active. Releasing it detaches the client, stops intake and waits at most the
// shutdown timeout for queued reports; what is left stays in the outbox for the next start.
class Guard {
 public:
  Guard(Guard&& other) noexcept = default;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  Client& client() { return *client_; }

 private:
  friend struct GuardAccess;
  Guard(std::shared_ptr<Client> client, std::shared_ptr<diagnostics::CrashReporter> reporter,
        std::chrono::milliseconds shutdown_timeout);
  void release();

  std::shared_ptr<Client> client_;
  std::shared_ptr<diagnostics::CrashReporter> reporter_;
  std::chrono::milliseconds shutdown_timeout_{0};
};

struct SetupOptions {
  std::string dsn{config::crash_dsn};
  platform::Path outbox;  // empty: <cache home>/kestrelpix-installer/outbox
  std::chrono::milliseconds shutdown_timeout{2000};
  bool install_crash_handlers = true;
};

// The main context's tags ("OS", "ARCH", "RAM", "User", "Version", "CPU", in this order) and
// user record, for a machine with `memory_total` bytes.
Scope main_scope(std::uint64_t memory_total);

// Builds the main context, parses the address, starts the client (which sends what earlier
// runs left in the outbox) and attaches it. Fails with "invalid value for DSN".
std::expected<Guard, std::string> set_up(const SetupOptions& options = {});

}  // namespace kp::crash
