// Scratch folders and the fixture files that the Windows suites prepare (tests/wine_gtest_test.py).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>  // _wputenv: changes the process environment that GetEnvironmentVariableW reads

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "platform/platform.hpp"

namespace kp::platform {

// Test messages show a platform path as its text.
inline std::ostream& operator<<(std::ostream& out, const Path& path) { return out << path.string(); }

}  // namespace kp::platform

namespace kp::wintest {

namespace fs = std::filesystem;

inline fs::path std_path(const platform::Path& path) { return fs::path(path.native()); }

inline fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Where the suite put the signed, tampered and unsigned copies of exit_with_3.exe.
inline fs::path fixtures() {
  auto value = platform::environment_variable("KP_WINDOWS_FIXTURES");
  if (!value || value->empty()) {
    ADD_FAILURE() << "KP_WINDOWS_FIXTURES is not set: run these tests through their pytest suite";
    return {};
  }
  return utf8_path(*value);
}

// Sets (or with nullopt removes) a variable and puts the old value back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    if (const wchar_t* old = ::_wgetenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::wstring>& value) {
    const std::wstring entry = name_ + L"=" + value.value_or(L"");  // "NAME=" removes it
    ASSERT_EQ(::_wputenv(entry.c_str()), 0);
  }
  std::wstring name_;
  std::optional<std::wstring> old_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder in the system's temporary folder, removed with everything in it afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto temp = platform::temp_folder();
    ASSERT_TRUE(temp) << temp.error().text();
    std::random_device random;
    dir_ = std_path(*temp / ("kpwin-" + std::to_string(random())));
    auto created = platform::create_directory_exclusive(dir_);
    ASSERT_TRUE(created) << created.error().text();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

}  // namespace kp::wintest
