// SVG path data ("d" attributes) parsed into absolute move, line, cubic and close segments:
// every command, its relative form, implicit repeats and the compact number forms. Quadratic
// curves and elliptical arcs come out as cubics, so a renderer needs only those four kinds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kp::builtin_svg {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct PathSegment {
  enum class Kind : std::uint8_t { Move, Line, Cubic, Close };
  Kind kind = Kind::Move;
  // Move and Line: the end point in [0]. Cubic: control points [0], [1], end point [2].
  std::array<Point, 3> points{};
  bool operator==(const PathSegment&) const = default;
};

using PathData = std::vector<PathSegment>;

// Anything longer is refused: path data comes from documents we do not control.
inline constexpr std::size_t max_path_segments = 250'000;

// Empty or blank data is an empty path. Data that breaks the grammar anywhere is refused as a
// whole (no partial path), with the offending position in the message.
std::expected<PathData, std::string> parse_path_data(std::string_view data,
                                                     std::size_t max_segments = max_path_segments);

}  // namespace kp::builtin_svg
