#include "crash/setup.hpp"

#include "crash/system_info.hpp"
#include "diagnostics/crash_hub.hpp"
#include "platform/platform.hpp"

namespace kp::crash {

// Guard's constructor is private and this struct is its only friend, which lets the free function
// set_up build one.
struct GuardAccess {
  static Guard make(std::shared_ptr<Client> client, std::shared_ptr<diagnostics::CrashReporter> reporter,
                    std::chrono::milliseconds timeout) {
    return Guard(std::move(client), std::move(reporter), timeout);
  }
};

namespace {

constexpr std::string_view sdk_name = "kestrelpix.crash";
constexpr std::string_view log_exception_type = "kp::log ERROR";
constexpr std::string_view log_mechanism = "kp::log";

std::string level_name(log::Level level) {
  switch (level) {
    case log::Level::Trace:
    case log::Level::Debug: return "debug";
    case log::Level::Info: return "info";
    case log::Level::Warn: return "warning";
    case log::Level::Error: return "error";
  }
  return "info";
}

// What the log bridge and failure reports call; each call works on the calling thread's context.
class Reporter final : public diagnostics::CrashReporter {
 public:
  explicit Reporter(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  void add_breadcrumb(diagnostics::Breadcrumb crumb) override {
    client_->add_breadcrumb(Breadcrumb{
        .type = std::move(crumb.type),
        .category = std::move(crumb.category),
        .level = level_name(crumb.level),
        .message = std::move(crumb.message),
        .timestamp = crumb.timestamp,
    });
  }

  // The log text becomes the exception's value, so the event's own message stays empty;
  // capture_failure does the reverse and puts the call site in source.
  void capture_log_error(diagnostics::LogErrorReport report) override {
    client_->capture(EventContent{
        .level = "error",
        .logger = std::move(report.logger),
        .message = {},
        .exception = ExceptionEntry{.type = std::string(log_exception_type),
                                    .value = std::move(report.message),
                                    .module = std::move(report.module),
                                    .mechanism = std::string(log_mechanism),
                                    .handled = true},
        .source = std::nullopt,
    });
  }

  void capture_failure(diagnostics::FailureReport report) override {
    client_->capture(EventContent{
        .level = "error",
        .logger = {},
        .message = std::move(report.message),
        .exception = std::nullopt,
        .source = SourceTemplate{.filename = std::move(report.filename),
                                 .lineno = report.line,
                                 .colno = report.column},
    });
  }

 private:
  std::shared_ptr<Client> client_;
};

platform::Path default_outbox() {
  auto cache = platform::cache_folder();
  if (!cache) return {};  // no cache folder: reports live in memory only
  return *cache / "kestrelpix-installer" / "outbox";
}

}  // namespace

Guard::Guard(std::shared_ptr<Client> client, std::shared_ptr<diagnostics::CrashReporter> reporter,
             std::chrono::milliseconds shutdown_timeout)
    : client_(std::move(client)), reporter_(std::move(reporter)), shutdown_timeout_(shutdown_timeout) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  // The client held so far is closed before the new one is taken over. Without the self-check, a
  // self-move would close the client and then keep only empty pointers.
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
    reporter_ = std::move(other.reporter_);
    shutdown_timeout_ = other.shutdown_timeout_;
  }
  return *this;
}

Guard::~Guard() { release(); }

void Guard::release() {
  // A moved-from Guard has a null client_, so its destructor does nothing and the client is closed
  // by the Guard that took it over.
  if (!client_) return;
  // Another set_up may have registered its own reporter since. When a Guard is assigned from a
  // fresh set_up, the new reporter is already in place as the old Guard is released, and this
  // comparison keeps it attached.
  if (diagnostics::crash_reporter() == reporter_) diagnostics::set_crash_reporter(nullptr);
  // A thread that fetched the reporter earlier can still hold it, and through it the Client, so
  // closing cannot be left to the last reference going away.
  client_->close(shutdown_timeout_);
  reporter_.reset();
  client_.reset();
}

Scope main_scope(std::uint64_t memory_total) {
  Scope scope;
  scope.set_tag("OS", std::string(build_os()));
  scope.set_tag("ARCH", std::string(build_arch()));
  scope.set_tag("RAM", memory_size_text(memory_total));
  scope.set_tag("User", user_name());
  scope.set_tag("Version", std::string(config::program_version));
  scope.set_tag("CPU", std::to_string(platform::logical_processor_count()));
  // The user name is read anew for the record, as for the tag.
  scope.set_user(User{.id = user_name(), .email = {}, .username = {}, .ip_address = {}});
  return scope;
}

std::expected<Guard, std::string> set_up(const SetupOptions& options) {
  // Only the memory total is gathered; a machine that will not tell counts as 0 bytes.
  const std::uint64_t memory_total = platform::total_physical_memory().value_or(0);
  Scope scope = main_scope(memory_total);

  auto dsn = Dsn::parse(options.dsn);
  // Returning here comes before the client is created or a reporter registered, so a bad address
  // leaves nothing to undo.
  if (!dsn) return std::unexpected(dsn.error());

  auto client = std::make_shared<Client>(
      ClientOptions{
          .dsn = std::move(*dsn),
          .identity = ClientIdentity{.sdk_name = std::string(sdk_name),
                                     .sdk_version = std::string(config::program_version),
                                     .environment = "production"},
          .contexts = system_contexts(memory_total),
          .outbox = options.outbox.empty() ? default_outbox() : options.outbox,
          .outbox_limits = {},
          .queue_capacity = 64,
          .capture_crashes = options.install_crash_handlers,
      },
      std::move(scope));
  auto reporter = std::make_shared<Reporter>(client);
  diagnostics::set_crash_reporter(reporter);
  // The caller has to keep this Guard: dropping it detaches the reporter and closes the client at
  // once.
  return GuardAccess::make(std::move(client), std::move(reporter), options.shutdown_timeout);
}

}  // namespace kp::crash
