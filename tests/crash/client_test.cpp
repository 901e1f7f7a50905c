// The client against a real loopback receiver: what the log bridge and failure reports send,
// how envelopes look on the wire, and what happens when the service is slow, busy or refusing.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "crash/envelope.hpp"
#include "diagnostics/crash_hub.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/error.hpp"
#include "fixture.hpp"

namespace kp::crash {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;
using testing::Reply;

// Drives the client from set-up to shutdown and checks what reaches a Receiver and what stays in
// the outbox. A typical test starts a Receiver, gets a Guard from start(), logs an error and calls
// flush, which has to come before the requests or the outbox are read because sending goes on in
// the background. Receivers are declared before their guards, so a guard closes while its receiver
// still exists. Tests about restarts put or leave files in the outbox, then start a guard and let
// it send them.
class CrashClient : public ::testing::Test {
 protected:
  // USER is overwritten before a guard exists, because expect_main_tags wants the User tag and the
  // user id to be "tester" whoever runs the tests.
  void SetUp() override {
    testing::ensure_log_installed();
    ::setenv("USER", "tester", 1);
  }

  std::filesystem::path outbox() const { return scratch_.path() / "outbox"; }

  // Throws instead of asserting, since ASSERT macros only work in functions returning void;
  // GoogleTest turns the exception into a failed test.
  Guard start(const Receiver& receiver) {
    auto guard = set_up(testing::options_for(receiver, outbox()));
    if (!guard) throw std::runtime_error(guard.error());
    return std::move(*guard);
  }

  std::size_t envelopes_on_disk() const { return testing::files_in(outbox(), ".envelope").size(); }

  testing::ScratchDir scratch_;
};

// The exception entry of an event made from an ERROR log event, found by its message.
const nlohmann::ordered_json* find_error(const std::vector<nlohmann::ordered_json>& events, std::string_view value) {
  // The key is checked first because operator[] on a const json object must not be given a missing
  // key, and reports made from a Failure have no exception. The result points into the caller's
  // vector, which has to stay alive and unchanged.
  for (const auto& event : events) {
    if (event.contains("exception") && event["exception"]["values"][0]["value"] == value) return &event;
  }
  return nullptr;
}

std::vector<std::string> crumb_messages(const nlohmann::ordered_json& event) {
  std::vector<std::string> messages;
  if (!event.contains("breadcrumbs")) return messages;
  for (const auto& crumb : event["breadcrumbs"]["values"]) messages.push_back(crumb["message"]);
  return messages;
}

// The keys are compared as a list in the order they were written, which ordered_json keeps, so a
// moved, extra or missing tag fails. ARCH, RAM and CPU depend on the machine, hence only their
// presence is checked.
void expect_main_tags(const nlohmann::ordered_json& event) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : event["tags"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"OS", "ARCH", "RAM", "User", "Version", "CPU"}));
  EXPECT_EQ(event["tags"]["OS"], "linux");
  EXPECT_EQ(event["tags"]["User"], "tester");
  EXPECT_EQ(event["tags"]["Version"], "0.3.5");
  EXPECT_EQ(event["user"]["id"], "tester");
}

TEST_F(CrashClient, ErrorLogEventSendsExactlyOneReportAndDebugNone) {
  Receiver receiver;
  Guard guard = start(receiver);

  log::debug(log::target_main, "a debug line");
  // Flushing first makes the empty result mean something: without it a report might just not have
  // arrived yet.
  ASSERT_TRUE(guard.client().flush(10s));
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_EQ(envelopes_on_disk(), 0U);

  log::error(log::target_download, "Couldn't create the file in temp_dir");
  ASSERT_TRUE(guard.client().flush(10s));
  const auto events = testing::events_of(receiver);
  ASSERT_EQ(events.size(), 1U);
  const auto& event = events[0];
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], log::target_download);
  EXPECT_FALSE(event.contains("message"));
  const auto& exception = event["exception"]["values"];
  ASSERT_EQ(exception.size(), 1U);
  EXPECT_EQ(exception[0]["type"], "kp::log ERROR");
  EXPECT_EQ(exception[0]["value"], "Couldn't create the file in temp_dir");
  EXPECT_EQ(exception[0]["module"], log::target_download);
  EXPECT_EQ(exception[0]["mechanism"]["type"], "kp::log");
  EXPECT_FALSE(exception[0].contains("stacktrace"));  // no stack traces on reports without a crash
  expect_main_tags(event);
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_FALSE(event["debug_meta"]["images"].empty());
  EXPECT_EQ(envelopes_on_disk(), 0U);  // taken by the service, so removed
}

