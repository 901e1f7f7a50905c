/*
 * Sends an envelope as an HTTP POST and reports what came of it. The constructor prepares the URL,
 * the header list and a multi handle reused across posts; post() makes an easy handle for one
 * request and drives it in a loop, looking at the abandon flag between steps. Response headers
 * reach the PostResult through on_header while curl_multi_perform runs. wake() cuts the loop's
 * wait short, so the flag must be set before wake() is called.
 */
#include "crash/transport.hpp"

#include <curl/curl.h>

#include <mutex>

#include "crash/envelope.hpp"
#include "net/system_settings.hpp"

namespace kp::crash {
namespace {

constexpr long connect_timeout_ms = 10'000;
constexpr long request_timeout_ms = 30'000;
constexpr int poll_interval_ms = 100;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool header_is(std::string_view line, std::string_view name) {
  // The colon must follow directly, so a longer name such as Retry-After-X does not match. Setting
  // bit 0x20 folds ASCII capitals to lower case and leaves '-' unchanged, so "retry-after" matches
  // too.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((line[i] | 0x20) != (name[i] | 0x20)) return false;
  }
  return true;
}

std::string header_value(std::string_view line, std::size_t name_size) {
  std::string_view value = line.substr(name_size + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return std::string(value);
}

// libcurl passes one header line per call, without a terminating zero, and ends the transfer with
// an error if the return value differs from the size it passed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<PostResult*>(user);
  const std::string_view line(data, size * count);
  static constexpr std::string_view retry_after = "Retry-After";
  static constexpr std::string_view rate_limits = "X-Sentry-Rate-Limits";
  if (line.starts_with("HTTP/")) *result = PostResult{};  // only the final response's headers count
  if (header_is(line, retry_after)) result->retry_after = header_value(line, retry_after.size());
  if (header_is(line, rate_limits)) result->rate_limits = header_value(line, rate_limits.size());
  return size * count;
}

// Without a write callback libcurl would print the response body to stdout.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

struct Transport::State {
  std::string url;
  std::string user_agent;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::mutex wake_lock;  // curl_multi_wakeup may not race the handle's destruction
};

Transport::Transport(std::string url, std::string auth_header, std::string user_agent)
    : state_(std::make_unique<State>()) {
  global_init();
  state_->url = std::move(url);
  state_->user_agent = std::move(user_agent);
  state_->multi = curl_multi_init();
  const std::string auth = "X-Sentry-Auth: " + auth_header;
  const std::string type = "Content-Type: " + std::string(envelope_content_type);
  state_->headers = curl_slist_append(state_->headers, auth.c_str());
  state_->headers = curl_slist_append(state_->headers, type.c_str());
  // A name with no value removes the Expect header, which libcurl may add to larger posts and then
  // wait for a 100 response.
  state_->headers = curl_slist_append(state_->headers, "Expect:");
}

Transport::~Transport() {
  std::lock_guard lock(state_->wake_lock);
  if (state_->multi != nullptr) curl_multi_cleanup(state_->multi);
  state_->multi = nullptr;
  curl_slist_free_all(state_->headers);
}

void Transport::wake() {
  std::lock_guard lock(state_->wake_lock);
  if (state_->multi != nullptr) curl_multi_wakeup(state_->multi);
}

PostResult Transport::post(std::string_view envelope, const std::atomic<bool>& abandon) {
  PostResult result;
  if (state_->multi == nullptr) return result;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return result;
  curl_easy_setopt(easy, CURLOPT_URL, state_->url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the envelope must stay valid until post()
  // returns. The size is given below because a string_view need not end in a zero.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state_->headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, state_->user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An abandoned request must not wait for a name lookup still running in curl's resolver
  // thread, or closing could outlast its time limit.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  (void)net::apply_system_settings(easy, state_->url);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);

  curl_multi_add_handle(state_->multi, easy);
  CURLcode done = CURLE_OK;
  bool finished = false;
  while (!finished) {
    // Tested before the first perform, so a flag that is already set means nothing is sent.
    if (abandon.load()) {
      result.outcome = PostResult::Outcome::Abandoned;
      break;
    }
    int running = 0;
    if (curl_multi_perform(state_->multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(state_->multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = message->data.result;
        finished = true;
      }
    }
    // libcurl remembers a wakeup that arrives before the poll, so a wake() between the flag check
    // and this line still makes the poll return at once.
    if (!finished && curl_multi_poll(state_->multi, nullptr, 0, poll_interval_ms, nullptr) != CURLM_OK) break;
  }
  // Leaving the loop on a multi error, or finishing with a curl error, keeps the default outcome
  // Failed.
  if (finished && done == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    result.outcome = PostResult::Outcome::Answered;
  }
  // The easy handle has to leave the multi handle before its own cleanup.
  curl_multi_remove_handle(state_->multi, easy);
  curl_easy_cleanup(easy);
  return result;
}

}  // namespace kp::crash
