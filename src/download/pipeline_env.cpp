// The real program's pipeline settings: the shared cells, the release lookup, the download
// retry policy and the compiled-in signature trust. main.cpp makes them once.
#include "download/installer_stream.hpp"
#include "download/release_lookup.hpp"
#include "download/shared_values.hpp"
#include "kestrelpix/config.hpp"

namespace kp {

PipelineEnv default_pipeline_env() {
  PipelineEnv env;
  env.installer_path = [] { return installer_path(); };
  env.volume_free_bytes = [](const platform::Path& folder) { return platform::volume_free_bytes(folder); };
  env.installer_address = [](std::stop_token stop) -> std::expected<std::string, InstallerError> {
    if (auto url = installer_url()) return *url;
    return fetch_installer_url(stop);
  };
  env.retry_policy = net::download_retry_policy();
  env.trust = platform::SignatureTrust{.anchors_pem = std::string(config::trust_anchors_pem),
                                       .signer_sha256 = std::string(config::signer_sha256)};
  env.start_installer = [](platform::VerifiedProgram program) { return platform::start_verified(std::move(program)); };
  env.wait_for_exit = [](platform::Process& process) { return platform::wait_for_exit(process); };
  return env;
}

}  // namespace kp
