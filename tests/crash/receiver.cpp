/*
 * Answers HTTP on a loopback port from one background thread, so that tests can inspect what a
 * client sent. The constructor opens the socket before it starts the thread, the thread takes
 * connections one after another, and a request whose head arrives is stored under `lock_` before
 * its answer goes out. A pipe ends the thread: the destructor writes to it, joins, and only then
 * closes the descriptors. `event_of` stands apart and splits an envelope's text into its JSON
 * parts.
 */
#include "receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>

namespace kp::crash::testing {
namespace {

constexpr int io_timeout_ms = 5000;

std::string lower(std::string text) {
  // `std::tolower` is undefined for negative values other than EOF, so the char is made unsigned
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads more bytes into `buffer`; false on end, error or time-out.
bool read_more(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, io_timeout_ms) <= 0) return false;
  char chunk[4096];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

}  // namespace

Receiver::Receiver(Reply reply) : reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // `address` still holds port 0 here, so the kernel picks a free port on bind and `getsockname`
  // reads it back for `dsn`.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the loopback receiver");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

Receiver::~Receiver() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  // `held_` needs no lock: only the serving thread fills it, and that thread has ended by now.
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string Receiver::dsn() const {
  return "http://" + std::string(test_key) + "@127.0.0.1:" + std::to_string(port_) + "/42";
}

void Receiver::set_reply(Reply reply) {
  std::lock_guard lock(lock_);
  reply_ = std::move(reply);
}

std::vector<Request> Receiver::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

bool Receiver::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void Receiver::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The pipe is checked before the listener, so shutdown wins over a connection that is waiting
    // too.
    if (fds[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) handle(connection);
  }
}

void Receiver::handle(int connection) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(connection, buffer)) {
      ::close(connection);
      return;
    }
  }
  Request request;
  std::size_t line_end = buffer.find("\r\n");
  const std::string request_line = buffer.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, request_line.rfind(' ') - first_space - 1);
  // Each turn takes the line between two breaks, until the blank line. For "GET / HTTP/1.1\r\nA:
  // b\r\n\r\n" `line_end` starts at 14, `next` becomes 20, which is `head_end`, and "A: b" is the
  // only header read.
  while (line_end < head_end) {
    const std::size_t next = buffer.find("\r\n", line_end + 2);
    const std::string line = buffer.substr(line_end + 2, next - line_end - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[lower(line.substr(0, colon))] = value;
    }
    line_end = next;
  }
  const std::size_t length = std::stoul(request.headers.count("content-length") ? request.headers["content-length"] : "0");
  std::string body = buffer.substr(head_end + 4);
  // The first reads may already have brought part of the body. A time-out or early close leaves it
  // short, and the request is recorded all the same.
  while (body.size() < length && read_more(connection, body)) {
  }
  request.body = body.substr(0, length);

  Reply reply;
  {
    // Recording before answering means that a client holding its answer finds its request in
    // `requests`. The reply is copied, so a later `set_reply` changes later answers only.
    std::lock_guard lock(lock_);
    reply = reply_;
    requests_.push_back(std::move(request));
    arrived_.notify_all();
  }
  if (reply.silent) {
    // Left open so that the client keeps waiting instead of seeing a close; the destructor closes
    // it.
    held_.push_back(connection);
    return;
  }
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Length: 2\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
  response += "\r\n{}";
  (void)!::write(connection, response.data(), response.size());
  ::close(connection);
}

nlohmann::ordered_json event_of(const std::string& envelope) {
  const auto header_end = envelope.find('\n');
  EXPECT_NE(header_end, std::string::npos);
  const auto header = nlohmann::json::parse(envelope.substr(0, header_end));
  const auto item_end = envelope.find('\n', header_end + 1);
  EXPECT_NE(item_end, std::string::npos);
  const auto item = nlohmann::json::parse(envelope.substr(header_end + 1, item_end - header_end - 1));
  EXPECT_EQ(item.at("type"), "event");
  const std::size_t length = item.at("length").get<std::size_t>();
  const std::string rest = envelope.substr(item_end + 1);
  // The payload is exactly `length` bytes, followed by the item's line break and nothing else.
  EXPECT_EQ(rest.size(), length + 1);
  EXPECT_EQ(rest.back(), '\n');
  // `ordered_json` keeps the keys in the order they were sent, where plain `json` would sort them.
  auto event = nlohmann::ordered_json::parse(rest.substr(0, length));
  EXPECT_EQ(header.at("event_id"), event.at("event_id"));
  return event;
}

}  // namespace kp::crash::testing
