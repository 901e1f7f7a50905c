/*
 * Runs launch_product against small shell scripts that stand in for installed products, then
 * checks which copy starts and what is logged or reported. The fixture points the environment at a
 * scratch folder and replaces two hooks of LaunchEnv: one supplies the test's machine-wide path,
 * the other notes a start before passing it to the real platform call. Tests install scripts with
 * chosen write times, launch, then read starts, the marker files and the recorder. SetUp sets HOME
 * again for each test, which matters because two of them unset it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "download/launch.hpp"
#include "event_recorder.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two product copies in a scratch folder: the per-user one where the real XDG rules put it
// (HOME and XDG_DATA_HOME point into the scratch folder), the machine-wide one in place of /opt.
class LaunchProduct : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = test::EventRecorder::install();
    // The process id keeps test processes that run side by side out of each other's folder;
    // remove_all then clears leftovers of an earlier process with the same id.
    dir = fs::temp_directory_path() / ("kp-launch-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    env = default_launch_env();
    env.product_candidates = [this](const platform::KnownFolders& folders) {
      return platform::ProductCandidates{machine_wide(), platform::product_candidates(folders).per_user};
    };
    // The path is recorded before the real start, so an attempt that fails still shows up in
    // starts.
    env.start_process = [this](const platform::Path& program) {
      starts.push_back(program);
      return platform::start_process(program);
    };
  }
  void TearDown() override {
    diagnostics::set_crash_reporter(nullptr);
    fs::remove_all(dir);
  }

  fs::path machine_wide() const { return dir / "opt/Kestrelpix/Kestrelpix"; }
  fs::path per_user() const { return dir / "data/Programs/Kestrelpix/Kestrelpix"; }

  // A product that leaves "<itself>.started" behind when it runs.
  void install(const fs::path& path, fs::file_time_type written) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho started > \"$0.started\"\n";
    fs::permissions(path, fs::perms::owner_all);
    // Must follow the write: writing the script sets its time to the present and would undo the
    // chosen age.
    fs::last_write_time(path, written);
  }
  static bool started(const fs::path& path) { return fs::exists(path.string() + ".started"); }
  // The script runs in its own process, so its marker may appear after launch_product has
  // returned. This polls up to 1000 times at 10 ms, about 10 s, and looks once more at the end.
  static bool wait_started(const fs::path& path) {
    for (int i = 0; i < 1000 && !started(path); ++i) std::this_thread::sleep_for(10ms);
    return started(path);
  }

  std::shared_ptr<test::EventRecorder> recorder;
  fs::path dir;
  LaunchEnv env;
  std::vector<fs::path> starts;
};

TEST_F(LaunchProduct, OnlyThePerUserCopy) {
  install(per_user(), fs::file_time_type::clock::now());
  launch_product(env);
  EXPECT_EQ(starts, std::vector<fs::path>{per_user()});
  EXPECT_TRUE(wait_started(per_user()));
  EXPECT_EQ(recorder->events(),
            (std::vector<test::LoggedEvent>{{log::Level::Info, "kestrelpix_installer::download", "Application Launched"}}));
  EXPECT_TRUE(recorder->failures().empty());
}

TEST_F(LaunchProduct, BothCopiesTheNewerWinsAndATieGoesToThePerUserCopy) {
  // One clock reading serves both copies, so the tie case compares exactly equal times.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    fs::file_time_type machine_wide_time, per_user_time;
    bool per_user_chosen;
  };
  const Case cases[] = {
      {"per-user newer", now - 1h, now, true},
      {"machine-wide newer", now, now - 1h, false},
      {"machine-wide newer by a second", now, now - 1s, false},
      {"same time", now, now, true},
  };
  for (const auto& c : cases) {
    // Removing both trees also removes the markers, so wait_started cannot pass on a file left by
    // the previous case.
    fs::remove_all(dir / "opt");
    fs::remove_all(dir / "data");
    install(machine_wide(), c.machine_wide_time);
    install(per_user(), c.per_user_time);
    starts.clear();
    launch_product(env);
    const fs::path chosen = c.per_user_chosen ? per_user() : machine_wide();
    EXPECT_EQ(starts, std::vector<fs::path>{chosen}) << c.name;
    EXPECT_TRUE(wait_started(chosen)) << c.name;
  }
  EXPECT_TRUE(recorder->failures().empty());
}

TEST_F(LaunchProduct, OnlyTheMachineWideCopy) {
  install(machine_wide(), fs::file_time_type::clock::now());
  launch_product(env);
  EXPECT_EQ(starts, std::vector<fs::path>{machine_wide()});
  EXPECT_TRUE(wait_started(machine_wide()));
}

TEST_F(LaunchProduct, NeitherCopyReportsTheFailedStartOnceAndLogsNothing) {
  launch_product(env);
  EXPECT_EQ(starts, std::vector<fs::path>{per_user()});  // the per-user path is tried
  const auto failures = recorder->failures();
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].message, "No such file or directory (os error 2)");
  EXPECT_TRUE(failures[0].filename.ends_with("launch.cpp"));
  EXPECT_TRUE(recorder->events().empty());
}

TEST_F(LaunchProduct, UnavailableUserFoldersStartNothingEvenWithAMachineWideCopy) {
  // This copy could run, so an empty starts shows that missing user folders end the launch before
  // anything is tried.
  install(machine_wide(), fs::file_time_type::clock::now());
  ::unsetenv("HOME");
  launch_product(env);
  const auto failures = recorder->failures();
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].message, "Cannot get base dir");
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_TRUE(starts.empty());
}

TEST_F(LaunchProduct, EachFailureHasItsOwnCallSite) {
  launch_product(env);  // nothing installed: the start fails
  ::unsetenv("HOME");
  launch_product(env);  // no folders
  const auto failures = recorder->failures();
  ASSERT_EQ(failures.size(), 2U);
  EXPECT_NE(failures[0].line, failures[1].line);
}

}  // namespace
}  // namespace kp