TEST_F(CrashClient, BreadcrumbsBelongToTheThreadThatRecordedThem) {
  Receiver receiver;
  Guard guard = start(receiver);

  log::info(log::target_main, "main step");
  log::debug(log::target_main, "main detail");  // DEBUG makes no breadcrumb
  // The worker starts after "main step" was recorded and so inherits it. Joining before the second
  // worker starts shows that the first one's warning does not leak back into the main context,
  // from which the second copies.
  std::thread([] {
    log::warn("other::component", "worker warning");
    log::error(log::target_download, "worker failed");
  }).join();
  std::thread([] { log::error(log::target_download, "second worker failed"); }).join();
  log::error(log::target_main, "main failed");
  ASSERT_TRUE(guard.client().flush(10s));

  const auto events = testing::events_of(receiver);
  ASSERT_EQ(events.size(), 3U);
  const auto* worker = find_error(events, "worker failed");
  const auto* second = find_error(events, "second worker failed");
  const auto* main = find_error(events, "main failed");
  // find_error gives null for a missing event, and the pointers are dereferenced below.
  ASSERT_TRUE(worker && second && main);

  // A thread starts from a copy of the main context, then keeps its own breadcrumbs.
  EXPECT_EQ(crumb_messages(*worker), (std::vector<std::string>{"main step", "worker warning"}));
  EXPECT_EQ(crumb_messages(*second), (std::vector<std::string>{"main step"}));
  EXPECT_EQ(crumb_messages(*main), (std::vector<std::string>{"main step"}));
  // Entry 0 is the inherited "main step"; entry 1 is the worker's own warning.
  const auto& crumb = (*worker)["breadcrumbs"]["values"][1];
  EXPECT_EQ(crumb["type"], "log");
  EXPECT_EQ(crumb["category"], "other::component");
  EXPECT_EQ(crumb["level"], "warning");
  for (const auto* event : {worker, second, main}) expect_main_tags(*event);
}

TEST_F(CrashClient, FailureReportCarriesTheCallersLocation) {
  Receiver receiver;
  Guard guard = start(receiver);

  // __LINE__ + 1 names the line of the report_io_failure call, so the call must stay directly
  // below, on one line. Even a comment put between the two would make the lineno check fail.
  const std::uint32_t line = __LINE__ + 1;
  const InstallerError kind = report_io_failure(Failure("Cannot get base dir", std::errc::no_such_file_or_directory));
  EXPECT_EQ(kind, InstallerError::Others);
  ASSERT_TRUE(guard.client().flush(10s));

  const auto events = testing::events_of(receiver);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["message"], "Cannot get base dir");
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_FALSE(events[0].contains("exception"));
  EXPECT_EQ(events[0]["template"]["filename"], __FILE__);
  EXPECT_EQ(events[0]["template"]["lineno"], line);
  EXPECT_GT(events[0]["template"]["colno"].get<int>(), 0);
  expect_main_tags(events[0]);
}

TEST_F(CrashClient, EnvelopesArePostedToTheEndpointWithTheAuthHeader) {
  Receiver receiver;
  Guard guard = start(receiver);
  log::error(log::target_main, "one");
  ASSERT_TRUE(guard.client().flush(10s));

  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/42/envelope/");
  EXPECT_EQ(requests[0].headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=kestrelpix.crash/0.3.5, sentry_key=" + std::string(testing::test_key));
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-sentry-envelope");
  const auto event = testing::event_of(requests[0].body);  // checks the envelope's form
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32U);
}

TEST_F(CrashClient, ReleasedGuardDetachesTheClient) {
  Receiver receiver;
  {
    Guard guard = start(receiver);
    EXPECT_NE(diagnostics::crash_reporter(), nullptr);
  }
  EXPECT_EQ(diagnostics::crash_reporter(), nullptr);
  log::error(log::target_main, "after the guard");
  // Nothing should arrive, so this passes by letting the full 300 ms run out.
  EXPECT_FALSE(receiver.wait_for(1, 300ms));
  EXPECT_EQ(envelopes_on_disk(), 0U);
}

TEST_F(CrashClient, BadAddressStopsSetUp) {
  // start() would turn the error into an exception, so set_up is called directly and its error
  // text can be compared.
  auto guard = set_up(SetupOptions{.dsn = "https://not-a-key@host/13", .outbox = outbox(), .shutdown_timeout = 2000ms,
                                   .install_crash_handlers = false});
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), "invalid value for DSN");
  EXPECT_EQ(diagnostics::crash_reporter(), nullptr);
}

