/*
 * Drives the download and installation pipeline against local HTTP servers, with real files,
 * signatures and child processes. Most tests use the Pipeline fixture, whose environment replaces
 * single operations by callbacks, and run the state machine step by step on the test's thread,
 * comparing the progress items, the log and what is left on disk. RunningStream runs the same
 * pipeline on a thread of its own for the tests about stopping and about a subscriber that leaves.
 * The final test uses no replacement environment and feeds the pipeline through the process-wide
 * cells, which must be reset before they can be set.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "download/installer_stream.hpp"
#include "download/shared_values.hpp"
#include "event_recorder.hpp"
#include "signing_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/fresh_state.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpServer;
using test::Reply;

std::string describe(const Progress& item) {
  std::ostringstream out;
  std::visit([&](const auto& e) {
    using T = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<T, progress::Started>) out << "Started";
    if constexpr (std::is_same_v<T, progress::Advanced>) out << e.percent;
    if constexpr (std::is_same_v<T, progress::Finished>) out << "Finished";
    if constexpr (std::is_same_v<T, progress::Errored>) out << "Errored(" << to_string(e.error) << ")";
    if constexpr (std::is_same_v<T, progress::Retry>) out << "Retry";
  }, item);
  return out.str();
}

std::string describe(const std::vector<Progress>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + describe(item);
  return text;
}

// Removes the file-permission overrides from this thread's effective capabilities, so that
// root meets permission bits like any user. Capabilities are per thread on Linux.
class WithoutFileOverrides {
 public:
  WithoutFileOverrides() {
    ::syscall(SYS_capget, &header_, saved_);
    // This capability version uses two 32-bit words per set, and all three bits are in the first.
    // Only the effective set is reduced; the permitted set keeps them, which is what lets the
    // destructor raise them again.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER));
    EXPECT_EQ(::syscall(SYS_capset, &header_, reduced), 0);
  }
  ~WithoutFileOverrides() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutFileOverrides(const WithoutFileOverrides&) = delete;
  WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;

 private:
  // The pid 0 means the calling thread, so the object must be destroyed on the thread that created
  // it.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// One signing PKI and the compiled installers per test process.
struct Installers {
  // The order of the members matters: pki writes below dir, and the two programs need both while
  // they are being initialised.
  test::TempDir dir;
  test::TestPki pki = test::TestPki::create(dir / "pki");
  std::string exit0 = signed_program(0);
  std::string exit1 = signed_program(1);

  std::string signed_program(int code) {
    const fs::path program = test::build_test_program(dir / ("exit" + std::to_string(code)), code);
    // Each call overwrites the same `signed` file, which is why the bytes are read back and kept
    // in memory.
    test::sign_file(program, dir / "signed", pki.signer(test::SignerKind::CodeSigning));
    return test::read_file(dir / "signed");
  }
  // Built on first use and then shared, because creating keys and compiling programs for each test
  // would be slow.
  static Installers& get() {
    static Installers installers;
    return installers;
  }
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = test::EventRecorder::install();
    fs::create_directory(temp_dir);
    fs::permissions(temp_dir, fs::perms::owner_all);
    // The callbacks read the fixture's members when they are called, so a test can change
    // `installer` or `free_bytes` after SetUp and still affect the run.
    env.installer_path = [this] { return installer; };
    env.volume_free_bytes = [this](const fs::path& folder) -> std::expected<std::uint64_t, Failure> {
      free_space_asked_for = folder;
      return free_bytes;
    };
    env.installer_address = [this](std::stop_token) -> std::expected<std::string, InstallerError> {
      return server.url("/installer.bin");
    };
    env.retry_policy = net::download_retry_policy();
    // A constant factor takes the randomness out of the waits, so tests can compare them exactly.
    env.retry_policy.random_factor = [] { return 1.0; };
    // Notes the wait without sleeping; returning true lets the retry go ahead.
    env.retry_policy.wait = [this](std::chrono::duration<double> wait, std::stop_token) {
      retry_waits.push_back(wait.count());
      return true;
    };
    // Trusts the root of the test PKI, so the programs signed by Installers pass the check.
    env.trust = platform::SignatureTrust{.anchors_pem = Installers::get().pki.root_pem(), .signer_sha256 = {}};
    // Counts the start and then really starts the program. Tests that replace this callback also
    // lose the count.
    env.start_installer = [this](platform::VerifiedProgram program) {
      ++installer_starts;
      return platform::start_verified(std::move(program));
    };
    env.wait_for_exit = [](platform::Process& process) { return platform::wait_for_exit(process); };
    ::setenv("KP_TEST_PROGRAM_MARK", (scratch / "installer-ran").c_str(), 1);
  }
  void TearDown() override { diagnostics::set_crash_reporter(nullptr); }

  // Steps from `state` on this thread until the stream ends (bounded).
  std::vector<Progress> run(DownloadState state = Ready{}) {
    std::vector<Progress> items;
    std::stop_source never;
    // Each step consumes the state and returns the one to continue from. The bound turns a
    // pipeline that never reaches Ended into a failed comparison instead of a hang.
    for (int i = 0; i < 100'000 && !std::holds_alternative<Ended>(state); ++i) {
      auto outcome = download_step(std::move(state), env, never.get_token());
      if (!outcome) break;
      items.push_back(outcome->progress);
      state = std::move(outcome->next);
    }
    return items;
  }

  std::vector<std::string> logged() const { return recorder->messages(); }
  // SetUp passes this path to the test program in an environment variable. It is outside temp_dir,
  // so the mark survives the removal of that directory.
  bool installer_ran() const { return fs::exists(scratch / "installer-ran"); }

  std::shared_ptr<test::EventRecorder> recorder;
  // The next two members are built from this one, so they must stay declared after it and in this
  // order.
  test::TempDir scratch;
  fs::path temp_dir = scratch / ".tmpAb12Cd";
  fs::path installer = temp_dir / "new.bin";
  // Exactly the minimum, which is enough to start. It is 600 MiB, the 629145600 bytes seen in the
  // expected logs.
  std::uint64_t free_bytes = MIN_FREE_BYTES;
  fs::path free_space_asked_for;
  std::vector<double> retry_waits;
  int installer_starts = 0;
  HttpServer server;
  PipelineEnv env;
};

// The messages of a complete download up to the start of the installing step. What follows depends
// on how the installer fares.
const std::vector<std::string> download_log = {
    "Available Space in temp_dir: 629145600 bytes", "URL set.", "Response received.", "Download Started",
    "Download Finished",                            "Setting Install state"};

TEST_F(Pipeline, EventSequences) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<Progress> events;
  };
  Reply pieces = Reply::text(200, std::string(1000, 'k'), "application/octet-stream");
  // The remaining 200 bytes follow as a third piece. The download fills the first 90 percent of
  // the scale: 400 of 1000 bytes give 36, 800 give 72 and 1000 give 90. A further 90 marks the end
  // of the download, so an empty body yields that single 90.
  pieces.pieces = {400, 400};
  pieces.piece_delay = 150ms;  // long enough that the pieces never arrive as one chunk
  const Case cases[] = {
      {"1000 bytes in 400, 400, 200",
       pieces,
       {progress::Started{}, progress::Advanced{36.0F}, progress::Advanced{72.0F}, progress::Advanced{90.0F},
        progress::Advanced{90.0F}, progress::Errored{InstallerError::Others}}},
      {"length 0",
       Reply::text(200, ""),
       {progress::Started{}, progress::Advanced{90.0F}, progress::Errored{InstallerError::Others}}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so that the log comparison does not see the previous case's
    // messages.
    recorder = test::EventRecorder::install();
    server.push(c.reply);
    const auto events = run();
    EXPECT_EQ(events, c.events) << c.name << ": " << describe(events);
    EXPECT_EQ(logged(), download_log) << c.name;
    EXPECT_EQ(test::read_file(installer), c.reply.body) << c.name;  // unsigned: kept, never run
    EXPECT_EQ(installer_starts, 0) << c.name;
  }
  // The query is made for the folder that will hold the installer, not for the file, which need
  // not exist yet.
  EXPECT_EQ(free_space_asked_for, temp_dir);
}

TEST_F(Pipeline, SignedInstallerRunsAndTheTemporaryDirectoryGoes) {
  server.push(Reply::text(200, Installers::get().exit0, "application/octet-stream"));
  const auto events = run();
  // Started, at least one chunk, the closing 90 and Finished. How many chunks arrive is up to the
  // network, so only the ends and the rising order are checked.
  ASSERT_GE(events.size(), 4U) << describe(events);
  EXPECT_EQ(events.front(), Progress(progress::Started{}));
  EXPECT_EQ(events[events.size() - 2], Progress(progress::Advanced{90.0F})) << describe(events);
  EXPECT_EQ(events.back(), Progress(progress::Finished{})) << describe(events);
  float last = 0.0F;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    // std::get throws if anything but Advanced appears between the first and the last item, which
    // fails the test.
    const float p = std::get<progress::Advanced>(events[i]).percent;
    EXPECT_GE(p, last);
    last = p;
  }
  EXPECT_TRUE(installer_ran());
  EXPECT_FALSE(fs::exists(temp_dir));
  auto expected_log = download_log;
  expected_log.insert(expected_log.end(), {"Installation finished.", "Temp files cleaned"});
  EXPECT_EQ(logged(), expected_log);
  EXPECT_TRUE(recorder->failures().empty());
}

// A non-zero exit code is an Others error but not a reported failure. The download stays on disk
// and the log stops before "Installation finished."
TEST_F(Pipeline, InstallerExitingWithOneKeepsTheDirectory) {
  server.push(Reply::text(200, Installers::get().exit1, "application/octet-stream"));
  const auto events = run();
  EXPECT_EQ(events.back(), Progress(progress::Errored{InstallerError::Others})) << describe(events);
  EXPECT_TRUE(installer_ran());
  EXPECT_EQ(test::read_file(installer), Installers::get().exit1);
  EXPECT_EQ(logged(), download_log);
  EXPECT_TRUE(recorder->failures().empty());
}

TEST_F(Pipeline, ChunkedReplyFailsBeforeTheFileIsTouched) {
  test::write_file(installer, "previous content");
  Reply chunked = Reply::text(200, std::string(3000, 'c'));
  // Chunked framing carries no Content-Length. The pipeline gives up after the response and before
  // "Download Started", so the existing file keeps its content.
  chunked.framing = test::Framing::Chunked;
  chunked.pieces = {1000, 1000};
  server.push(chunked);
  const auto events = run();
  EXPECT_EQ(events, std::vector<Progress>{progress::Errored{InstallerError::Network}}) << describe(events);
  EXPECT_EQ(logged(), (std::vector<std::string>{"Available Space in temp_dir: 629145600 bytes", "URL set.",
                                                "Response received."}));
  EXPECT_EQ(test::read_file(installer), "previous content");
}

TEST_F(Pipeline, RetriesOnlyTransientRepliesAndTakesTheLastOne) {
  struct Case {
    int busy_replies;
    std::string expected_file;
  };
  // Six requests are made at most. After five busy replies the sixth brings the installer; after
  // six, the last busy reply is accepted as the response and its body is saved.
  const Case cases[] = {{5, "the installer"}, {6, "busy"}};
  for (const auto& c : cases) {
    HttpServer busy;
    for (int i = 0; i < c.busy_replies; ++i) busy.push(Reply::text(503, "busy"));
    busy.push(Reply::text(200, "the installer"));
    // Refers to this iteration's server, so the callback must not be used after the loop body
    // ends.
    env.installer_address = [&](std::stop_token) -> std::expected<std::string, InstallerError> {
      return busy.url("/installer.bin");
    };
    retry_waits.clear();
    const auto events = run();
    EXPECT_EQ(busy.request_count(), 6U) << c.busy_replies;
    // Five waits lie between six requests, each three times the one before. They are only
    // recorded, so the 121 seconds are not spent.
    EXPECT_EQ(retry_waits, (std::vector<double>{1, 3, 9, 27, 81})) << c.busy_replies;
    EXPECT_EQ(test::read_file(installer), c.expected_file) << c.busy_replies;
    // Neither file is a signed program: downloaded in full, then refused.
    EXPECT_EQ(events.back(), Progress(progress::Errored{InstallerError::Others})) << describe(events);
    EXPECT_EQ(events[events.size() - 2], Progress(progress::Advanced{90.0F})) << describe(events);
  }
}

TEST_F(Pipeline, ErrorPageWithALengthIsDownloadedThenRefused) {
  server.push(Reply::text(404, "<html>not found</html>", "text/html"));
  const auto events = run();
  // The status 404 does not stop the download and is not retried. The page arrives as one chunk
  // (90), the download ends (90 again), and the missing signature is what refuses it.
  EXPECT_EQ(describe(events), "Started, 90, 90, Errored(Others)");
  EXPECT_EQ(test::read_file(installer), "<html>not found</html>");
  EXPECT_EQ(installer_starts, 0);
  EXPECT_TRUE(recorder->failures().empty());
  EXPECT_EQ(server.request_count(), 1U);
}

TEST_F(Pipeline, FreeSpaceThreshold) {
  struct Case {
    std::uint64_t free;
    bool starts;
  };
  // One byte below the minimum is refused with Storage; the minimum itself is accepted.
  for (const Case c : {Case{MIN_FREE_BYTES - 1, false}, Case{MIN_FREE_BYTES, true}}) {
    recorder = test::EventRecorder::install();
    server.push(Reply::text(200, "x"));
    free_bytes = c.free;
    const std::size_t requests_before = server.request_count();
    const auto events = run();
    const std::string space_line = "Available Space in temp_dir: " + std::to_string(c.free) + " bytes";
    if (c.starts) {
      EXPECT_EQ(events.front(), Progress(progress::Started{})) << describe(events);
      EXPECT_EQ(server.request_count(), requests_before + 1);
    } else {
      EXPECT_EQ(events, std::vector<Progress>{progress::Errored{InstallerError::Storage}}) << describe(events);
      EXPECT_EQ(logged(), std::vector<std::string>{space_line});
      // The space check comes before the address and the download, so the server hears nothing.
      EXPECT_EQ(server.request_count(), requests_before);
    }
  }
}

TEST_F(Pipeline, EarlyFailuresAndTheirKinds) {
  struct Case {
    const char* name;
    std::function<void(PipelineEnv&)> change;
    InstallerError kind;
    std::size_t log_lines;
  };
  const test::ClosedPort refused;
  // The last number tells how far the run got: 0 fails before the free space is logged, 1 after
  // that line, and 2 after "URL set." as well.
  const Case cases[] = {
      {"no installer path", [](PipelineEnv& e) { e.installer_path = [] { return std::optional<fs::path>(); }; },
       InstallerError::Others, 0},
      {"free-space query failed",
       [](PipelineEnv& e) {
         e.volume_free_bytes = [](const fs::path&) -> std::expected<std::uint64_t, Failure> {
           return std::unexpected(Failure::from_errno(EIO));
         };
       },
       InstallerError::Others, 0},
      {"lookup: product running",
       [](PipelineEnv& e) {
         e.installer_address = [](std::stop_token) -> std::expected<std::string, InstallerError> {
           return std::unexpected(InstallerError::KestrelpixRunning);
         };
       },
       InstallerError::KestrelpixRunning, 1},
      {"lookup: bad record",
       [](PipelineEnv& e) {
         e.installer_address = [](std::stop_token) -> std::expected<std::string, InstallerError> {
           return std::unexpected(InstallerError::Serialization);
         };
       },
       InstallerError::Serialization, 1},
      {"connection refused after every retry",
       [&](PipelineEnv& e) {
         e.installer_address = [&](std::stop_token) -> std::expected<std::string, InstallerError> {
           return refused.url("/installer.bin");
         };
       },
       InstallerError::Network, 2},
  };
  for (const auto& c : cases) {
    recorder = test::EventRecorder::install();
    // Each case changes a copy of the same environment state; without restoring it, a later case
    // would fail for an earlier case's reason.
    PipelineEnv saved = env;
    c.change(env);
    const auto events = run();
    env = saved;
    EXPECT_EQ(events, std::vector<Progress>{progress::Errored{c.kind}}) << c.name << ": " << describe(events);
    EXPECT_EQ(logged().size(), c.log_lines) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0U);
}

TEST_F(Pipeline, BodyCutShortIsANetworkFailureNeverAFinishedDownload) {
  Reply cut = Reply::text(200, std::string(1000, 'z'));
  cut.pieces = {500};
  cut.piece_delay = 50ms;
  // The reply announces 1000 bytes but the connection ends after 500, hence 45 percent. An early
  // end must not be taken for a complete file and passed on to the installing step.
  cut.cut_after = 500;
  server.push(cut);
  const auto events = run();
  EXPECT_EQ(describe(events), "Started, 45, Errored(Network)");
  EXPECT_EQ(test::read_file(installer), std::string(500, 'z'));  // what came is kept on disk
}

TEST_F(Pipeline, InstallerFileThatCannotBeCreatedIsAPermissionFailure) {
  server.push(Reply::text(200, "x"));
  // Without write permission on the directory no file can be created in it.
  fs::permissions(temp_dir, fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<Progress> events;
  {
    // Works because run() steps on this thread; the reduced capabilities would not affect one
    // already running. The block gives them back before the checks.
    WithoutFileOverrides as_a_plain_user;
    events = run();
  }
  EXPECT_EQ(events, std::vector<Progress>{progress::Errored{InstallerError::Permission}}) << describe(events);
  const auto log = recorder->events();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (test::LoggedEvent{log::Level::Error, "kestrelpix_installer::download",
                                           "Couldn't create the file in temp_dir"}));
  // The start is logged before the file is created, so this message comes just ahead of the error.
  EXPECT_EQ(log[log.size() - 2].message, "Download Started");
}

// A small tmpfs mounted over the temporary directory for the test: a real full disk.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    // Mounting needs privileges; when it fails, mounted() is false and the test skips itself.
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  }
  ~SmallDisk() {
    // A detached unmount succeeds even if something still has a file open there.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST_F(Pipeline, FullDiskIsAnOthersFailureWhereverTheWriteFails) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<std::size_t> pieces;
    const char* logged_before_error;
  };
  // 1 MiB cannot fit on a 64 KiB disk and fails while chunks are still coming in. The second body
  // is 65636 bytes, so the failure appears only when the rest of the buffer is written out.
  const Case cases[] = {
      {"mid-download", 1 << 20, {}, "Download Started"},
      // 64 KiB fill the disk exactly; the last 100 bytes sit in the buffer until the final write.
      {"the final write", (64 << 10) + 100, {64 << 10}, "Download Finished"},
  };
  for (const auto& c : cases) {
    // Mounted anew for each case, so every case starts with an empty disk.
    SmallDisk disk(temp_dir);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    recorder = test::EventRecorder::install();
    Reply big;
    big.generated_size = c.size;
    big.pieces = c.pieces;
    big.piece_delay = 200ms;
    server.push(big);
    const auto events = run();
    EXPECT_EQ(events.back(), Progress(progress::Errored{InstallerError::Others})) << c.name << ": " << describe(events);
    const auto log = recorder->events();
    ASSERT_GE(log.size(), 2U) << c.name;
    EXPECT_EQ(log.back(), (test::LoggedEvent{log::Level::Error, "kestrelpix_installer::download",
                                             "Couldn't write in buf writer"}))
        << c.name;
    // Both cases end in the same error, and only the message before it shows where the write
    // failed.
    EXPECT_EQ(log[log.size() - 2].message, c.logged_before_error) << c.name;
    EXPECT_EQ(installer_starts, 0) << c.name;
  }
}

TEST_F(Pipeline, InstallingStepFailures) {
  struct Case {
    const char* name;
    std::function<void(PipelineEnv&)> change;
    InstallerError kind;
    int reports;
    std::vector<std::string> logged = {"Setting Install state"};
  };
  // The numbers are the failure reports expected. A refused file and a declined prompt give none,
  // while a failed start and a failed wait give one each.
  const Case cases[] = {
      {"installer file deleted", [&](PipelineEnv&) { fs::remove(installer); }, InstallerError::Others, 0},
      // The administrator prompt declined (Windows' ERROR_CANCELLED): the Permission screen, a
      // line at INFO and no report.
      {"elevation declined",
       [](PipelineEnv& e) {
         e.start_installer = [](platform::VerifiedProgram) -> std::expected<platform::Process, Failure> {
           return std::unexpected(Failure::from_windows(1223));
         };
       },
       InstallerError::Permission, 0,
       {"Setting Install state", "Installer start declined: Windows error 1223 (os error 1223)"}},
      {"start refused",
       [](PipelineEnv& e) {
         e.start_installer = [](platform::VerifiedProgram) -> std::expected<platform::Process, Failure> {
           return std::unexpected(Failure::from_errno(EACCES));
         };
       },
       InstallerError::Permission, 1},
      {"wait failed",
       [](PipelineEnv& e) {
         // Waits for the real child before pretending that the wait failed, so no child process is
         // left behind.
         e.wait_for_exit = [](platform::Process& p) -> std::expected<int, Failure> {
           (void)platform::wait_for_exit(p);
           return std::unexpected(Failure::from_errno(ECHILD));
         };
       },
       InstallerError::Others, 1},
  };
  std::vector<std::uint32_t> report_lines;
  for (const auto& c : cases) {
    recorder = test::EventRecorder::install();
    // Written again for each case, since the first one deletes it.
    test::write_file(installer, Installers::get().exit0);
    PipelineEnv saved = env;
    c.change(env);
    const auto events = run(Installing{});
    env = saved;
    EXPECT_EQ(events, std::vector<Progress>{progress::Errored{c.kind}}) << c.name << ": " << describe(events);
    EXPECT_EQ(logged(), c.logged) << c.name;
    const auto failures = recorder->failures();
    ASSERT_EQ(failures.size(), static_cast<std::size_t>(c.reports)) << c.name;
    for (const auto& f : failures) {
      // The report must name the place in the pipeline that failed, not a helper it went through.
      EXPECT_TRUE(f.filename.ends_with("installer_stream.cpp")) << f.filename;
      report_lines.push_back(f.line);
    }
    EXPECT_TRUE(fs::exists(temp_dir)) << c.name;
  }
  ASSERT_EQ(report_lines.size(), 2U);
  EXPECT_NE(report_lines[0], report_lines[1]);  // start and wait are told apart
  EXPECT_EQ(installer_starts, 1);                // only the failed-wait case started anything
}

// Where a descriptor points, or nothing once it is closed.
std::string descriptor_target(std::intptr_t fd) {
  // The error_code form returns quietly for a closed descriptor, where the other form would throw.
  std::error_code ec;
  const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

TEST_F(Pipeline, TheCheckedFileIsLetGoOfOnceTheInstallerHasStarted) {
  test::write_file(installer, Installers::get().exit0);
  std::intptr_t held = -1;
  std::string held_target;
  std::string target_while_running;
  env.start_installer = [&](platform::VerifiedProgram program) {
    // Noted before the program is moved away, together with what the descriptor points to at that
    // moment.
    held = program.native();
    held_target = descriptor_target(held);
    return platform::start_verified(std::move(program));
  };
  env.wait_for_exit = [&](platform::Process& process) {
    // Read after the start and before the wait, the period in which the checked file must already
    // be released.
    target_while_running = descriptor_target(held);
    return platform::wait_for_exit(process);
  };
  EXPECT_EQ(run(Installing{}), std::vector<Progress>{progress::Finished{}});
  ASSERT_FALSE(held_target.empty());
  // Compares targets rather than asking whether the number is closed, because the number may have
  // been reused for something else by then.
  EXPECT_NE(target_while_running, held_target) << "the checked file is still held while the installer runs";
  EXPECT_FALSE(fs::exists(temp_dir));
}

// The reason a file is refused is logged at DEBUG; the user sees the Others screen.
std::mutex captured_mutex;
std::vector<std::string> captured_lines;
void capture_line(std::string_view line) {
  std::lock_guard lock(captured_mutex);
  captured_lines.emplace_back(line);
}

TEST_F(Pipeline, RefusedInstallerSaysWhyInTheLog) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string pin;
    const char* reason;
  };
  // The second file carries a valid test signature and is refused for its publisher alone, so a
  // good chain is not enough when the signer does not match the pin.
  const Case cases[] = {
      {"error page", "<html>404</html>", "", "Installer refused: no signature"},
      {"another publisher", Installers::get().exit0, std::string(64, '0'), "Installer refused: publisher mismatch"},
  };
  for (const auto& c : cases) {
    recorder = test::EventRecorder::install();
    // Has to follow EventRecorder::install(), which puts its own silent sink in place every time.
    log::set_line_sink_for_testing(&capture_line);
    {
      // Released before run(), because capture_line takes the same mutex and would otherwise
      // deadlock.
      std::lock_guard lock(captured_mutex);
      captured_lines.clear();
    }
    test::write_file(installer, c.bytes);
    env.trust.signer_sha256 = c.pin;
    EXPECT_EQ(run(Installing{}), std::vector<Progress>{progress::Errored{InstallerError::Others}}) << c.name;
    EXPECT_EQ(logged(), std::vector<std::string>{"Setting Install state"}) << c.name;  // nothing above DEBUG
    std::lock_guard lock(captured_mutex);
    // Level, target and reason must all be on the same line.
    const auto line = std::ranges::find_if(captured_lines, [&](const std::string& l) {
      return l.find("DEBUG") != std::string::npos && l.find("kestrelpix_installer::download") != std::string::npos &&
             l.find(c.reason) != std::string::npos;
    });
    EXPECT_NE(line, captured_lines.end()) << c.name;
  }
  EXPECT_EQ(installer_starts, 0);
}

TEST_F(Pipeline, DirectoryThatCannotBeRemovedIsLoggedAndStillFinishes) {
  test::write_file(installer, Installers::get().exit0);
  // The installer can still be read and started, but nothing in the directory can be deleted.
  fs::permissions(temp_dir, fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<Progress> events;
  {
    WithoutFileOverrides as_a_plain_user;
    events = run(Installing{});
  }
  EXPECT_EQ(events, std::vector<Progress>{progress::Finished{}}) << describe(events);
  EXPECT_TRUE(installer_ran());
  // The failed removal appears as an error between the two usual messages and does not change the
  // outcome, as the installation itself succeeded.
  EXPECT_EQ(recorder->events(),
            (std::vector<test::LoggedEvent>{
                {log::Level::Info, "kestrelpix_installer::download", "Setting Install state"},
                {log::Level::Info, "kestrelpix_installer::download", "Installation finished."},
                {log::Level::Error, "kestrelpix_installer::download", "Permission denied (os error 13)"},
                {log::Level::Info, "kestrelpix_installer::download", "Temp files cleaned"},
            }));
  // Gives write permission back so that the file inside can be deleted again.
  fs::permissions(temp_dir, fs::perms::owner_all);
}

TEST_F(Pipeline, InstallerWithoutAParentDirectory) {
  fs::current_path(temp_dir);
  test::write_file("new.bin", Installers::get().exit0);
  // A bare file name has an empty parent path, so there is no directory to clean up, and the run
  // ends with Others instead of Finished.
  env.installer_path = [] { return std::optional<fs::path>("new.bin"); };
  const auto events = run(Installing{});
  EXPECT_EQ(events, std::vector<Progress>{progress::Errored{InstallerError::Others}}) << describe(events);
  const auto log = recorder->events();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (test::LoggedEvent{log::Level::Error, "kestrelpix_installer::error", "Failed to get parent"}));
  EXPECT_TRUE(fs::exists(temp_dir / "new.bin"));
}

// installer_stream on its own thread, as the window's subscription runs it.
class RunningStream {
 public:
  // The environment is held by reference and must outlive this object. The optional callback
  // decides after each item whether the stream goes on; without one it always does.
  RunningStream(const PipelineEnv& env, std::function<bool(Progress)> on_item = {}) : on_item_(std::move(on_item)) {
    // Started in the constructor's body, when all the members the thread uses have been
    // initialised.
    thread_ = std::jthread([this, &env](std::stop_token stop) {
      installer_stream(stop, [this](Progress item) { return record(std::move(item)); }, env);
      std::lock_guard lock(mutex_);
      returned_ = true;
      changed_.notify_all();
    });
  }
  bool wait_for_items(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Also wakes when the stream has returned, so a run that ends early fails at once instead of
    // using up the 20 seconds. The second check then tells whether enough items came; a count of 0
    // is met immediately.
    return changed_.wait_for(lock, 20s, [&] { return items_.size() >= count || returned_; }) && items_.size() >= count;
  }
  bool wait_returned(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return returned_; });
  }
  void stop() { thread_.request_stop(); }
  std::vector<Progress> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  bool record(Progress item) {
    // Runs before the lock is taken, so a callback may be slow without blocking the waiting test.
    // An item is recorded even when the callback refuses it.
    const bool go_on = !on_item_ || on_item_(item);
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
    return go_on;
  }
  std::function<bool(Progress)> on_item_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Progress> items_;
  bool returned_ = false;
  // Declared last and so destroyed first: the jthread asks for a stop and joins while the mutex
  // and the items still exist.
  std::jthread thread_;
};

TEST_F(Pipeline, StreamStaysQuietAfterItsLastItemUntilStopped) {
  server.push(Reply::text(200, "not signed"));
  RunningStream stream(env);
  ASSERT_TRUE(stream.wait_for_items(4));
  EXPECT_EQ(describe(stream.items()), "Started, 90, 90, Errored(Others)");
  EXPECT_FALSE(stream.wait_returned(200ms));  // Ended never completes by itself
  stream.stop();
  EXPECT_TRUE(stream.wait_returned(5s));
  EXPECT_EQ(stream.items().size(), 4U);
}

TEST_F(Pipeline, StreamStopsWhenTheSubscriberIsGone) {
  Reply slow = Reply::text(200, std::string(3000, 's'));
  slow.pieces = {1000, 1000};
  slow.piece_delay = 150ms;
  server.push(slow);
  // Refuses the first Advanced item. That is 1000 of 3000 bytes, or 30 percent, and it must be the
  // last one although two more pieces are due.
  RunningStream stream(env, [](const Progress& item) { return !std::holds_alternative<progress::Advanced>(item); });
  EXPECT_TRUE(stream.wait_returned(10s));
  EXPECT_EQ(describe(stream.items()), "Started, 30");
}

TEST_F(Pipeline, StopRequestEndsEveryWaitPromptly) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t items_before_stop;
    bool real_retry_wait;
  };
  Reply stalled_body = Reply::text(200, std::string(2000, 'b'));
  stalled_body.pieces = {1000};
  stalled_body.piece_delay = 60s;
  // The number is how many items arrive before the stream gets stuck: Started and 45 for the
  // stalled body, none while there is no accepted response.
  const Case cases[] = {
      {"waiting for the next chunk", stalled_body, 2, false},
      {"waiting for the response", Reply::stalled(), 0, false},
      {"waiting before a retry", Reply::text(503, "busy"), 0, true},
  };
  for (const auto& c : cases) {
    // Declared before the stream, so the stream has been joined by the time this server goes away.
    HttpServer peer({c.reply});
    PipelineEnv local = env;
    local.installer_address = [&](std::stop_token) -> std::expected<std::string, InstallerError> {
      return peer.url("/installer.bin");
    };
    if (c.real_retry_wait) {
      // The fixture's policy does not sleep, so a fresh one brings back the real wait. The base of
      // 600 seconds keeps the retry far beyond the 5 second limit below.
      local.retry_policy = net::download_retry_policy();  // a real wait: 1 s × a factor up to 3, at least
      local.retry_policy.random_factor = [] { return 2.9; };
      local.retry_policy.base_interval = std::chrono::duration<double>(600.0);
    }
    RunningStream stream(local);
    // Needed for the cases that expect no items, where the next check passes at once and would not
    // show that the stream had started.
    ASSERT_TRUE(peer.wait_for_requests(1, 10s)) << c.name;
    ASSERT_TRUE(stream.wait_for_items(c.items_before_stop)) << c.name;
    std::this_thread::sleep_for(100ms);  // let the stream settle into its wait
    stream.stop();
    EXPECT_TRUE(stream.wait_returned(5s)) << c.name;  // far below any wait the stream was in
    EXPECT_EQ(stream.items().size(), c.items_before_stop) << c.name << ": " << describe(stream.items());
    // A stop during the retry wait must end the stream, not bring the next attempt forward.
    EXPECT_EQ(peer.request_count(), 1U) << c.name;
  }
}

}  // namespace
}  // namespace kp

namespace kp {
namespace {

// The real program's wiring: the shared cells, the real volume query, the compiled-in trust.
TEST(DefaultPipeline, UsesTheAddressFoundAtStartUpWithoutProbeOrLookup) {
  // The path and the address can each be set only once per process, so values left by other tests
  // would make the two assertions fail.
  test::reset_write_once_cells();
  auto recorder = test::EventRecorder::install();
  test::TempDir scratch;
  // Only counts requests. The zero at the end shows that a stream whose address is already known
  // does not ask on this port.
  HttpServer product_probe({}, test::ServerOptions{.port = 43936});
  HttpServer release({Reply::text(200, "not a signed installer")});
  ASSERT_TRUE(set_installer_path(scratch / "new.bin"));
  ASSERT_TRUE(set_installer_url(release.url("/installer.bin")));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Progress> items;
  {
    std::jthread stream([&](std::stop_token stop) {
      // Called without an environment, so the real free-space query runs: the volume holding the
      // scratch folder needs at least MIN_FREE_BYTES free.
      installer_stream(stop, [&](Progress item) {
        std::lock_guard lock(mutex);
        items.push_back(item);
        changed.notify_all();
        return true;
      });
    });
    // Declared after the stream and so released before the join; the stream's callback needs the
    // same mutex and could otherwise block for good.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return items.size() >= 4; }));
  }  // stops and joins the stream
  // Read without the lock, since the thread has been joined.
  EXPECT_EQ(describe(items), "Started, 90, 90, Errored(Others)");
  EXPECT_EQ(release.request_count(), 1U);
  EXPECT_EQ(product_probe.request_count(), 0U);
  const auto log = recorder->messages();
  ASSERT_GE(log.size(), 2U);
  // The amount depends on the machine, so only the start of the message is compared.
  EXPECT_TRUE(log[0].starts_with("Available Space in temp_dir: ")) << log[0];
  EXPECT_EQ(log[1], "URL set.");
}

}  // namespace
}  // namespace kp
