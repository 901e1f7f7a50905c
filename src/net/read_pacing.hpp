// How much a body read asks for, on a stack whose reads end only when their buffer is full or
// the body ends (WinHTTP's ReadData, on Windows and under Wine). Large enough that a fast line
// costs few round trips through the stack; small enough that one read lasts about a quarter of
// a second at the rate the line has just shown, so that progress keeps reaching the window when
// the line slows down.
#pragma once

#include <chrono>
#include <cstdint>

namespace kp::net {

class ReadPacer {
 public:
  // No step smaller than this: below it, pieces are read as they come.
  static constexpr std::uint32_t smallest_step = 16 * 1024;
  // The largest step. A read lasts this long when the line slows down all at once, before the
  // next one is sized for the new rate: half a second at 64 kB/s, two at 16 kB/s. Larger steps
  // save little: each chunk costs a trip to the window, whatever its size (scripts/bench).
  static constexpr std::uint32_t largest_step = 32 * 1024;
  // What one step should last at the measured rate.
  static constexpr std::chrono::milliseconds step_span{250};
  // A piece is "waiting" when it is at least this large and was there at once; this many in a
  // row and reads go in steps.
  static constexpr std::uint32_t full_piece = 4096;
  static constexpr int waiting_pieces_to_step = 8;

  // The size of the next read; 0: ask how much is there first and read that much.
  std::uint32_t step() const { return step_; }

  // A piece read as it came, of `size` bytes; `waited` when it was not there at once.
  void piece(std::uint32_t size, bool waited);
  // A read of step() bytes gave `got` bytes after `took`.
  void stepped(std::uint32_t got, std::chrono::nanoseconds took);

 private:
  std::uint32_t step_ = 0;
  int waiting_ = 0;
};

}  // namespace kp::net