TEST_F(CrashClient, SilentServiceDoesNotHoldUpClosingAndTheReportsGoOutNextStart) {
  Receiver silent(Reply{.status = 200, .headers = {}, .silent = true});
  std::vector<std::string> ids;
  {
    // Held in an optional so that reset() can end the guard at a chosen moment and its closing can
    // be timed.
    std::optional<Guard> guard = start(silent);
    log::error(log::target_main, "unsent one");
    ASSERT_TRUE(silent.wait_for(1, 10s));  // the sender is now stuck on the silent service
    for (int i = 0; i < 3; ++i) log::error(log::target_main, "queued behind it");  // capturing does not wait
    EXPECT_FALSE(guard->client().flush(100ms));

    const auto before = std::chrono::steady_clock::now();
    guard.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // about 2 s; the bound only catches a hang
  }
  // One report was in flight and three were queued behind it: 1 + 3 = 4, all kept because none was
  // answered.
  EXPECT_EQ(envelopes_on_disk(), 4U);
  EXPECT_EQ(testing::files_in(outbox(), ".tmp").size(), 0U);

  Receiver receiver;
  Guard guard = start(receiver);
  ASSERT_TRUE(guard.client().flush(10s));
  const auto events = testing::events_of(receiver);
  ASSERT_EQ(events.size(), 4U);
  // The report that the silent service had received but not answered is sent again under the same
  // event id, ahead of the queued ones.
  EXPECT_EQ(events[0]["event_id"], testing::event_of(silent.requests().at(0).body)["event_id"]);
  EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "unsent one");
  EXPECT_EQ(envelopes_on_disk(), 0U);
}

TEST_F(CrashClient, RateLimitedReportsAreDroppedForAsLongAsAsked) {
  Receiver receiver(Reply{.status = 429, .headers = {{"Retry-After", "60"}}, .silent = false});
  Guard guard = start(receiver);
  log::error(log::target_main, "first");
  ASSERT_TRUE(guard.client().flush(10s));
  ASSERT_EQ(receiver.requests().size(), 1U);
  const auto until = guard.client().rate_limited_until();
  ASSERT_TRUE(until.has_value());
  // Retry-After asks for 60 s; the 10 s of slack cover the time since the answer came.
  EXPECT_GT(*until, std::chrono::steady_clock::now() + 50s);
  EXPECT_EQ(envelopes_on_disk(), 0U);  // rate-limited: dropped, not kept for a retry

  // The receiver would now accept a report, so a request count still at 1 shows that the client
  // itself held the second one back.
  receiver.set_reply(Reply{});
  log::error(log::target_main, "second");
  ASSERT_TRUE(guard.client().flush(10s));
  EXPECT_EQ(receiver.requests().size(), 1U);  // not sent while the limit holds
  EXPECT_EQ(envelopes_on_disk(), 0U);
}

TEST_F(CrashClient, SendingResumesWhenTheLimitRunsOut) {
  // The first field is the limit in seconds and the second the category it applies to: errors are
  // refused for 2 s, though this report itself is accepted with 200.
  Receiver receiver(Reply{.status = 200, .headers = {{"X-Sentry-Rate-Limits", "2:error:key"}}, .silent = false});
  Guard guard = start(receiver);
  log::error(log::target_main, "taken, with a limit for what follows");
  ASSERT_TRUE(guard.client().flush(10s));
  const auto until = guard.client().rate_limited_until();
  ASSERT_TRUE(until.has_value());

  receiver.set_reply(Reply{});
  log::error(log::target_main, "dropped");
  // This has to finish within the 2 s limit, otherwise the report would be sent and three events
  // would arrive.
  ASSERT_TRUE(guard.client().flush(10s));
  std::this_thread::sleep_until(*until + 100ms);
  EXPECT_FALSE(guard.client().rate_limited_until().has_value());
  log::error(log::target_main, "sent again");
  ASSERT_TRUE(guard.client().flush(10s));

  const auto events = testing::events_of(receiver);
  // Three were logged but only the first and last arrive: a report dropped under a limit is not
  // sent later.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1]["exception"]["values"][0]["value"], "sent again");
}

TEST_F(CrashClient, AnswersDecideWhetherTheDiskCopyStays) {
  struct Case {
    int status;
    bool kept;
  };
  // Accepted (2xx) and refused (400, 413) reports lose their disk copy, while a server error (5xx)
  // keeps it for the next start.
  const Case cases[] = {{200, false}, {202, false}, {400, false}, {413, false}, {500, true}, {503, true}};
  for (const auto& c : cases) {
    Receiver receiver(Reply{.status = c.status, .headers = {}, .silent = false});
    {
      Guard guard = start(receiver);
      log::error(log::target_main, "status " + std::to_string(c.status));
      ASSERT_TRUE(guard.client().flush(10s));
    }
    EXPECT_EQ(receiver.requests().size(), 1U) << c.status;  // tried once, never in a loop
    EXPECT_EQ(envelopes_on_disk(), c.kept ? 1U : 0U) << c.status;
    // Each status needs an empty outbox: the copy kept after 500 would otherwise be sent by the
    // 503 run as well, giving 2 requests instead of 1.
    std::filesystem::remove_all(outbox());
  }
}

