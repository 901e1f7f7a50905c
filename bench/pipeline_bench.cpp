// Download throughput of the installer pipeline against `curl -o` on the same loopback server
// and the same file, in interleaved runs, with the peak memory of each downloading process.
//
//   kp_pipeline_bench [--size-mib N] [--runs N] [--dir DIR]
//
// Each run starts a fresh process (this program in its "download" role, or curl), so both
// sides pay process start-up and their peak resident memory is measured alone (wait4).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "download/installer_stream.hpp"
#include "support/http_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The child role: the pipeline's Ready and Downloading steps, from the request to the closed file.
int download(const std::string& url, const fs::path& file) {
  kp::PipelineEnv env;
  env.installer_path = [&] { return std::optional<fs::path>(file); };
  env.volume_free_bytes = [](const fs::path& folder) { return kp::platform::volume_free_bytes(folder); };
  env.installer_address = [&](std::stop_token) -> std::expected<std::string, kp::InstallerError> { return url; };
  env.retry_policy = kp::net::download_retry_policy();
  kp::DownloadState state = kp::Ready{};
  std::stop_source never;
  while (std::holds_alternative<kp::Ready>(state) || std::holds_alternative<kp::Downloading>(state)) {
    auto outcome = kp::download_step(std::move(state), env, never.get_token());
    if (!outcome) return 2;
    if (auto* failed = std::get_if<kp::progress::Errored>(&outcome->progress)) {
      std::fprintf(stderr, "download failed: %s\n", std::string(kp::to_string(failed->error)).c_str());
      return 1;
    }
    state = std::move(outcome->next);
  }
  return 0;
}

struct Sample {
  double seconds;
  long peak_kib;
};

Sample run(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", pointers[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", pointers[0]);
    std::exit(1);
  }
  return Sample{seconds, usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "download") return download(argv[2], argv[3]);

  std::uint64_t size_mib = 512;
  int runs = 5;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--dir") dir = argv[i + 1];
  }
  const std::uint64_t size = size_mib << 20;

  kp::test::ServerOptions options;
  kp::test::Reply file;
  file.generated_size = size;
  options.fallback = file;  // every request gets the same generated file
  kp::test::HttpServer server({}, options);
  const std::string url = server.url("/installer.bin");
  const fs::path target = dir / ("kp-bench-" + std::to_string(::getpid()) + ".bin");
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::vector<double> ours, curls, ratios;
  long our_peak = 0, curl_peak = 0;
  for (int i = 0; i < runs; ++i) {
    // Alternate which side goes first, so neither always meets a warmer cache.
    for (int side = 0; side < 2; ++side) {
      const bool pipeline = (side == 0) == (i % 2 == 0);
      fs::remove(target);
      const Sample s = pipeline ? run({self, "download", url, target.string()})
                                : run({"curl", "--silent", "--show-error", "--fail", "-o", target.string(), url});
      if (fs::file_size(target) != size) {
        std::fprintf(stderr, "wrong file size after %s\n", pipeline ? "the pipeline" : "curl");
        return 1;
      }
      (pipeline ? ours : curls).push_back(static_cast<double>(size_mib) / s.seconds);
      long& peak = pipeline ? our_peak : curl_peak;
      peak = std::max(peak, s.peak_kib);
    }
    ratios.push_back(ours.back() / curls.back());
  }
  fs::remove(target);

  std::printf("file: %llu MiB over loopback HTTP, %d interleaved runs each\n",
              static_cast<unsigned long long>(size_mib), runs);
  std::printf("pipeline: median %.0f MiB/s, peak resident memory %.1f MiB\n", median(ours), our_peak / 1024.0);
  std::printf("curl -o:  median %.0f MiB/s, peak resident memory %.1f MiB\n", median(curls), curl_peak / 1024.0);
  std::printf("throughput ratio pipeline/curl: median %.3f (per run:", median(ratios));
  for (double r : ratios) std::printf(" %.3f", r);
  std::printf(")\n");
  return 0;
}
