/*
 * Gathers small writes in memory and passes them to the file in larger pieces. Buffered bytes
 * count as written, so a disk failure may surface only in a later write() or in finish(). Callers
 * that need that result call finish() themselves, because the destructor and move assignment
 * discard it.
 */
#include "download/buffered_writer.hpp"

#include <algorithm>

namespace kp {

BufferedWriter::BufferedWriter(platform::OutputFile file)
    : file_(std::move(file)), buffer_(std::make_unique_for_overwrite<char[]>(capacity)) {}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : file_(std::move(other.file_)), buffer_(std::move(other.buffer_)), used_(std::exchange(other.used_, 0)) {}

BufferedWriter& BufferedWriter::operator=(BufferedWriter&& other) noexcept {
  if (this != &other) {
    (void)finish();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

BufferedWriter::~BufferedWriter() { (void)finish(); }

std::expected<void, Failure> BufferedWriter::flush_buffer() {
  if (used_ == 0) return {};
  // Emptied before the write, so a failed block is not sent again by a later finish().
  const std::size_t pending = std::exchange(used_, 0);
  return file_.write_all(std::string_view(buffer_.get(), pending));
}

std::expected<void, Failure> BufferedWriter::write(std::string_view bytes) {
  if (used_ + bytes.size() > capacity) {
    if (auto flushed = flush_buffer(); !flushed) return flushed;
  }
  // Nothing is pending by now, so writing directly keeps the bytes in order.
  if (bytes.size() >= capacity) return file_.write_all(bytes);
  std::copy(bytes.begin(), bytes.end(), buffer_.get() + used_);
  used_ += bytes.size();
  return {};
}

std::expected<void, Failure> BufferedWriter::finish() {
  if (!file_.is_open()) return {};
  auto flushed = flush_buffer();
  auto closed = file_.close();
  if (!flushed) return flushed;
  return closed;
}

}  // namespace kp
