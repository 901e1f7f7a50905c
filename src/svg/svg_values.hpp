// The value grammars of the SVG attributes the built-in renderer reads: numbers, lengths,
// view boxes, preserveAspectRatio, transform lists, colours and opacities. Each parser takes the
// whole attribute value and refuses anything it does not fully understand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kp::builtin_svg {

// x' = a x + c y + e, y' = b x + d y + f (SVG's matrix(a b c d e f); cairo's xx yx xy yy x0 y0).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  bool operator==(const Matrix&) const = default;
};

// The transform that applies `inner` first, then `outer`.
Matrix multiply(const Matrix& outer, const Matrix& inner);
Matrix translation(double x, double y);
Matrix scaling(double x, double y);
// False for a singular transform or one with a coordinate that is not finite: such a transform
// draws nothing.
bool invertible(const Matrix& m);

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

// A length in user units (absolute units converted at 96 per inch), or a percentage.
struct Length {
  double value = 0;
  bool percent = false;
};

struct AspectRatio {
  enum class Align : std::uint8_t { None, Min, Mid, Max };
  Align x = Align::Mid, y = Align::Mid;  // None on both for "none"
  bool slice = false;
};

struct Rgb {
  double r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Scanners shared by the grammars that list numbers (path data, view boxes, transforms).
bool is_space(char c);
void skip_spaces(std::string_view text, std::size_t& pos);
// Skips spaces, at most one comma, then spaces; says whether anything was skipped.
bool skip_separator(std::string_view text, std::size_t& pos);
// One number at `pos` in the SVG form (sign, digits, fraction, exponent: "-1.5e3", ".5");
// advances past it. "1.5.5" scans as 1.5, then .5.
std::expected<double, std::string> scan_number(std::string_view text, std::size_t& pos);

std::expected<double, std::string> parse_number(std::string_view text);
std::expected<Length, std::string> parse_length(std::string_view text);
// Four numbers; width and height must be positive.
std::expected<Box, std::string> parse_view_box(std::string_view text);
std::expected<AspectRatio, std::string> parse_aspect_ratio(std::string_view text);
std::expected<Matrix, std::string> parse_transform(std::string_view text);
// "#rgb", "#rrggbb" or one of the basic colour keywords.
std::expected<Rgb, std::string> parse_color(std::string_view text);
// A number or a percentage, clamped to 0..1.
std::expected<double, std::string> parse_opacity(std::string_view text);

// The transform that fits `view_box` into `viewport` as preserveAspectRatio asks.
Matrix view_box_transform(const Box& view_box, const AspectRatio& aspect, const Box& viewport);

}  // namespace kp::builtin_svg
