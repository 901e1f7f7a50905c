// The installer file behind a fixed 8,192-byte write buffer, so small body chunks cost no
// system call each.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "diagnostics/error.hpp"
#include "platform/platform.hpp"

namespace kp {

class BufferedWriter {
 public:
  static constexpr std::size_t capacity = 8192;

  explicit BufferedWriter(platform::OutputFile file);
  BufferedWriter(BufferedWriter&& other) noexcept;
  // Finishes the file this writer held, then takes over the other one.
  BufferedWriter& operator=(BufferedWriter&& other) noexcept;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  // Writes out what is buffered and closes the file; failures are ignored here.
  ~BufferedWriter();

  // Copies the bytes into the buffer when they fit; otherwise writes the buffer out first, and
  // a chunk at least as large as the buffer goes straight to the file.
  std::expected<void, Failure> write(std::string_view bytes);
  // Writes out the buffer and closes the file, reporting either failure.
  std::expected<void, Failure> finish();

 private:
  std::expected<void, Failure> flush_buffer();

  platform::OutputFile file_;
  std::unique_ptr<char[]> buffer_;  // on the heap, so moving the stream state stays cheap
  std::size_t used_ = 0;
};

}  // namespace kp
