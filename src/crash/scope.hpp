// What a report carries besides its own content: tags in the order they were set, the user
// record and the breadcrumbs recorded before it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kp::crash {

struct User {
  std::string id;
  std::string email;
  std::string username;
  std::string ip_address;
};

struct Breadcrumb {
  std::string type;      // "log", "default", ...
  std::string category;  // e.g. the log target
  std::string level;     // "debug", "info", "warning", "error", "fatal"
  std::string message;
  std::chrono::system_clock::time_point timestamp;
};

class Scope {
 public:
  static constexpr std::size_t max_breadcrumbs = 100;

  // Setting an existing key replaces its value in place, so the order stays the first one.
  void set_tag(std::string key, std::string value);
  void set_user(User user) { user_ = std::move(user); }
  // Keeps the newest max_breadcrumbs; the oldest goes first.
  void add_breadcrumb(Breadcrumb crumb);

  const std::vector<std::pair<std::string, std::string>>& tags() const { return tags_; }
  const std::optional<User>& user() const { return user_; }
  const std::deque<Breadcrumb>& breadcrumbs() const { return breadcrumbs_; }

 private:
  std::vector<std::pair<std::string, std::string>> tags_;
  std::optional<User> user_;
  std::deque<Breadcrumb> breadcrumbs_;
};

}  // namespace kp::crash
