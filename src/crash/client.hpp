// The crash-report client: takes reports from any thread, writes each to the outbox, and sends
// them from a background thread with a bounded queue. Capturing never waits for the network and
// never fails towards the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "crash/contexts.hpp"
#include "crash/dsn.hpp"
#include "crash/event.hpp"
#include "crash/outbox.hpp"
#include "platform/path.hpp"

namespace kp::crash {

class Transport;

struct ClientOptions {
  Dsn dsn;
  ClientIdentity identity;
  Json contexts = Json::object();  // os, device, runtime
  platform::Path outbox;    // empty: reports live in memory only
  OutboxLimits outbox_limits;
  std::size_t queue_capacity = 64;
  bool capture_crashes = true;
};

class Client {
 public:
  // Starts the client: prunes the outbox and queues what earlier runs left there (crash reports
  // included), installs the crash handlers, starts the sender. The calling thread becomes the
  // main thread and `main_scope` its context.
  Client(ClientOptions options, Scope main_scope);
  // Closes at once (no waiting) if close() has not run.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void add_breadcrumb(Breadcrumb crumb);
  // Records one event with the calling thread's scope. Returns its id, "" when not taken (the
  // client is closing).
  std::string capture(const EventContent& content);

  // Waits until everything queued was handled. False when `timeout` ran out first.
  bool flush(std::chrono::milliseconds timeout);
  // Stops intake, waits at most `timeout` for the queue, then abandons what is left (it stays
  // in the outbox for the next start) and removes the crash handlers. True when all was sent.
  bool close(std::chrono::milliseconds timeout);

  // Until when the service asked us to send no events (nullopt: no limit in force).
  std::optional<std::chrono::steady_clock::time_point> rate_limited_until() const;

 private:
  struct Item {
    std::string envelope;                       // empty: read it from `file`
    std::optional<platform::Path> file;  // the outbox copy
    bool live = false;                          // captured in this run, not left by an earlier one
  };

  void run();
  void deliver(Item& item, Transport& transport);
  void deliver_or_discard(Item& item, Transport& transport) noexcept;
  bool load(Item& item);
  void discard(const Item& item);
  bool install_crash_capture();

  const ClientOptions options_;
  const Json base_;
  Outbox outbox_;
  const bool outbox_usable_;
  bool crash_capture_installed_;
  Contexts contexts_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::size_t live_queued_ = 0;  // items captured in this run (the backlog does not count)
  bool busy_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::atomic<bool> abandon_{false};
  std::optional<std::chrono::steady_clock::time_point> rate_limited_until_;
  Transport* transport_ = nullptr;  // owned by the sender thread while it runs
  std::thread sender_;
};

}  // namespace kp::crash