TEST_F(CrashClient, DamagedOutboxFilesAreDeletedAndTheRestSent) {
  std::filesystem::create_directories(outbox());
  const auto write = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the client looks at it.
    std::ofstream(outbox() / name, std::ios::binary) << bytes;
  };
  write("0000000000001-a.envelope", "this is not an envelope");
  // The item header promises 999 bytes, but little more than {} follows.
  write("0000000000002-b.envelope", "{}\n{\"type\":\"event\",\"length\":999}\n{}\n");
  write("0000000000003-c.crash", "KPCRASH 1\nsignal 2\n11");  // cut short
  write("0000000000004-d.envelope", make_event_envelope("0123456789abcdef0123456789abcdef",
                                                         R"({"event_id":"0123456789abcdef0123456789abcdef"})"));
  write("0000000000005-e.envelope.tmp", "being written by another run");

  Receiver receiver;
  Guard guard = start(receiver);
  ASSERT_TRUE(guard.client().flush(10s));
  const auto events = testing::events_of(receiver);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["event_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(envelopes_on_disk(), 0U);
  EXPECT_TRUE(testing::files_in(outbox(), ".crash").empty());
  EXPECT_EQ(testing::files_in(outbox(), ".tmp").size(), 1U);  // recent: perhaps still being written
}

// A crash report as the POSIX handler writes it, with the given scope and memory map.
std::string crash_report(const std::string& scope, const std::string& maps) {
  // Writes a key, the value's length in bytes and the value: "signal" with "11" gives "signal 2",
  // then "11" on the next line. The length has to match, as it tells where the value ends.
  const auto section = [](const std::string& key, const std::string& value) {
    return key + " " + std::to_string(value.size()) + "\n" + value + "\n";
  };
  return "KPCRASH 1\n" + section("signal", "11") + section("signal_name", "SIGSEGV") +
         section("description", "Segmentation fault") + "code 1\naddress 0x0\ntime 1765843200 250000\n" +
         "thread 260\nframes 0x1000\n" + section("base", R"({"platform":"native"})") + section("scope", scope) +
         section("images", "[]") + "maps\n" + maps;
}

TEST_F(CrashClient, WhateverTheOutboxHoldsTheSenderGoesOnAndClosesInTime) {
  std::filesystem::create_directories(outbox());
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(outbox() / name, std::ios::binary) << bytes;
  };
  // Opening a FIFO for reading normally blocks until someone opens it for writing. The third case
  // names this one as a mapped module, so a sender that opened it like a plain file would hang.
  const testing::Fifo fifo(scratch_.path() / "planted.so");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first two scopes are valid JSON with wrong types, such as a number for event_id or tags.
  // The fourth file is a good envelope that has to get through after the odd ones.
  const Case cases[] = {
      {"0000000000001-a.crash", crash_report(R"({"event_id":5,"tags":{"OS":"linux"}})", "")},
      {"0000000000002-b.crash", crash_report(R"({"event_id":null,"level":[1],"tags":7})", "")},
      {"0000000000003-c.crash",
       crash_report("{}", "7f0000000000-7f0000001000 r-xp 00000000 08:01 1234 " + fifo.path().string() + "\n")},
      {"0000000000004-d.envelope", make_event_envelope("0123456789abcdef0123456789abcdef",
                                                       R"({"event_id":"0123456789abcdef0123456789abcdef"})")},
  };
  for (const Case& c : cases) write(c.name, c.bytes);

  Receiver receiver;
  std::optional<Guard> guard(start(receiver));
  // The result is kept so that a stuck reader can be released before ASSERT_TRUE leaves the test;
  // otherwise the sender would still be blocked while the guard is being destroyed.
  const bool flushed = guard->client().flush(10s);
  if (!flushed) fifo.release_waiting_reader();
  ASSERT_TRUE(flushed) << "the sender is stuck";
  EXPECT_TRUE(guard->client().close(2s));
  guard.reset();

  const auto events = testing::events_of(receiver);
  EXPECT_EQ(events.size(), std::size(cases));
  for (const auto& event : events) {
    // An event_id given as 5 or null, or left out, must come out as a 32-character string. The
    // type is asserted first because get<std::string>() throws on anything else.
    ASSERT_TRUE(event["event_id"].is_string()) << event.dump();
    EXPECT_EQ(event["event_id"].get<std::string>().size(), 32U) << event.dump();
  }
  EXPECT_TRUE(testing::files_in(outbox(), ".crash").empty());
  EXPECT_EQ(envelopes_on_disk(), 0U);
}

}  // namespace
}  // namespace kp::crash
