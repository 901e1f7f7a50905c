#include "download/installer_stream.hpp"

#include <system_error>

#include "diagnostics/log.hpp"
#include "platform/stop_wait.hpp"

namespace kp {
namespace {

using log::target_download;

StepOutcome errored(InstallerError kind) { return StepOutcome{progress::Errored{kind}, Ended{}}; }

bool stopped(const net::NetError& error, const std::stop_token& stop) {
  return error.kind == net::NetErrorKind::Stopped || stop.stop_requested();
}

// The folder whose volume is asked for free space: the installer file's own folder, which
// exists even when the file does not.
platform::Path volume_probe(const platform::Path& installer) {
  platform::Path folder = installer.parent_path();
  return folder.empty() ? platform::Path(".") : folder;
}

static_assert(FREE_SPACE_MARGIN == 64ULL << 20, "fits_on_volume's DEBUG line names the margin as 64 MiB");

// Whether the declared length fits the volume, less the margin, now that it is known: the
// space the installer file holds already (an earlier attempt's) is freed by the download.
bool fits_on_volume(const PipelineEnv& env, const platform::Path& installer, std::uint64_t total) {
  const auto free_bytes = env.volume_free_bytes(volume_probe(installer));
  if (!free_bytes) return true;  // the earlier query answered; a write failure would still tell
  const std::uint64_t available = *free_bytes + platform::regular_file_size(installer).value_or(0);
  if (available >= FREE_SPACE_MARGIN && total <= available - FREE_SPACE_MARGIN) return true;
  log::debug(target_download, "Declared length " + std::to_string(total) + " bytes does not fit the " +
                                  std::to_string(available) + " bytes available less the 64 MiB margin");
  return false;
}

std::optional<StepOutcome> ready_step(const PipelineEnv& env, const std::stop_token& stop) {
  const auto path = env.installer_path();
  if (!path) return errored(InstallerError::Others);
  const auto free_bytes = env.volume_free_bytes(volume_probe(*path));
  if (!free_bytes) return errored(InstallerError::Others);
  log::info(target_download, "Available Space in temp_dir: " + std::to_string(*free_bytes) + " bytes");
  if (*free_bytes < MIN_FREE_BYTES) return errored(InstallerError::Storage);
  // An installer that could never be started is not downloaded (start-up already looked for a
  // folder that allows it).
  if (const auto executable = env.allows_execution(volume_probe(*path)); executable && !*executable) {
    log::debug(target_download, "The temporary folder does not allow programs to run");
    return errored(InstallerError::Permission);
  }

  auto url = env.installer_address(stop);
  if (stop.stop_requested()) return std::nullopt;
  if (!url) return errored(url.error());
  log::info(target_download, "URL set.");

  auto client = net::Client::create(env.client_options);
  if (!client) return errored(InstallerError::Network);
  auto response = net::get_with_retry(*client, *url, env.retry_policy, stop);
  if (!response) {
    if (stopped(response.error(), stop)) return std::nullopt;
    return errored(InstallerError::Network);
  }
  log::info(target_download, "Response received.");

  // Without an exact length a cut body could not be told from a whole one.
  const auto total = response->content_length();
  if (!total) return errored(InstallerError::Network);
  if (!fits_on_volume(env, *path, *total)) return errored(InstallerError::Storage);
  log::info(target_download, "Download Started");

  auto file = platform::OutputFile::create(*path);
  if (!file) {
    log::error(target_download, "Couldn't create the file in temp_dir");
    return errored(classify_io_error(file.error()));
  }
  return StepOutcome{progress::Started{},
                     Downloading{std::move(*response), BufferedWriter(std::move(*file)), *total, 0}};
}

StepOutcome write_failed(const Failure& failure) {
  log::error(target_download, "Couldn't write in buf writer");
  return errored(classify_io_error(failure));
}

std::optional<StepOutcome> downloading_step(Downloading state, const std::stop_token& stop) {
  auto chunk = state.response.next_chunk(stop);
  if (!chunk) {
    if (stopped(chunk.error(), stop)) return std::nullopt;
    return errored(InstallerError::Network);
  }
  if (!chunk->has_value()) {
    // The HTTP layer already fails a body cut short; this keeps a short file from ever
    // counting as a finished download.
    if (state.downloaded != state.total) return errored(InstallerError::Network);
    log::info(target_download, "Download Finished");
    // A failed last write would leave an incomplete installer: report it like any other write.
    if (auto finished = state.writer.finish(); !finished) return write_failed(finished.error());
    return StepOutcome{progress::Advanced{90.0F}, Installing{}};
  }
  const std::string_view bytes = **chunk;
  if (auto written = state.writer.write(bytes); !written) return write_failed(written.error());
  state.downloaded += bytes.size();
  const float percent = static_cast<float>(state.downloaded) / static_cast<float>(state.total) * 90.0F;
  return StepOutcome{progress::Advanced{percent}, std::move(state)};
}

// The temporary directory to remove: the installer's parent, never a filesystem root.
std::optional<platform::Path> temporary_directory(const platform::Path& installer) {
  platform::Path parent = installer.parent_path();
  if (parent.empty() || parent == parent.root_path()) return std::nullopt;
  return parent;
}

std::optional<StepOutcome> installing_step(const PipelineEnv& env, const std::stop_token& stop) {
  log::info(target_download, "Setting Install state");
  const auto path = env.installer_path();
  if (!path) return errored(InstallerError::Others);
  // Only a correctly signed, trusted file is ever started; an error page never runs.
  platform::SignatureTrust trust = env.trust;
  trust.note = [](std::string_view note) { log::debug(target_download, "Installer check: " + std::string(note)); };
  auto program = platform::verify_program(*path, trust);
  if (!program) {
    // The user sees the Others screen; the log keeps why.
    log::debug(target_download, "Installer refused: " + program.error().text());
    return errored(InstallerError::Others);
  }
  if (stop.stop_requested()) return std::nullopt;  // the window went away: start nothing

  // The verified file is let go of as soon as the installer exists, so the temporary directory
  // can be removed after it.
  auto process = env.start_installer(std::move(*program));
  if (!process) {
    // The user said no to the administrator prompt: their choice, not a fault to report.
    if (process.error().code() == std::errc::operation_canceled) {
      log::info(target_download, "Installer start declined: " + process.error().text());
      return errored(InstallerError::Permission);
    }
    return errored(report_io_failure(process.error()));
  }
  const auto exit_code = env.wait_for_exit(*process);
  if (!exit_code) return errored(report_io_failure(exit_code.error()));
  *process = platform::Process();  // handles released; the installer is not watched again
  if (*exit_code != 0) return errored(InstallerError::Others);
  log::info(target_download, "Installation finished.");

  const auto directory = temporary_directory(*path);
  if (!directory) return errored(fail_with_message("Failed to get parent"));
  if (auto removed = platform::remove_directory_tree(*directory); !removed) {
    log::error(target_download, removed.error().text());
  }
  log::info(target_download, "Temp files cleaned");
  return StepOutcome{progress::Finished{}, Ended{}};
}

// Ended never completes; it only gives the thread back once the stream is stopped (the
// window's close), so it waits without a stop callback, which can hang on Windows.
std::optional<StepOutcome> ended_step(const std::stop_token& stop) {
  platform::sleep_until_stopped(stop);
  return std::nullopt;
}

}  // namespace

std::optional<StepOutcome> download_step(DownloadState state, const PipelineEnv& env, std::stop_token stop) {
  if (std::holds_alternative<Ready>(state)) return ready_step(env, stop);
  if (auto* downloading = std::get_if<Downloading>(&state)) return downloading_step(std::move(*downloading), stop);
  if (std::holds_alternative<Installing>(state)) return installing_step(env, stop);
  return ended_step(stop);
}

void installer_stream(std::stop_token stop, const std::function<bool(Progress)>& emit, const PipelineEnv& env) {
  DownloadState state = Ready{};
  for (;;) {
    auto outcome = download_step(std::move(state), env, stop);
    if (!outcome || stop.stop_requested()) return;  // a stopped stream delivers nothing more
    state = std::move(outcome->next);
    if (!emit(outcome->progress)) return;
  }
}

}  // namespace kp
