// Path data: every command, relative forms, implicit repeats, compact numbers, and refusals.
#include "svg/svg_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace kp::builtin_svg {
namespace {

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", std::fabs(v) < 1e-9 ? 0.0 : v);
  return text;
}

std::string describe(const PathData& path) {
  std::string out;
  for (const PathSegment& s : path) {
    if (!out.empty()) out += ' ';
    const auto point = [&](int i) { return number(s.points[i].x) + "," + number(s.points[i].y); };
    switch (s.kind) {
      case PathSegment::Kind::Move: out += "M" + point(0); break;
      case PathSegment::Kind::Line: out += "L" + point(0); break;
      case PathSegment::Kind::Cubic: out += "C" + point(0) + " " + point(1) + " " + point(2); break;
      case PathSegment::Kind::Close: out += "Z"; break;
    }
  }
  return out;
}

TEST(SvgPathData, ParsesEveryCommandForm) {
  struct Case {
    const char* data;
    const char* segments;
  };
  const Case cases[] = {
      {"M10 20L30 40", "M10,20 L30,40"},
      {"M10,20 30,40 50,60", "M10,20 L30,40 L50,60"},  // pairs after a moveto are linetos
      {"m10 20 30 40 l5 5", "M10,20 L40,60 L45,65"},
      {"M0 0H10V10H0Z", "M0,0 L10,0 L10,10 L0,10 Z"},
      {"M1 1h10v10h-10z", "M1,1 L11,1 L11,11 L1,11 Z"},
      {"M0 0H1 2 3", "M0,0 L1,0 L2,0 L3,0"},
      {"M1.5.5L-1-2", "M1.5,0.5 L-1,-2"},
      {"M1e1 2E-1L.5e+1,3 +4.-0", "M10,0.2 L5,3 L4,0"},
      {"M1e 1", nullptr},  // an 'e' without digits is no exponent, and no command either
      {"M0 0C10 0 20 10 20 20S30 40 40 40", "M0,0 C10,0 20,10 20,20 C20,30 30,40 40,40"},
      {"M0 0c10 0 20 10 20 20s10 20 20 20", "M0,0 C10,0 20,10 20,20 C20,30 30,40 40,40"},
      {"M0 0S10 10 20 0", "M0,0 C0,0 10,10 20,0"},  // nothing to reflect: the current point
      {"M0 0L5 5S10 10 20 0", "M0,0 L5,5 C5,5 10,10 20,0"},
      {"M0 0Q30 30 60 0T120 0", "M0,0 C20,20 40,20 60,0 C80,-20 100,-20 120,0"},
      {"M0 0q30 30 60 0t60 0", "M0,0 C20,20 40,20 60,0 C80,-20 100,-20 120,0"},
      {"M0 0T30 0", "M0,0 C0,0 10,0 30,0"},
      {"M0 0L10 0ZL5 5", "M0,0 L10,0 Z L5,5"},
      {"M2 2L10 0Zm5 5l1 1", "M2,2 L10,0 Z M7,7 L8,8"},  // relative to the closed subpath's start
      {"M0 0A0 5 0 0 1 10 0", "M0,0 L10,0"},           // a zero radius: a straight line
      {"M5 5A5 5 0 0 1 5 5", "M5,5"},                   // no distance: nothing
      {"", ""},
      {" \n\t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const auto path = parse_path_data(c.data);
    if (c.segments == nullptr) {
      EXPECT_FALSE(path.has_value());
      continue;
    }
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(describe(*path), c.segments);
  }
}

// Arcs come out as cubics whose points lie on the ellipse, on the side the flags choose.
TEST(SvgPathData, ArcsFollowTheirFlags) {
  struct Case {
    const char* data;
    double centre_x, centre_y, radius;
    std::size_t pieces;
    double middle_y;  // y of the point halfway along the arc
  };
  const Case cases[] = {
      // A half circle from (0,0) to (10,0): the sweep flag picks the side.
      {"M0 0A5 5 0 0 1 10 0", 5, 0, 5, 2, -5},
      {"M0 0A5 5 0 1 0 10 0", 5, 0, 5, 2, 5},
      // Radii too small for the distance are scaled up to the half circle.
      {"M0 0A1 1 0 0 1 10 0", 5, 0, 5, 2, -5},
      // Radius 10 over a chord of 10: the centre lies 8.66 off the chord; the large-arc flag
      // takes the long way round.
      {"M0 0a10 10 0 0 1 10 0", 5, 8.660254, 10, 1, 8.660254 - 10},
      {"M0 0a10 10 0 1 0 10 0", 5, 8.660254, 10, 4, 8.660254 + 10},
      {"M0 0a10 10 0 1 1 10 0", 5, -8.660254, 10, 4, -8.660254 - 10},
      {"M0 0a10,10,0,0,0,10,0", 5, -8.660254, 10, 1, -8.660254 + 10},
      {"M0 0a10 10 0 1110 0", 5, -8.660254, 10, 4, -8.660254 - 10},  // flags without separators
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const auto path = parse_path_data(c.data);
    ASSERT_TRUE(path.has_value()) << path.error();
    ASSERT_EQ(path->size(), 1 + c.pieces);
    EXPECT_EQ(path->back().points[2], (Point{10, 0})) << "the arc ends exactly at its end point";
    double lowest = 1e9, highest = -1e9;
    for (std::size_t i = 1; i < path->size(); ++i) {
      const auto& p = (*path)[i].points;
      const auto& before = (*path)[i - 1];
      const Point start = before.kind == PathSegment::Kind::Move ? before.points[0] : before.points[2];
      for (double t = 0; t <= 1; t += 0.125) {
        const double u = 1 - t;
        const double x = u * u * u * start.x + 3 * u * u * t * p[0].x + 3 * u * t * t * p[1].x + t * t * t * p[2].x;
        const double y = u * u * u * start.y + 3 * u * u * t * p[0].y + 3 * u * t * t * p[1].y + t * t * t * p[2].y;
        EXPECT_NEAR(std::hypot(x - c.centre_x, y - c.centre_y), c.radius, c.radius * 1e-3) << "off the circle";
        lowest = std::min(lowest, y);
        highest = std::max(highest, y);
      }
    }
    EXPECT_NEAR(c.middle_y < c.centre_y ? lowest : highest, c.middle_y, c.radius * 0.01) << "on the wrong side";
  }
}

TEST(SvgPathData, RefusesMalformedData) {
  const char* const cases[] = {
      "L10 10",           // no moveto first
      "M10",              // a coordinate missing
      "M10 10 L",         // a command without arguments
      "M0 0 L1 2 3",      // an odd coordinate out
      "M10,10,L20 20",    // a comma before a command
      "M10 10 L20 20,",   // a comma at the end
      "M10 10 X5 5",      // no such command
      "M0 0 A5 5 0 2 1 10 10",  // a flag that is neither 0 nor 1
      "M0 0 A5 5 0 0",    // an arc cut short
      "M0 0Z 5 5",        // numbers after a closepath
      "M1e999 0",         // out of range
      "M0 0 L-",          // a sign without digits
      "M0 0 L. 1",        // a point without digits
  };
  for (const char* data : cases) {
    const auto path = parse_path_data(data);
    ASSERT_FALSE(path.has_value()) << data;
    EXPECT_TRUE(path.error().starts_with("path data: ")) << path.error();
  }
}

TEST(SvgPathData, RefusesMoreSegmentsThanTheLimit) {
  EXPECT_TRUE(parse_path_data("M0 0 1 1 2 2 3 3", 4).has_value());
  const auto path = parse_path_data("M0 0 1 1 2 2 3 3 4 4", 4);
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(path.error().find("more than 4 segments"), std::string::npos) << path.error();
  // An arc counts every cubic it becomes.
  EXPECT_FALSE(parse_path_data("M0 0A5 5 0 1 1 0 1", 4).has_value());
}

}  // namespace
}  // namespace kp::builtin_svg
