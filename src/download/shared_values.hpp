// The two values shared across threads: the installer path cell and installer_url. Each is
// written at most once, before any reader runs, and read any number of times from any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/path.hpp"

namespace kp {

// Full path of "new.bin" in the private temporary directory; set once by start-up.
// Returns false (and changes nothing) when the cell already holds a path.
bool set_installer_path(platform::Path path);
std::optional<platform::Path> installer_path();

// The installer's download address found at start-up. A second set is ignored.
bool set_installer_url(std::string url);
std::optional<std::string> installer_url();

}  // namespace kp
