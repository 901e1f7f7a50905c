// The path type of the platform layer. On POSIX it is std::filesystem::path. On Windows it is a
// UTF-16 path of our own with the members of that interface the program uses: there
// std::filesystem::path links libstdc++'s whole locale machinery (its narrow-string conversions
// and the error texts of its operations), over half a megabyte of the program's file.
#pragma once

#include <compare>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#ifndef _WIN32
#include <filesystem>
#endif

namespace kp::platform {

#ifdef _WIN32

class Path {
 public:
  using value_type = wchar_t;
  using string_type = std::wstring;
  static constexpr wchar_t preferred_separator = L'\\';

  Path() = default;
  Path(std::wstring native) : native_(std::move(native)) {}
  Path(std::wstring_view native) : native_(native) {}
  Path(const wchar_t* native) : native_(native) {}
  // Narrow text is UTF-8 (the program's text everywhere); ill-formed bytes become U+FFFD.
  Path(std::string_view utf8);
  Path(const std::string& utf8) : Path(std::string_view(utf8)) {}
  Path(const char* utf8) : Path(std::string_view(utf8)) {}
  // A std::filesystem::path (tests and tools hold them); no header of it is needed here.
  template <typename StdPath>
    requires requires(const StdPath& other) {
      typename StdPath::format;
      { other.native() } -> std::same_as<const std::wstring&>;
    }
  Path(const StdPath& other) : native_(other.native()) {}

  const std::wstring& native() const { return native_; }
  const wchar_t* c_str() const { return native_.c_str(); }
  const std::wstring& wstring() const { return native_; }
  // UTF-8; an unpaired surrogate becomes U+FFFD.
  std::string string() const;

  bool empty() const { return native_.empty(); }
  // A drive and a root directory: "C:\x" (not "\x", nor "C:x").
  bool is_absolute() const;
  // The root name and the root directory: "C:\" of "C:\x\y", "\" of "\x"; empty when it has neither.
  Path root_path() const;
  // Without the last element: "C:\x" of "C:\x\y", "C:\x\y" of "C:\x\y\" (whose last element is
  // empty), "C:\" of "C:\x"; the path itself when it is a root only.
  Path parent_path() const;
  // The last element: "y" of "C:\x\y"; empty when the path ends in a separator or is a root.
  Path filename() const;

  // std::filesystem's rule: an absolute operand replaces the path, a rooted one keeps the drive,
  // any other is appended with a separator where none ends the path.
  Path& operator/=(const Path& other);
  friend Path operator/(Path left, const Path& right) { return left /= right; }

  // By their text (the program compares paths that it built the same way).
  friend bool operator==(const Path&, const Path&) = default;
  friend std::strong_ordering operator<=>(const Path& a, const Path& b) { return a.native_ <=> b.native_; }

 private:
  std::size_t root_name_length() const;
  std::size_t root_length() const;  // the root name and the separators after it
  std::wstring native_;
};

#else

using Path = std::filesystem::path;

#endif

}  // namespace kp::platform
