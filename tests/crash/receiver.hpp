// A loopback HTTP receiver for crash-report envelopes: records every request and answers as
// told (a status with headers, or never).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kp::crash::testing {

inline constexpr std::string_view test_key = "0123456789abcdef0123456789abcdef";

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  bool silent = false;  // read the request, never answer
};

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class Receiver {
 public:
  explicit Receiver(Reply reply = {});
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::uint16_t port() const { return port_; }
  // http://<test key>@127.0.0.1:<port>/42
  std::string dsn() const;
  void set_reply(Reply reply);
  std::vector<Request> requests() const;
  // True once `count` requests have arrived within `timeout`.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void handle(int connection);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  Reply reply_;
  std::vector<Request> requests_;
  std::vector<int> held_;  // connections left unanswered
  std::thread thread_;
};

// The one event of an envelope, checked for the envelope's form on the way: a JSON header line,
// one item header whose `length` is the payload's exact size, the payload, a line break.
nlohmann::ordered_json event_of(const std::string& envelope);

}  // namespace kp::crash::testing
