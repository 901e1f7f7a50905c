#include "crash/client.hpp"

#include "crash/crash_capture.hpp"
#include "crash/crash_report.hpp"
#include "crash/envelope.hpp"
#include "crash/rate_limits.hpp"
#include "crash/system_info.hpp"
#include "crash/transport.hpp"
#include "platform/platform.hpp"

namespace kp::crash {
namespace {

// Invalid UTF-8 in a message must not cost the report: it is replaced, never thrown over.
std::string to_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The id a stored event names, when it is one; a fresh one otherwise.
std::string event_id_of(const Json& event) {
  const auto id = event.find("event_id");
  return id != event.end() && id->is_string() && !id->get_ref<const std::string&>().empty()
             ? id->get<std::string>()
             : new_event_id();
}

bool is_sendable(std::string_view envelope) {
  const auto parsed = parse_envelope(envelope);
  return parsed && !parsed->items.empty();
}

}  // namespace

Client::Client(ClientOptions options, Scope main_scope)
    : options_(std::move(options)),
      base_(base_json(options_.identity, options_.contexts)),
      outbox_(options_.outbox, options_.outbox_limits),
      outbox_usable_(outbox_.prepare()),
      crash_capture_installed_(options_.capture_crashes && install_crash_capture()),
      contexts_(std::move(main_scope), crash_capture_installed_) {
  for (auto& file : outbox_.take_stock()) queue_.push_back(Item{.envelope = {}, .file = std::move(file), .live = false});
  sender_ = std::thread([this] { run(); });
}

Client::~Client() { close(std::chrono::milliseconds(0)); }

bool Client::install_crash_capture() {
  if (!outbox_usable_) return false;  // nowhere to write a report
  auto paths = outbox_.crash_paths(new_event_id());
  return capture::install(capture::Preparation{
      .partial = std::move(paths.partial),
      .complete = std::move(paths.complete),
      .base = to_text(base_),
      .images = to_text(images_json(loaded_modules())),
  });
}

void Client::add_breadcrumb(Breadcrumb crumb) {
  try {
    contexts_.add_breadcrumb(std::move(crumb));
  } catch (...) {
    // A breadcrumb that cannot be recorded (out of memory) is dropped; the caller goes on.
  }
}

std::string Client::capture(const EventContent& content) {
  try {
    {
      std::lock_guard lock(lock_);
      if (closing_) return {};
    }
    const std::string id = new_event_id();
    const Json event = assemble_event(id, std::chrono::system_clock::now(), content_json(content), base_,
                                      scope_json(contexts_.snapshot()), images_json(loaded_modules()));
    Item item{.envelope = make_event_envelope(id, to_text(event)), .file = std::nullopt, .live = true};
    // The disk copy is written before the report is queued: whatever happens next, it survives.
    item.file = outbox_.store(item.envelope, id);
    std::lock_guard lock(lock_);
    if (closing_ || live_queued_ >= options_.queue_capacity) return id;  // on disk for the next start
    ++live_queued_;
    queue_.push_back(std::move(item));
    wake_.notify_one();
    return id;
  } catch (...) {
    return {};
  }
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  return idle_.wait_for(lock, timeout, [&] { return (queue_.empty() && !busy_) || closed_; }) && queue_.empty();
}

bool Client::close(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(lock_);
    if (closed_) return queue_.empty();
    closing_ = true;
    wake_.notify_all();
    if (!idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; })) {
      abandon_.store(true);
      if (transport_ != nullptr) transport_->wake();
      wake_.notify_all();
    }
  }
  if (sender_.joinable()) sender_.join();
  if (crash_capture_installed_) capture::uninstall();
  crash_capture_installed_ = false;
  std::lock_guard lock(lock_);
  closed_ = true;
  idle_.notify_all();
  return queue_.empty();
}

std::optional<std::chrono::steady_clock::time_point> Client::rate_limited_until() const {
  std::lock_guard lock(lock_);
  if (rate_limited_until_ && *rate_limited_until_ > std::chrono::steady_clock::now()) return rate_limited_until_;
  return std::nullopt;
}

void Client::run() {
  // Made here, so that starting the client never waits for the TLS library to initialise.
  Transport transport(options_.dsn.envelope_url(),
                      options_.dsn.auth_header(options_.identity.sdk_name + "/" + options_.identity.sdk_version),
                      options_.identity.sdk_name + "/" + options_.identity.sdk_version);
  std::unique_lock lock(lock_);
  transport_ = &transport;
  for (;;) {
    wake_.wait(lock, [&] { return abandon_.load() || closing_ || !queue_.empty(); });
    if (abandon_.load() || queue_.empty()) break;  // abandoned, or closing with nothing left
    Item item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    deliver_or_discard(item, transport);
    lock.lock();
    if (item.live) --live_queued_;
    busy_ = false;
    idle_.notify_all();
  }
  transport_ = nullptr;
  busy_ = false;
  idle_.notify_all();
}

bool Client::load(Item& item) {
  if (!item.envelope.empty()) return true;
  if (!item.file) return false;
  auto bytes = platform::read_regular_file(*item.file, options_.outbox_limits.max_file_bytes);
  if (!bytes) return false;
  if (Outbox::is_crash_report(*item.file)) {
    auto event = event_from_crash_report(*bytes);
    if (!event) return false;
    const std::string id = event_id_of(*event);
    (*event)["event_id"] = id;
    item.envelope = make_event_envelope(id, to_text(*event));
    // The crash report becomes an ordinary envelope on disk before the original goes; when that
    // cannot be written, the original stays until the envelope has been taken.
    if (auto stored = outbox_.store(item.envelope, id)) {
      outbox_.remove(*item.file);
      item.file = std::move(stored);
    }
    return true;
  }
  if (!is_sendable(*bytes)) return false;
  item.envelope = std::move(*bytes);
  return true;
}

void Client::discard(const Item& item) {
  if (item.file) outbox_.remove(*item.file);
}

void Client::deliver_or_discard(Item& item, Transport& transport) noexcept {
  try {
    deliver(item, transport);
  } catch (...) {
    // Whatever a stored file holds, the sender goes on: a report it cannot handle is dropped.
    try {
      discard(item);
    } catch (...) {
    }
  }
}

void Client::deliver(Item& item, Transport& transport) {
  if (!load(item)) {
    discard(item);  // damaged: it would fail again on every start
    return;
  }
  {
    std::lock_guard lock(lock_);
    if (rate_limited_until_ && *rate_limited_until_ > std::chrono::steady_clock::now()) {
      // Held back by the service: dropped, not kept for a retry loop.
      discard(item);
      return;
    }
  }
  const PostResult result = transport.post(item.envelope, abandon_);
  if (result.outcome != PostResult::Outcome::Answered) return;  // unsent: stays on disk
  if (auto hold = event_rate_limit(result.status, result.retry_after, result.rate_limits)) {
    std::lock_guard lock(lock_);
    rate_limited_until_ = std::chrono::steady_clock::now() + *hold;
  }
  const bool taken = result.status >= 200 && result.status < 300;
  // 429 is dropped as rate-limited; any other 4xx would be refused again on every start.
  const bool refused = result.status >= 400 && result.status < 500;
  if (taken || refused) discard(item);
}

}  // namespace kp::crash
