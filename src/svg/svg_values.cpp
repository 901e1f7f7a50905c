/*
 * Reads the text of single attribute values, such as numbers, lengths, colours, boxes and
 * transforms, and supplies the matrix arithmetic they need. scan_number is the base: it finds
 * where a number ends, has decimal_value compute it, and moves the caller's position only on
 * success. Functions that parse a whole value refuse anything left over, while the path parser
 * calls scan_number and the skip functions on its own running text. No state is kept between
 * calls; a failure comes back as a message.
 */
#include "svg/svg_values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kp::builtin_svg {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string quoted(std::string_view text) {
  constexpr std::size_t shown = 40;  // values can be megabytes long
  return "\"" + std::string(text.substr(0, shown)) + (text.size() > shown ? "...\"" : "\"");
}

std::size_t skip_digits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos;
}

// Numbers separated by spaces or commas, the whole text and nothing else.
std::expected<std::vector<double>, std::string> parse_number_list(std::string_view text) {
  text = trimmed(text);
  std::vector<double> numbers;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto number = scan_number(text, pos);
    if (!number) return std::unexpected(number.error());
    numbers.push_back(*number);
    if (pos == text.size()) break;
    // Unlike in path data a separator is required, so "10-5" is refused. It takes one comma at
    // most, and the second of "1,,2" then fails as a number.
    if (!skip_separator(text, pos)) return std::unexpected("unexpected character in " + quoted(text));
    if (pos == text.size()) return std::unexpected("a separator ends " + quoted(text));
  }
  return numbers;
}

struct UnitFactor {
  std::string_view unit;
  double pixels;
};
// Pixels per unit at 96 to the inch: 72pt is 72 * 96 / 72 = 96. The empty unit lets a bare number
// match in the same loop.
constexpr std::array unit_factors{
    UnitFactor{"", 1.0},          UnitFactor{"px", 1.0},         UnitFactor{"in", 96.0},
    UnitFactor{"cm", 96.0 / 2.54}, UnitFactor{"mm", 96.0 / 25.4}, UnitFactor{"pt", 96.0 / 72.0},
    UnitFactor{"pc", 16.0},
};

struct NamedColor {
  std::string_view name;
  std::uint32_t rgb;
};
// CSS's basic colour keywords.
constexpr std::array named_colors{
    NamedColor{"black", 0x000000},  NamedColor{"silver", 0xc0c0c0}, NamedColor{"gray", 0x808080},
    NamedColor{"grey", 0x808080},   NamedColor{"white", 0xffffff},  NamedColor{"maroon", 0x800000},
    NamedColor{"red", 0xff0000},    NamedColor{"purple", 0x800080}, NamedColor{"fuchsia", 0xff00ff},
    NamedColor{"green", 0x008000},  NamedColor{"lime", 0x00ff00},   NamedColor{"olive", 0x808000},
    NamedColor{"yellow", 0xffff00}, NamedColor{"navy", 0x000080},   NamedColor{"blue", 0x0000ff},
    NamedColor{"teal", 0x008080},   NamedColor{"aqua", 0x00ffff},   NamedColor{"orange", 0xffa500},
};

Rgb rgb_of(std::uint32_t value) {
  // 0xffa500 becomes 1, 165 / 255 (about 0.647) and 0.
  return {static_cast<double>((value >> 16) & 0xff) / 255.0, static_cast<double>((value >> 8) & 0xff) / 255.0,
          static_cast<double>(value & 0xff) / 255.0};
}

std::optional<int> hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return std::nullopt;
}

// One transform function with its arguments, e.g. "rotate(30 5 5)".
std::expected<Matrix, std::string> transform_function(std::string_view name, const std::vector<double>& args) {
  // Every branch tests the count before it indexes args. A wrong count therefore falls through to
  // the same error as an unknown name.
  const auto count_is = [&](std::initializer_list<std::size_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), args.size()) != allowed.end();
  };
  constexpr double degrees = 3.14159265358979323846 / 180.0;
  if (name == "matrix" && count_is({6})) return Matrix{args[0], args[1], args[2], args[3], args[4], args[5]};
  if (name == "translate" && count_is({1, 2})) return translation(args[0], args.size() == 2 ? args[1] : 0.0);
  if (name == "scale" && count_is({1, 2})) return scaling(args[0], args.size() == 2 ? args[1] : args[0]);
  if (name == "rotate" && count_is({1, 3})) {
    const double angle = args[0] * degrees;
    const Matrix turn{std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0, 0};
    if (args.size() == 1) return turn;
    // The rightmost matrix acts first: move the centre to the origin, turn, move back. rotate(90 5
    // 5) takes (5, 0) to (0, -5), then (5, 0), then (10, 5).
    return multiply(translation(args[1], args[2]), multiply(turn, translation(-args[1], -args[2])));
  }
  if (name == "skewX" && count_is({1})) return Matrix{1, 0, std::tan(args[0] * degrees), 1, 0, 0};
  if (name == "skewY" && count_is({1})) return Matrix{1, std::tan(args[0] * degrees), 0, 1, 0, 0};
  return std::unexpected("transform " + std::string(name) + " with " + std::to_string(args.size()) +
                         " arguments is not supported");
}

}  // namespace

