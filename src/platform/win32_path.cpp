// The Windows path type (path.hpp): element rules as std::filesystem::path has them on Windows,
// and UTF-8 <-> UTF-16 through the system's converter.
#include "platform/path.hpp"

#include "platform/win32_platform.hpp"

namespace kp::platform {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

Path::Path(std::string_view utf8) : native_(win32::widen_lenient(utf8)) {}

std::string Path::string() const { return win32::narrow_lenient(native_); }

// A drive only: libstdc++'s std::filesystem::path takes no "\\server" for a root name either.
std::size_t Path::root_name_length() const {
  return native_.size() >= 2 && native_[1] == L':' && is_drive_letter(native_[0]) ? 2 : 0;
}

std::size_t Path::root_length() const {
  std::size_t end = root_name_length();
  while (end < native_.size() && is_separator(native_[end])) ++end;
  return end;
}

bool Path::is_absolute() const {
  const std::size_t name = root_name_length();
  return name > 0 && name < native_.size() && is_separator(native_[name]);
}

Path Path::root_path() const {
  const std::size_t name = root_name_length();
  const bool directory = name < native_.size() && is_separator(native_[name]);
  return Path(native_.substr(0, name + (directory ? 1 : 0)));
}

Path Path::parent_path() const {
  const std::size_t root = root_length();
  if (native_.size() <= root) return *this;
  std::size_t end = native_.size();
  while (end > root && !is_separator(native_[end - 1])) --end;  // the last element
  while (end > root && is_separator(native_[end - 1])) --end;   // the separators before it
  // A parent that is the root keeps one separator of it, as std::filesystem's does.
  return end == root ? root_path() : Path(native_.substr(0, end));
}

Path Path::filename() const {
  const std::size_t root = root_length();
  std::size_t begin = native_.size();
  while (begin > root && !is_separator(native_[begin - 1])) --begin;
  return Path(native_.substr(begin));
}

Path& Path::operator/=(const Path& other) {
  const std::size_t other_name = other.root_name_length();
  const bool other_drive = other_name > 0 && other.native_.compare(0, other_name, native_, 0, root_name_length()) != 0;
  if (other.is_absolute() || other_drive) return *this = other;
  const std::wstring_view rest = std::wstring_view(other.native_).substr(other_name);
  if (!rest.empty() && is_separator(rest.front())) {
    native_.resize(root_name_length());  // a rooted operand keeps only the drive
  } else if (!native_.empty() && !is_separator(native_.back()) && native_.size() != root_name_length()) {
    native_ += preferred_separator;
  }
  native_ += rest;
  return *this;
}

}  // namespace kp::platform
