#include "download/shared_values.hpp"

#include "diagnostics/write_once.hpp"

namespace kp {
namespace {

WriteOnce<platform::Path>& path_cell() {
  static WriteOnce<platform::Path> cell;
  return cell;
}
WriteOnce<std::string>& url_cell() {
  static WriteOnce<std::string> cell;
  return cell;
}

}  // namespace

bool set_installer_path(platform::Path path) { return path_cell().set(std::move(path)); }
std::optional<platform::Path> installer_path() { return path_cell().get(); }

bool set_installer_url(std::string url) { return url_cell().set(std::move(url)); }
std::optional<std::string> installer_url() { return url_cell().get(); }

}  // namespace kp
