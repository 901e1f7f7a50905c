#include "net/read_pacing.hpp"

#include <algorithm>

namespace kp::net {

void ReadPacer::piece(std::uint32_t size, bool waited) {
  waiting_ = waited || size < full_piece ? 0 : waiting_ + 1;
  if (waiting_ >= waiting_pieces_to_step) step_ = smallest_step;
}

void ReadPacer::stepped(std::uint32_t got, std::chrono::nanoseconds took) {
  if (step_ == 0 || got < step_) return;  // the end of the body, or no step to size
  // The bytes the line gives in one span at the rate of this read; at least one nanosecond, so
  // a read that found everything there counts as very fast.
  const double rate = static_cast<double>(got) / static_cast<double>(std::max<std::int64_t>(took.count(), 1));
  const double wanted = rate * static_cast<double>(std::chrono::nanoseconds(step_span).count());
  if (wanted < smallest_step) {
    step_ = 0;  // slower than a small step per span: pieces as they come again
    waiting_ = 0;
    return;
  }
  // Grows by doubling at most, so one fast read does not make the next one huge.
  const double capped = std::min({wanted, static_cast<double>(largest_step), 2.0 * step_});
  step_ = std::max(smallest_step, static_cast<std::uint32_t>(capped) / smallest_step * smallest_step);
}

}  // namespace kp::net
