// Crashes of a real child process: its exit status stays the crash's, a report is left in the
// outbox, and the next start delivers it with the crashing thread's stack and the module list.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "fixture.hpp"

extern char** environ;

namespace kp::crash {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string mode;
  int signal;
  std::string type;
  std::string value;
  std::string breadcrumb;
  bool crash_in_probe;  // the faulting instruction itself is in the probe program
};

// Runs the probe and returns how it ended (the raw wait status).
int run_probe(const std::string& mode, const std::filesystem::path& outbox, const std::string& dsn) {
  std::string program = KP_CRASH_PROBE;
  std::string outbox_text = outbox.string();
  std::string dsn_text = dsn;
  std::string mode_text = mode;
  char* argv[] = {program.data(), mode_text.data(), outbox_text.data(), dsn_text.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool inside_probe(const nlohmann::ordered_json& images, const std::string& address) {
  const auto where = std::stoull(address, nullptr, 16);
  const auto probe = std::filesystem::canonical(KP_CRASH_PROBE).string();
  for (const auto& image : images) {
    if (image["code_file"] != probe) continue;
    const auto start = std::stoull(image["image_addr"].get<std::string>(), nullptr, 16);
    if (where >= start && where < start + image["image_size"].get<std::uint64_t>()) return true;
  }
  return false;
}

// The crash state is released (as by the guard on another thread) at the very moment the
// handler starts: the handler must not write through what was freed, and the process still
// ends by its signal.
TEST(CrashCapture, ACrashRacingTheReleaseNeverUsesTheFreedState) {
  testing::ScratchDir scratch;
  const auto outbox = scratch.path() / "outbox";
  testing::Receiver receiver;
  const int status = run_probe("segv-while-released", outbox, receiver.dsn());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 7) GTEST_SKIP() << "needs x86-64";
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(std::filesystem::exists(outbox.string() + "-used-after-free")) << "the freed state was used";
}

TEST(CrashCapture, ChildCrashKeepsItsStatusAndIsDeliveredOnTheNextStart) {
  testing::ensure_log_installed();
  ::setenv("USER", "tester", 1);
  const Case cases[] = {
      {"segv-worker", SIGSEGV, "SIGSEGV", "Segmentation fault at address 0x0", "probe worker about to crash", true},
      {"exception-worker", SIGABRT, "std::runtime_error", "probe failure", "probe worker about to throw", false},
      {"overflow-main", SIGSEGV, "SIGSEGV", "", "probe main about to overflow", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ScratchDir scratch;
    const auto outbox = scratch.path() / "outbox";
    testing::Receiver receiver;

    const int status = run_probe(c.mode, outbox, receiver.dsn());
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    ASSERT_EQ(testing::files_in(outbox, ".crash").size(), 1U);
    EXPECT_TRUE(testing::files_in(outbox, ".tmp").empty());
    EXPECT_TRUE(receiver.requests().empty());  // nothing is sent from the crashing process

    auto guard = set_up(testing::options_for(receiver, outbox));
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(guard->client().flush(10s));
    const auto events = testing::events_of(receiver);
    ASSERT_EQ(events.size(), 1U);
    const auto& event = events[0];
    EXPECT_EQ(event["level"], "fatal");
    const auto& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], c.type);
    if (!c.value.empty()) {
      EXPECT_EQ(exception["value"], c.value);
    }
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], c.signal);

    // The crashing thread's stack: innermost frame last, and the program's own code in it.
    const auto& frames = exception["stacktrace"]["frames"];
    ASSERT_GE(frames.size(), 2U);
    const auto& images = event["debug_meta"]["images"];
    if (c.crash_in_probe) {
      EXPECT_TRUE(inside_probe(images, frames.back()["instruction_addr"]));
    }
    bool probe_frame = false;
    for (const auto& frame : frames) probe_frame = probe_frame || inside_probe(images, frame["instruction_addr"]);
    EXPECT_TRUE(probe_frame);

    // The context of the crashing thread came along: tags, user, its breadcrumbs.
    EXPECT_EQ(event["tags"].size(), 6U);
    EXPECT_EQ(event["tags"]["User"], "tester");
    EXPECT_EQ(event["user"]["id"], "tester");
    bool has_crumb = false;
    for (const auto& crumb : event["breadcrumbs"]["values"]) has_crumb = has_crumb || crumb["message"] == c.breadcrumb;
    EXPECT_TRUE(has_crumb) << event["breadcrumbs"].dump();
    EXPECT_TRUE(event["contexts"].contains("os"));
    EXPECT_EQ(event["environment"], "production");

    EXPECT_TRUE(testing::files_in(outbox, ".crash").empty());
    EXPECT_TRUE(testing::files_in(outbox, ".envelope").empty());
  }
}

}  // namespace
}  // namespace kp::crash
