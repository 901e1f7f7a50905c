/*
 * Runs a loopback server with one acceptor thread and one worker thread per accepted socket.
 * accept_loop() hands a descriptor to serve(), which reads a request head, records it, picks a
 * reply by the request's position and lets play() send it. mutex_ guards the script, the recorded
 * requests, the open descriptors, the worker list and the stop flag. stop() writes one byte to a
 * pipe that nobody reads, so the pipe stays readable and wakes every poll() the threads sit in;
 * shutting down the open sockets frees threads blocked in socket calls.
 */
#include "support/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "support/test_tls.hpp"

namespace kp::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Tested before each read of up to 4096 bytes, so a head can end up as much as 4095 bytes above
// this.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kWriteBlock = 64 * 1024;
// Bounds the wait at the end of play(), so a client that keeps its side open cannot hold a worker
// for long.
constexpr milliseconds kLingerLimit{2000};

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// 64 KiB of pattern bytes plus one period, so any offset can start a full block.
const std::string& pattern_block() {
  static const std::string block = [] {
    std::string bytes(kWriteBlock + 251, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern_byte(i);
    return bytes;
  }();
  return block;
}

// Takes the text up to the first CRLF as the request line and the later lines as headers. For "GET
// /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. Fewer than two
// spaces gives nullopt, and serve() then closes without recording or answering.
std::optional<RecordedRequest> parse_request(std::string_view head) {
  RecordedRequest request;
  auto line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  // When the first space is missing, npos is passed on unchanged; npos + 1 would wrap to 0 and
  // search from the start again.
  const auto sp2 = first.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const auto colon = line.find(':');
    // Skips the blank line that ends the head and lines without a colon. The loop still ends,
    // because line_end has already moved on.
    if (line.empty() || colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

std::string to_hex(std::uint64_t value) {
  // 16 hex digits for 64 bits plus the terminating zero.
  char buffer[17];
  const int n = std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", std::move(content_type)}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::stalled() {
  Reply reply;
  reply.stall = true;
  return reply;
}

// One accepted socket, plain or wrapped in TLS.
struct HttpServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;

  // SSL_free() leaves the descriptor open, since SSL_set_fd() does not pass on ownership; serve()
  // closes it.
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // In both modes zero or a negative result means the end of the stream or a failure, so callers
  // only test for n <= 0. The TLS length is clamped because SSL_read() takes an int.
  long read_some(char* buffer, std::size_t size) {
    if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n = 0;
      if (ssl != nullptr) {
        n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT32_MAX)));
      } else {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error. SSL_write() has no such flag and
        // relies on SIGPIPE being ignored by the constructor.
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Tells the peer that everything was sent (TLS close_notify, or a FIN).
  void finish_sending() {
    // The close_notify must go out before the write side is shut, as nothing can be sent
    // afterwards.
    if (ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
  }
};

HttpServer::HttpServer(std::vector<Reply> script, ServerOptions options)
    : options_(std::move(options)), script_(std::move(script)) {
  // A client that hangs up mid-reply must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);

  // Calls stop() by hand because the destructor does not run when a constructor throws. errno is
  // saved first, since the clean-up calls may change it.
  auto fail = [this](const std::string& what) {
    const int err = errno;
    stop();
    throw std::runtime_error("test HTTP server: " + what + ": " + std::strerror(err));
  };
  if (options_.tls) {
    // The context takes its own references to the certificate and key, so freeing it in stop()
    // leaves the shared TestTls objects intact.
    const TestTls& tls = TestTls::instance();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ssl_ctx_ = ctx;
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, tls.server_certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, tls.server_key()) != 1) {
      fail("TLS context");
    }
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) fail("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("cannot bind 127.0.0.1:" + std::to_string(options_.port));
  }
  if (::listen(listen_fd_, 64) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  // With options_.port 0 the kernel picks the port at bind(), so the real number comes from
  // getsockname().
  port_ = ntohs(address.sin_port);
  // Started last: the thread uses the listening socket, the pipe and the TLS context without a
  // lock, so they must be set up before it runs.
  acceptor_ = std::thread(&HttpServer::accept_loop, this);
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url(std::string_view path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::push(Reply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Returns a copy, so the caller can inspect it while workers go on recording.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServer::wait_for_requests(std::size_t count, milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so requests recorded earlier count and return at once.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (stop_pipe_[1] >= 0) {
    const char byte = 'x';
    [[maybe_unused]] const auto written = ::write(stop_pipe_[1], &byte, 1);
  }
  // The acceptor is joined before the workers are collected, so no new worker or descriptor can
  // appear after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // unblocks reads and writes
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker needs mutex_ once more to remove its descriptor.
  // The pipe and the TLS context are released only afterwards, as workers use them to the end.
  for (auto& worker : workers) worker.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int& fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listen_fd_ = -1;
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so a pending connection does not delay the stop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // stop() sets the flag under the same mutex, so a socket is either closed here or listed in
    // open_fds_ before stop() walks that list.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back(&HttpServer::serve, this, fd);
  }
}

void HttpServer::serve(int fd) {
  bool reset_handshake = false;
  {
    std::lock_guard lock(mutex_);
    // Counts connections with TLS only, as the left side short-circuits. With reset_handshakes =
    // 2, the counts 0 and 1 are reset and the third connection is served.
    reset_handshake = ssl_ctx_ != nullptr && connections_++ < options_.reset_handshakes;
  }
  if (reset_handshake) {
    char hello[4096];
    // Waits for the first bytes from the client, so that the reset arrives during the handshake
    // and not before it.
    [[maybe_unused]] const auto got = ::recv(fd, hello, sizeof hello, 0);
    const linger abort_on_close{1, 0};  // close() then sends RST instead of FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  if (!reset_handshake) {
    // Lives in this inner block so that the SSL object is freed before the descriptor is closed at
    // the end.
    Connection connection;
    connection.fd = fd;
    bool ready = true;
    if (ssl_ctx_ != nullptr) {
      connection.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
      ready = connection.ssl != nullptr && SSL_set_fd(connection.ssl, fd) == 1 && SSL_accept(connection.ssl) == 1;
    }
    std::string head;
    char buffer[4096];
    while (ready && head.find("\r\n\r\n") == std::string::npos) {
      const long n = head.size() < kMaxRequestHead ? connection.read_some(buffer, sizeof buffer) : 0;
      if (n <= 0) ready = false;
      else head.append(buffer, static_cast<std::size_t>(n));
    }
    std::optional<RecordedRequest> request;
    if (ready) request = parse_request(head);
    if (request) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        // The position is the number of requests recorded so far, so a failed handshake or an
        // unreadable head uses up no reply. With a script of two, the third request has index 2
        // and gets the fallback. A pushed reply must be in place before the request with its index
        // arrives.
        const std::size_t index = requests_.size();
        requests_.push_back(std::move(*request));
        // Copied under the lock, because push() may reallocate script_ while this reply is still
        // being played.
        reply = index < script_.size() ? script_[index] : options_.fallback;
      }
      recorded_.notify_all();
      play(connection, reply);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Removed before close(): once closed, the number may be reused, and stop() would then shut
    // down an unrelated descriptor.
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

// Sends one reply in the order delay, head, body pieces, end of stream. Returning early leads
// serve() to close the socket without finish_sending(), which is how cuts end and how a stop or
// failed write is handled.
void HttpServer::play(Connection& c, const Reply& reply) {
  if (reply.stall) return wait_for_stop_or_peer(c);
  if (reply.delay_before_reply > milliseconds::zero() && !pause(reply.delay_before_reply)) return;
  // Raw bytes bypass framing, pieces and cuts; only delay_before_reply applies to them.
  if (reply.raw) {
    if (c.write_all(*reply.raw)) c.finish_sending();
    return;
  }
  const std::uint64_t size = reply.generated_size != 0 ? reply.generated_size : reply.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.framing == Framing::ContentLength) {
    // declared_length changes only this header; the number of body bytes sent still follows size
    // and cut_after.
    head += "Content-Length: " + std::to_string(reply.declared_length.value_or(size)) + "\r\n";
  } else if (reply.framing == Framing::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!c.write_all(head)) return;

  std::vector<std::uint64_t> plan;
  std::uint64_t planned = 0;
  // Fits the requested pieces to the body: size 10 with pieces 3 and 4 gives 3, 4, 3, while pieces
  // 8 and 8 give 8, 2. A zero piece ends the list, which matters for chunked replies, where a
  // zero-sized chunk would end the body.
  for (const std::size_t piece : reply.pieces) {
    const std::uint64_t n = std::min<std::uint64_t>(piece, size - planned);
    if (n == 0) break;
    plan.push_back(n);
    planned += n;
  }
  if (planned < size) plan.push_back(size - planned);

  const bool chunked = reply.framing == Framing::Chunked;
  const std::uint64_t limit = std::min(reply.cut_after.value_or(size), size);
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i > 0 && reply.piece_delay > milliseconds::zero() && !pause(reply.piece_delay)) return;
    if (chunked && !c.write_all(to_hex(plan[i]) + "\r\n")) return;
    // The chunk line above announces the whole piece even if the cut shortens it. Size 10, pieces
    // {3} and cut_after 5 give a plan of 3, 7: the second piece sends min(7, 5 - 3) = 2 bytes,
    // then the connection closes.
    std::uint64_t left = std::min(plan[i], limit - sent);
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWriteBlock));
      // Starting at sent % 251 keeps the pattern continuous across blocks: after 65536 bytes the
      // next block starts at offset 25, and pattern_byte(65536) is 25.
      const std::string_view bytes = reply.generated_size != 0
                                         ? std::string_view(pattern_block()).substr(sent % 251, n)
                                         : std::string_view(reply.body).substr(sent, n);
      if (!c.write_all(bytes)) return;
      sent += n;
      left -= n;
    }
    if (sent >= limit && limit < size) return;  // cut: close without finishing the body
    if (chunked && !c.write_all("\r\n")) return;
  }
  if (chunked && !c.write_all("0\r\n\r\n")) return;
  if (sent < limit) return;
  c.finish_sending();
  // Linger until the client has read everything and hung up, so closing cannot reset the
  // connection under data it has not read yet.
  const auto deadline = Clock::now() + kLingerLimit;
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) return;
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents != 0) return;
    // Reads the raw socket even with TLS, because the bytes are thrown away and only the hang-up
    // matters.
    if (::recv(c.fd, sink, sizeof sink, 0) <= 0) return;
  }
}

// Sleeps by polling the stop pipe, so stop() ends a delay at once. The time left is recomputed
// from a fixed deadline, so an interrupted poll() does not lengthen the pause.
bool HttpServer::pause(milliseconds duration) const {
  const auto deadline = Clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) return true;
    pollfd fd{stop_pipe_[0], POLLIN, 0};
    const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

void HttpServer::wait_for_stop_or_peer(Connection& c) const {
  char sink[4096];
  for (;;) {
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Whatever else the client sends is read and dropped; only the end of the stream or an error
    // ends the wait.
    if (c.read_some(sink, sizeof sink) <= 0) return;  // the client gave up
  }
}

}  // namespace kp::test
