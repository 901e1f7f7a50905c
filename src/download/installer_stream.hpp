// The installer stream: free-space check, download with progress, signature check, installer
// run and clean-up, as a state machine stepped one Progress event at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "download/buffered_writer.hpp"
#include "download/progress.hpp"
#include "diagnostics/error.hpp"
#include "net/http_client.hpp"
#include "net/retry.hpp"
#include "platform/platform.hpp"

namespace kp {

// The least free space on the temporary directory's volume with which a download starts.
inline constexpr std::uint64_t MIN_FREE_BYTES = 629'145'600;
// What a download leaves free on that volume at the least: a declared length that would eat
// into it ends the run before the installer file is touched.
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 64ULL << 20;

// Everything the stream takes from outside. default_pipeline_env() gives the real program's
// settings; tests replace single members (loopback servers, no back-off sleeping, test CA).
struct PipelineEnv {
  std::function<std::optional<platform::Path>()> installer_path;
  // Free bytes on the volume holding the given folder.
  std::function<std::expected<std::uint64_t, Failure>(const platform::Path&)> volume_free_bytes;
  // Whether a program can start from the given folder (false on a noexec mount).
  std::function<std::expected<bool, Failure>(const platform::Path&)> allows_execution =
      [](const platform::Path& folder) { return platform::allows_execution(folder); };
  // The installer's address: installer_url when start-up found it, else a fresh lookup.
  std::function<std::expected<std::string, InstallerError>(std::stop_token)> installer_address;
  net::ClientOptions client_options;
  net::RetryPolicy retry_policy;
  platform::SignatureTrust trust;
  // Takes the verified program, so that it is let go of once the installer has started.
  std::function<std::expected<platform::Process, Failure>(platform::VerifiedProgram)> start_installer;
  std::function<std::expected<int, Failure>(platform::Process&)> wait_for_exit;
};
PipelineEnv default_pipeline_env();

struct Ready {};
struct Downloading {
  net::Response response;
  BufferedWriter writer;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
};
struct Installing {};
struct Ended {};
using DownloadState = std::variant<Ready, Downloading, Installing, Ended>;

struct StepOutcome {
  Progress progress;
  DownloadState next;
};

// Runs one step. nullopt means stopped: the step was cut short at a wait and delivers nothing.
// A step on Ended never completes: it waits for the stop request and then returns nullopt.
std::optional<StepOutcome> download_step(DownloadState state, const PipelineEnv& env, std::stop_token stop);

// Runs one pipeline from Ready, handing each Progress to `emit` (which returns false once the
// subscriber is gone: the stream stops then). After Finished or Errored it emits nothing more
// and returns only when stop is requested. A stop request ends any wait promptly, except the
// wait for a running installer, which the caller abandons.
void installer_stream(std::stop_token stop, const std::function<bool(Progress)>& emit, const PipelineEnv& env);

}  // namespace kp