// The product applies i first and o second, where a point maps to (a x + c y + e, b x + d y + f).
// Swapping the arguments generally changes the result.
Matrix multiply(const Matrix& o, const Matrix& i) {
  return {o.a * i.a + o.c * i.b,       o.b * i.a + o.d * i.b,       o.a * i.c + o.c * i.d,
          o.b * i.c + o.d * i.d,       o.a * i.e + o.c * i.f + o.e, o.b * i.e + o.d * i.f + o.f};
}

Matrix translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
Matrix scaling(double x, double y) { return {x, 0, 0, y, 0, 0}; }

bool invertible(const Matrix& m) {
  // An infinite or NaN a, b, c or d always makes the determinant non-finite too, so only e and f
  // need tests of their own.
  const double determinant = m.a * m.d - m.b * m.c;
  return std::isfinite(determinant) && determinant != 0 && std::isfinite(m.e) && std::isfinite(m.f);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

void skip_spaces(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
}

// Takes at most one comma with the spaces around it, and tells whether anything was skipped. A
// second comma is left for the caller to refuse.
bool skip_separator(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  skip_spaces(text, pos);
  if (pos < text.size() && text[pos] == ',') {
    ++pos;
    skip_spaces(text, pos);
  }
  return pos != start;
}

// The value of a number that scan_number has checked: a sign, digits with or without a point,
// an exponent. With up to 15 significant digits (an integer below 2^53) and a power of ten up to
// 22 the result is correctly rounded (an exact integer times or divided by an exact power of ten
// rounds once), which holds for every number a drawing writes; beyond that it may be off in the
// last place. Written here because the library's floating-point from_chars is 33 kB of the
// Windows program.
double decimal_value(std::string_view number) {
  std::size_t i = 0;
  const bool negative = !number.empty() && number[0] == '-';
  if (!number.empty() && (number[0] == '-' || number[0] == '+')) ++i;
  // The value is mantissa times ten to the exponent: "12.50" gives 1250 and -2. Nineteen digits
  // are the most that surely fit in 64 bits.
  std::uint64_t mantissa = 0;
  int kept = 0, exponent = 0;
  bool fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      fraction = true;
    } else if (mantissa == 0 && c == '0') {
      // In "0.05" the zero after the point makes the exponent -1 and the 5 makes it -2. Leading
      // zeros use up none of the kept digits.
      exponent -= fraction ? 1 : 0;  // a leading zero
    } else if (kept < 19) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      ++kept;
      exponent -= fraction ? 1 : 0;
    } else {
      exponent += fraction ? 0 : 1;  // a digit beyond those kept still scales the integer part
    }
  }
  if (i < number.size()) {
    ++i;
    const bool negative_exponent = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    int written = 0;
    // The cap keeps a long exponent from overflowing the int.
    for (; i < number.size(); ++i) written = std::min(written * 10 + (number[i] - '0'), 100'000);
    exponent += negative_exponent ? -written : written;
  }
  static constexpr std::array<double, 23> powers{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  double value = 0;
  if (mantissa == 0) {
    // Handled apart, because "0e999" would otherwise multiply zero by infinity and give NaN.
    value = 0;
  } else if (mantissa < (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    const double exact = static_cast<double>(mantissa);
    value = exponent >= 0 ? exact * powers[static_cast<std::size_t>(exponent)]
                          : exact / powers[static_cast<std::size_t>(-exponent)];
  } else if (exponent < -300) {
    // Scaled in two steps, so that only the last one meets the smallest doubles' few bits.
    value = static_cast<double>(mantissa) * std::pow(10.0, exponent + 300) / 1e300;
  } else {
    // May reach infinity, as for "1e400"; scan_number turns that into an out of range error.
    value = static_cast<double>(mantissa) * std::pow(10.0, exponent);
  }
  return negative ? -value : value;
}

std::expected<double, std::string> scan_number(std::string_view text, std::size_t& pos) {
  std::size_t at = pos;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t integer_end = skip_digits(text, at);
  std::size_t end = integer_end;
  bool digits = integer_end > at;
  if (end < text.size() && text[end] == '.') {
    const std::size_t fraction_end = skip_digits(text, end + 1);
    // Digits on either side of the point are enough: "5." and ".5" are numbers, a lone "." is not.
    digits = digits || fraction_end > end + 1;
    end = fraction_end;
  }
  if (!digits) return std::unexpected("a number was expected at offset " + std::to_string(pos));
  // An exponent only when digits follow: "1e" is the number 1 followed by something else.
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    // Tried on a separate index, so that "1em" ends after the 1 and leaves "em" to be judged as a
    // unit.
    std::size_t exponent = end + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    const std::size_t exponent_end = skip_digits(text, exponent);
    if (exponent_end > exponent) end = exponent_end;
  }
  const double value = decimal_value(text.substr(pos, end - pos));
  if (!std::isfinite(value)) {
    return std::unexpected("the number " + quoted(text.substr(pos, end - pos)) + " is out of range");
  }
  // Moved only here, so on failure the caller's position still marks where the number began.
  pos = end;
  return value;
}

std::expected<double, std::string> parse_number(std::string_view text) {
  const std::string_view value = trimmed(text);
  std::size_t pos = 0;
  auto number = scan_number(value, pos);
  if (!number) return std::unexpected("not a number: " + quoted(text));
  if (pos != value.size()) return std::unexpected("not a number: " + quoted(text));
  return number;
}

std::expected<Length, std::string> parse_length(std::string_view text) {
  const std::string_view value = trimmed(text);
  std::size_t pos = 0;
  auto number = scan_number(value, pos);
  if (!number) return std::unexpected("not a length: " + quoted(text));
  const std::string_view unit = value.substr(pos);
  // A percentage keeps its fraction, 50% as 0.5, and is marked by the true, because what it refers
  // to is not known here.
  if (unit == "%") return Length{*number / 100.0, true};
  for (const UnitFactor& known : unit_factors) {
    // The unit must touch the number: "12PX" passes, "12 px" does not, as its unit begins with a
    // space.
    if (equals_ignoring_case(unit, known.unit)) return Length{*number * known.pixels, false};
  }
  return std::unexpected("the length " + quoted(text) + " has a unit this renderer does not support");
}

std::expected<Box, std::string> parse_view_box(std::string_view text) {
  auto numbers = parse_number_list(text);
  if (!numbers) return std::unexpected("viewBox: " + numbers.error());
  if (numbers->size() != 4) return std::unexpected("viewBox needs four numbers: " + quoted(text));
  const Box box{(*numbers)[0], (*numbers)[1], (*numbers)[2], (*numbers)[3]};
  // view_box_transform divides by both sides, so a zero or negative one must be stopped here.
  if (!(box.width > 0 && box.height > 0)) return std::unexpected("viewBox has no area: " + quoted(text));
  return box;
}

std::expected<AspectRatio, std::string> parse_aspect_ratio(std::string_view text) {
  std::string_view value = trimmed(text);
  const auto space = value.find_first_of(" \t\r\n\f");
  const std::string_view align = value.substr(0, space);
  std::string_view mode = space == std::string_view::npos ? std::string_view{} : trimmed(value.substr(space));
  AspectRatio aspect;
  if (mode == "slice") {
    aspect.slice = true;
  } else if (!mode.empty() && mode != "meet") {
    return std::unexpected("preserveAspectRatio: unknown mode in " + quoted(text));
  }
  if (align == "none") {
    // Both axes are set together because view_box_transform looks at x alone to decide whether to
    // keep the proportions.
    aspect.x = aspect.y = AspectRatio::Align::None;
    return aspect;
  }
  const auto axis = [](std::string_view part) -> std::optional<AspectRatio::Align> {
    if (part == "Min") return AspectRatio::Align::Min;
    if (part == "Mid") return AspectRatio::Align::Mid;
    if (part == "Max") return AspectRatio::Align::Max;
    return std::nullopt;
  };
  // xMinYMin ... xMaxYMax
  if (align.size() == 8 && align[0] == 'x' && align[4] == 'Y') {
    // The names are at fixed places: in "xMidYMax" positions 1 to 3 hold Mid and 5 to 7 hold Max.
    // Case matters.
    const auto x = axis(align.substr(1, 3));
    const auto y = axis(align.substr(5, 3));
    if (x && y) {
      aspect.x = *x;
      aspect.y = *y;
      return aspect;
    }
  }
  return std::unexpected("preserveAspectRatio: unknown alignment in " + quoted(text));
}

std::expected<Matrix, std::string> parse_transform(std::string_view text) {
  Matrix result;
  std::size_t pos = 0;
  skip_spaces(text, pos);
  while (pos < text.size()) {
    const std::size_t name_start = pos;
    while (pos < text.size() && ((text[pos] >= 'a' && text[pos] <= 'z') || (text[pos] >= 'A' && text[pos] <= 'Z'))) ++pos;
    const std::string_view name = text.substr(name_start, pos - name_start);
    skip_spaces(text, pos);
    if (name.empty() || pos == text.size() || text[pos] != '(') {
      return std::unexpected("transform: a function was expected in " + quoted(text));
    }
    const auto close = text.find(')', pos);
    if (close == std::string_view::npos) return std::unexpected("transform: no closing parenthesis in " + quoted(text));
    // Empty parentheses give no arguments, a count transform_function accepts for no function.
    auto args = parse_number_list(trimmed(text.substr(pos + 1, close - pos - 1)));
    if (!args) return std::unexpected("transform: " + args.error());
    auto step = transform_function(name, *args);
    if (!step) return std::unexpected(step.error());
    // Each new function goes on the right, so the last one written acts first: "translate(10 0)
    // scale(2)" takes (1, 1) to (2, 2), then (12, 2).
    result = multiply(result, *step);
    pos = close + 1;
    const std::size_t separator = pos;
    skip_separator(text, pos);
    // A comma may stand between two functions but not after the last; trailing spaces are fine.
    if (pos == text.size() && text.substr(separator).find(',') != std::string_view::npos) {
      return std::unexpected("transform: a comma ends " + quoted(text));
    }
  }
  return result;
}

std::expected<Rgb, std::string> parse_color(std::string_view text) {
  const std::string_view value = trimmed(text);
  if (value.starts_with('#') && (value.size() == 4 || value.size() == 7)) {
    std::uint32_t rgb = 0;
    const bool short_form = value.size() == 4;
    for (std::size_t i = 1; i < value.size(); ++i) {
      const auto digit = hex_value(value[i]);
      if (!digit) return std::unexpected("not a colour: " + quoted(text));
      // A short digit is doubled, as 17 is 0x11: "#f80" becomes 0xff, 0x88, 0x00, so it shifts by
      // 8 bits and not 4.
      rgb = short_form ? (rgb << 8) | static_cast<std::uint32_t>(*digit * 17) : (rgb << 4) | static_cast<std::uint32_t>(*digit);
    }
    return rgb_of(rgb);
  }
  for (const NamedColor& named : named_colors) {
    if (equals_ignoring_case(value, named.name)) return rgb_of(named.rgb);
  }
  return std::unexpected("not a colour this renderer supports: " + quoted(text));
}

std::expected<double, std::string> parse_opacity(std::string_view text) {
  const std::string_view value = trimmed(text);
  const bool percent = value.ends_with('%');
  // parse_number trims again, so "50 %" is accepted as 0.5, while a lone "%" leaves nothing to
  // read and fails.
  auto number = parse_number(percent ? value.substr(0, value.size() - 1) : value);
  if (!number) return std::unexpected("not an opacity: " + quoted(text));
  // Values out of range are clamped, not refused: "150%" is 1.
  return std::clamp(percent ? *number / 100.0 : *number, 0.0, 1.0);
}

Matrix view_box_transform(const Box& view_box, const AspectRatio& aspect, const Box& viewport) {
  double sx = viewport.width / view_box.width;
  double sy = viewport.height / view_box.height;
  // Keeping proportions means one scale for both: the smaller shows the whole box, the larger
  // covers the viewport. A 100 by 50 box in 200 by 200 has scales 2 and 4, so meet takes 2 and
  // slice 4.
  if (aspect.x != AspectRatio::Align::None) sx = sy = aspect.slice ? std::max(sx, sy) : std::min(sx, sy);
  const auto offset = [](AspectRatio::Align align, double room) {
    switch (align) {
      case AspectRatio::Align::Mid: return room / 2;
      case AspectRatio::Align::Max: return room;
      default: return 0.0;
    }
  };
  // The box's corner is moved to the viewport's, then the spare room is shared out. In that
  // example, with both corners at the origin, Mid gives ty = (200 - 100) / 2 = 50 for meet, and tx
  // = (200 - 400) / 2 = -100 for slice, where the room is negative and the picture overhangs both
  // sides.
  const double tx = viewport.x - view_box.x * sx + offset(aspect.x, viewport.width - view_box.width * sx);
  const double ty = viewport.y - view_box.y * sy + offset(aspect.y, viewport.height - view_box.height * sy);
  return Matrix{sx, 0, 0, sy, tx, ty};
}

}  // namespace kp::builtin_svg
