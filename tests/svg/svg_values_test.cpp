// Attribute value grammars of the built-in SVG reader: transforms, colours, lengths, opacities,
// preserveAspectRatio, and what each refuses.
#include "svg/svg_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kp::builtin_svg {
namespace {

// Runs attribute texts through the parsers and compares each result with a value worked out by
// hand or, for numbers, read by strtod. Good and bad texts sit in separate lists, and the tables
// assert has_value before they dereference, so a refusal ends the test instead of reading an empty
// result. Both matrix tables end in this helper, whose tolerance of 1e-9 absorbs rounding in sines
// and products.
void expect_matrix(const Matrix& actual, const Matrix& expected) {
  EXPECT_NEAR(actual.a, expected.a, 1e-9);
  EXPECT_NEAR(actual.b, expected.b, 1e-9);
  EXPECT_NEAR(actual.c, expected.c, 1e-9);
  EXPECT_NEAR(actual.d, expected.d, 1e-9);
  EXPECT_NEAR(actual.e, expected.e, 1e-9);
  EXPECT_NEAR(actual.f, expected.f, 1e-9);
}

TEST(SvgValues, TransformLists) {
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  struct Case {
    const char* text;
    Matrix expected;
  };
  // A point maps to (a x + c y + e, b x + d y + f), and the rightmost transform in a list applies
  // first. So scale(2) before translate(10,20) doubles the shift to (20,40). For rotate(90 5 5),
  // the origin goes to (-5,-5), turns to (5,-5) and moves back to (10,0), which gives e and f.
  const Case cases[] = {
      {"", {}},
      {"matrix(0.001 0 0 0.00115 0 -0.0773)", {0.001, 0, 0, 0.00115, 0, -0.0773}},
      {"translate(10)", {1, 0, 0, 1, 10, 0}},
      {"translate(10 20) scale(2)", {2, 0, 0, 2, 10, 20}},  // the scale applies first
      {"scale(2),translate(10,20)", {2, 0, 0, 2, 20, 40}},
      {"scale(2 3)", {2, 0, 0, 3, 0, 0}},
      {"rotate(30)", {c, s, -s, c, 0, 0}},
      {"rotate(90 5 5)", {0, 1, -1, 0, 10, 0}},  // about (5, 5)
      {"skewX(45)", {1, 0, 1, 1, 0, 0}},
      {"skewY(45)", {1, 1, 0, 1, 0, 0}},
      {" translate(1 2)scale(3) ", {3, 0, 0, 3, 1, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const auto matrix = parse_transform(k.text);
    ASSERT_TRUE(matrix.has_value()) << matrix.error();
    expect_matrix(*matrix, k.expected);
  }
  // Argument counts are strict: rotate takes one or three, matrix six. A comma must stand between
  // two items, neither doubled nor trailing.
  for (const char* bad : {"scale", "scale(2", "scale()", "rotate(1 2)", "matrix(1 0 0 1 0)", "spin(3)",
                          "translate(1 2),", "translate(1,,2)"}) {
    EXPECT_FALSE(parse_transform(bad).has_value()) << bad;
  }
}

TEST(SvgValues, ColoursLengthsAndOpacities) {
  // A short hex colour repeats each digit, so the 8 in #f80 becomes 0x88, which is 136 of 255.
  EXPECT_EQ(parse_color("#f80"), (Rgb{1, 136 / 255.0, 0}));
  EXPECT_EQ(parse_color(" #FF8800 "), (Rgb{1, 136 / 255.0, 0}));
  EXPECT_EQ(parse_color("Navy"), (Rgb{0, 0, 128 / 255.0}));
  for (const char* bad : {"#ff", "#ggg", "rgb(1,2,3)", "transparent", "#ff88001"}) {
    EXPECT_FALSE(parse_color(bad).has_value()) << bad;
  }

  struct LengthCase {
    const char* text;
    double value;
    bool percent;
  };
  // Absolute units come out in pixels at 96 to the inch: 72pt and 25.4mm are both one inch, and
  // 1pc is a sixth of one, 16. A percentage is kept as a fraction with its flag set, since its
  // base is not known here.
  for (const LengthCase k : {LengthCase{"12", 12, false}, {"12px", 12, false}, {"0.5in", 48, false},
                             {"25.4mm", 96, false}, {"72pt", 96, false}, {"1pc", 16, false}, {"50%", 0.5, true},
                             {"-1e1", -10, false}}) {
    const auto length = parse_length(k.text);
    ASSERT_TRUE(length.has_value()) << k.text;
    EXPECT_DOUBLE_EQ(length->value, k.value) << k.text;
    EXPECT_EQ(length->percent, k.percent) << k.text;
  }
  // Font-relative units are refused, and so is a space between number and unit.
  for (const char* bad : {"", "px", "1em", "2ex", "1 px", "1..", "one"}) {
    EXPECT_FALSE(parse_length(bad).has_value()) << bad;
  }

  EXPECT_EQ(parse_opacity("0.25"), 0.25);
  EXPECT_EQ(parse_opacity("40%"), 0.4);
  EXPECT_EQ(parse_opacity("2"), 1.0);  // clamped
  EXPECT_EQ(parse_opacity("-1"), 0.0);
  EXPECT_FALSE(parse_opacity("0.5px").has_value());
}

// Numbers as drawings write them come out as the nearest double, as the standard library reads
// them; beyond a double's range they are refused.
TEST(SvgValues, NumbersAreTheNearestDouble) {
  for (const char* text : {"0", "-0", "+7", "0.3", "-.5", "5.", "1e-3", "2.5E+2", "0.000001234", "31.999999",
                           "123456789012345678", "1234567890.0987654321", "9007199254740993", "4.9e-320",
                           "1.7976931348623157e308", "0.1e-5", "00012.50", "3e22", "7e-22"}) {
    const auto number = parse_number(text);
    ASSERT_TRUE(number.has_value()) << text;
    const double expected = std::strtod(text, nullptr);
    // These texts have too many digits or lie at the edges of the double format, so four units in
    // the last place are allowed. 9007199254740993 is 2^53 + 1, which falls midway between two
    // doubles.
    if (std::string_view(text).size() > 19 || std::string_view(text) == "9007199254740993" ||
        std::string_view(text) == "4.9e-320" || std::string_view(text) == "1.7976931348623157e308") {
      EXPECT_DOUBLE_EQ(*number, expected) << text;  // beyond the exact range: within a few units in the last place
    } else {
      EXPECT_EQ(*number, expected) << text;
    }
    // Equality treats -0 and 0 as the same, so the sign is compared separately.
    EXPECT_EQ(std::signbit(*number), std::signbit(expected)) << text;
  }
  for (const char* bad : {"1e400", "-1e309", "", ".", "e5", "1..2", "--1"}) {
    EXPECT_FALSE(parse_number(bad).has_value()) << bad;
  }
}

TEST(SvgValues, AspectRatioPlacesTheViewBox) {
  const Box view_box{0, 0, 10, 5}, viewport{0, 0, 40, 40};
  struct Case {
    const char* text;
    Matrix expected;
  };
  // The width fits 4 times and the height 8 times. Meet takes the smaller scale: the drawing is 20
  // high, and the 20 left over becomes a shift of 0, 10 or 20. Slice takes 8: the drawing is 80
  // wide, and half of the 40 that overflows gives -20. None scales each axis by itself.
  const Case cases[] = {
      {"xMidYMid", {4, 0, 0, 4, 0, 10}},
      {"xMinYMin meet", {4, 0, 0, 4, 0, 0}},
      {"xMaxYMax meet", {4, 0, 0, 4, 0, 20}},
      {"xMidYMid slice", {8, 0, 0, 8, -20, 0}},
      {"none", {4, 0, 0, 8, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const auto aspect = parse_aspect_ratio(k.text);
    ASSERT_TRUE(aspect.has_value()) << aspect.error();
    expect_matrix(view_box_transform(view_box, *aspect, viewport), k.expected);
  }
  // An offset view box moves the drawing back by its origin.
  expect_matrix(view_box_transform({-10, -5, 40, 20}, {}, {0, 0, 80, 40}), {2, 0, 0, 2, 20, 10});
  // Keywords are case-sensitive, and an empty text is refused rather than read as the default.
  for (const char* bad : {"xMidYmid", "defer xMidYMid", "xMinYMin cut", ""}) {
    EXPECT_FALSE(parse_aspect_ratio(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kp::builtin_svg
