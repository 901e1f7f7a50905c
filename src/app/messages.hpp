// The installer application's state and messages.
#pragma once

#include <string>
#include <variant>

#include "download/progress.hpp"
#include "diagnostics/error.hpp"

namespace kp {

// The pipeline's last reported overall progress in percent, stored exactly as reported.
struct InProgress {
  float percentage = 0.0F;
};
struct Failed {
  InstallerError error;
};
using InstallPhase = std::variant<InProgress, Failed>;

struct DownloadProgressed {
  Progress progress;
};
// The address to open in the web browser.
struct ManualDownload {
  std::string url;
};
using Message = std::variant<DownloadProgressed, ManualDownload>;

}  // namespace kp
