// A scriptable HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS (with the TestTls
// certificate). Each connection carries one request and gets the next scripted Reply (or the
// fallback once the script is used up); then the server closes it. Every request is recorded.
//
//   kp::test::HttpServer server({Reply::text(503, "busy"), Reply::text(200, "ok")});
//   client.get(server.url("/file"));             // → 503, the next request gets 200
//   server.request_count();  server.requests()[0].target;   // "/file"
//
// A Reply can: send a body with Content-Length, chunked or delimited by the close; lie about
// the length; split the body into pieces with a delay before each piece after the first; cut
// the body after N bytes and close; wait before answering; never answer (stall); send raw
// bytes; serve a large generated body (bytes of pattern_byte) quickly. A TLS server can also reset
// its first connections in the middle of the handshake. The destructor stops
// everything promptly, stalls and delays included, and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kp::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  Headers headers;
  // First header of that name, case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Framing {
  ContentLength,  // "Content-Length" (declared_length, else the real body size)
  Chunked,        // "Transfer-Encoding: chunked", one chunk per piece
  UntilClose,     // no length: the body ends when the connection closes
};

struct Reply {
  int status = 200;
  Headers headers{};  // sent as given, after the status line
  std::string body{};
  Framing framing = Framing::ContentLength;
  std::optional<std::uint64_t> declared_length{};  // Content-Length to claim instead of the real size
  std::vector<std::size_t> pieces{};  // the body's first pieces; what remains goes as one more piece
  std::chrono::milliseconds piece_delay{0};  // before each piece but the first
  std::optional<std::uint64_t> cut_after{};     // close abruptly after this many body bytes
  std::chrono::milliseconds delay_before_reply{0};
  bool stall = false;               // read the request and never answer
  std::optional<std::string> raw{};   // send exactly these bytes (no status line of ours), then close
  std::uint64_t generated_size = 0; // when non-zero: the body is this many bytes of pattern_byte

  // A body with "Content-Type" and an exact length.
  static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply stalled();
};

// Byte `index` of a generated body.
inline char pattern_byte(std::uint64_t index) { return static_cast<char>(index % 251); }

struct ServerOptions {
  std::uint16_t port = 0;  // 0 = an ephemeral port
  bool tls = false;
  // With TLS: this many first connections are reset (RST) as soon as the client's hello is in.
  std::size_t reset_handshakes = 0;
  Reply fallback = Reply::text(404, "no scripted reply");  // once the script is used up
};

class HttpServer {
 public:
  // Binds 127.0.0.1 and starts serving; throws std::runtime_error when it cannot bind.
  explicit HttpServer(std::vector<Reply> script = {}, ServerOptions options = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" ("https://" with TLS).
  std::string url(std::string_view path = "/") const;

  void push(Reply reply);  // appends to the script
  std::size_t request_count() const;
  std::vector<RecordedRequest> requests() const;
  // True once at least `count` requests were recorded; false after the timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops accepting, ends every connection and joins every thread. Idempotent.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve(int fd);
  void play(Connection& connection, const Reply& reply);
  bool pause(std::chrono::milliseconds duration) const;  // false when stopping
  void wait_for_stop_or_peer(Connection& connection) const;

  ServerOptions options_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, with TLS only

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  bool stopping_ = false;
  std::vector<Reply> script_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::size_t connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kp::test
