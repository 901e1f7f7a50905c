/*
 * Turns path text into absolute segments in one left-to-right pass. The loop in run takes a
 * command letter, run_command repeats the argument group that follows it, and run_group resolves
 * the coordinates and passes them to the drawing helpers, which append through push. The helpers
 * share the read position, the pen and the growing path, so the pen may move only once its segment
 * has been accepted. The first error travels straight back up, and the partial path dies with the
 * parser, which serves a single parse.
 */
#include "svg/svg_path.hpp"

#include <cmath>
#include <numbers>

#include "svg/svg_values.hpp"

namespace kp::builtin_svg {

namespace {

bool starts_number(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+'; }

// Where the pen is, and what the previous command leaves for the smooth forms (S, T).
struct Pen {
  Point current;
  Point subpath_start;
  char previous = 0;    // upper-case letter of the previous command
  // Holds a usable value only while previous is C, S, Q or T. An arc also overwrites it through
  // cubic_to, but previous is then A and reflected_control ignores it.
  Point last_control;   // second control of a cubic, or the control of a quadratic
};

class Parser {
 public:
  Parser(std::string_view data, std::size_t max_segments) : data_(data), max_segments_(max_segments) {}

  std::expected<PathData, std::string> run() {
    skip_spaces(data_, pos_);
    if (pos_ < data_.size() && data_[pos_] != 'M' && data_[pos_] != 'm') {
      return fail("path data must begin with a moveto");
    }
    while (pos_ < data_.size()) {
      const char command = data_[pos_];
      const std::size_t at = pos_++;
      if (auto done = run_command(command, at); !done) return std::unexpected(done.error());
      skip_spaces(data_, pos_);
    }
    return std::move(path_);
  }

 private:
  std::unexpected<std::string> fail(const std::string& what) const {
    return std::unexpected("path data: " + what + " at offset " + std::to_string(pos_));
  }

  std::expected<void, std::string> run_command(char command, std::size_t at) {
    const bool relative = command >= 'a' && command <= 'z';
    const char kind = relative ? static_cast<char>(command - 'a' + 'A') : command;
    if (kind == 'Z') {
      if (auto pushed = push({PathSegment::Kind::Close, {}}); !pushed) return pushed;
      pen_.current = pen_.subpath_start;
      pen_.previous = 'Z';
      return {};
    }
    if (std::string_view("MLHVCSQTA").find(kind) == std::string_view::npos) {
      pos_ = at;
      return fail(std::string("unknown command '") + command + "'");
    }
    // The first group of arguments, then as many more as follow (implicit repeats).
    char current_kind = kind;
    while (true) {
      skip_spaces(data_, pos_);
      if (auto group = run_group(current_kind, relative); !group) return group;
      // After a moveto, further pairs are linetos.
      if (current_kind == 'M') current_kind = 'L';
      const std::size_t before = pos_;
      skip_separator(data_, pos_);
      // Separators are skipped before the look ahead, so a space may stand before the next command
      // letter but a comma may not: "L1 2 Z" passes and "L1 2,Z" is refused.
      if (pos_ < data_.size() && starts_number(data_[pos_])) continue;
      if (data_.substr(before, pos_ - before).find(',') != std::string_view::npos) {
        return fail("a comma must be followed by a number");
      }
      return {};
    }
  }

  std::expected<double, std::string> number() {
    auto value = scan_number(data_, pos_);
    if (!value) return fail("a number was expected");
    return value;
  }

  // Numbers separated by optional commas and spaces.
  template <std::size_t N>
  std::expected<std::array<double, N>, std::string> numbers() {
    std::array<double, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
      // No separator is taken before the first number, which is why "M,1 2" is refused. Between
      // numbers it is optional: "10-5" reads as 10 and -5, "1.5.5" as 1.5 and .5.
      if (i > 0) skip_separator(data_, pos_);
      auto value = number();
      if (!value) return std::unexpected(value.error());
      values[i] = *value;
    }
    return values;
  }

  std::expected<bool, std::string> flag() {
    skip_separator(data_, pos_);
    // Takes exactly one character, since flags may be run together with what follows: in "1 1 0
    // 0110 5" the flags are 0 and 1 and the arc ends at (10, 5). Reading numbers here would
    // swallow 0110 whole.
    if (pos_ < data_.size() && (data_[pos_] == '0' || data_[pos_] == '1')) return data_[pos_++] == '1';
    return fail("an arc flag (0 or 1) was expected");
  }

  Point absolute(bool relative, double x, double y) const {
    return relative ? Point{pen_.current.x + x, pen_.current.y + y} : Point{x, y};
  }

  Point reflected_control(std::string_view after) const {
    // The set in after lists the commands whose control may be mirrored; following any other, the
    // control is the pen itself. With the pen at (10, 0) and the last control at (10, 10) the
    // result is (10, -10).
    if (after.find(pen_.previous) == std::string_view::npos) return pen_.current;
    return {2 * pen_.current.x - pen_.last_control.x, 2 * pen_.current.y - pen_.last_control.y};
  }

  std::expected<void, std::string> push(const PathSegment& segment) {
    if (path_.size() >= max_segments_) return fail("more than " + std::to_string(max_segments_) + " segments");
    for (const Point& p : segment.points) {
      // Finite arguments can still add up to infinity in relative commands, so the computed points
      // are tested. Points a segment does not use are zero and pass.
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return fail("a coordinate is out of range");
    }
    path_.push_back(segment);
    return {};
  }

  std::expected<void, std::string> line_to(Point end) {
    if (auto pushed = push({PathSegment::Kind::Line, {end}}); !pushed) return pushed;
    pen_.current = end;
    return {};
  }

  std::expected<void, std::string> cubic_to(Point c1, Point c2, Point end) {
    if (auto pushed = push({PathSegment::Kind::Cubic, {c1, c2, end}}); !pushed) return pushed;
    pen_.last_control = c2;
    pen_.current = end;
    return {};
  }

  // A quadratic curve is the cubic whose controls lie two thirds of the way to its control.
  std::expected<void, std::string> quadratic_to(Point control, Point end) {
    const Point start = pen_.current;
    const Point c1{start.x + 2.0 / 3.0 * (control.x - start.x), start.y + 2.0 / 3.0 * (control.y - start.y)};
    // From (0, 0) with control (3, 3) to (6, 0) the cubic's controls are (2, 2) and (4, 2).
    const Point c2{end.x + 2.0 / 3.0 * (control.x - end.x), end.y + 2.0 / 3.0 * (control.y - end.y)};
    if (auto done = cubic_to(c1, c2, end); !done) return done;
    // Replaces the c2 that cubic_to stored, because T mirrors the control of the quadratic as
    // written.
    pen_.last_control = control;
    return {};
  }

  std::expected<void, std::string> run_group(char kind, bool relative) {
    switch (kind) {
      case 'M': {
        auto v = numbers<2>();
        if (!v) return std::unexpected(v.error());
        const Point p = absolute(relative, (*v)[0], (*v)[1]);
        if (auto pushed = push({PathSegment::Kind::Move, {p}}); !pushed) return pushed;
        pen_.current = pen_.subpath_start = p;
        break;
      }
      case 'L': {
        auto v = numbers<2>();
        if (!v) return std::unexpected(v.error());
        if (auto done = line_to(absolute(relative, (*v)[0], (*v)[1])); !done) return done;
        break;
      }
      case 'H': {
        auto v = number();
        if (!v) return std::unexpected(v.error());
        if (auto done = line_to({relative ? pen_.current.x + *v : *v, pen_.current.y}); !done) return done;
        break;
      }
      case 'V': {
        auto v = number();
        if (!v) return std::unexpected(v.error());
        if (auto done = line_to({pen_.current.x, relative ? pen_.current.y + *v : *v}); !done) return done;
        break;
      }
      case 'C': {
        auto v = numbers<6>();
        if (!v) return std::unexpected(v.error());
        const auto& n = *v;
        if (auto done = cubic_to(absolute(relative, n[0], n[1]), absolute(relative, n[2], n[3]), absolute(relative, n[4], n[5])); !done) {
          return done;
        }
        break;
      }
      case 'S': {
        auto v = numbers<4>();
        if (!v) return std::unexpected(v.error());
        const auto& n = *v;
        if (auto done = cubic_to(reflected_control("CS"), absolute(relative, n[0], n[1]), absolute(relative, n[2], n[3])); !done) {
          return done;
        }
        break;
      }
      case 'Q': {
        auto v = numbers<4>();
        if (!v) return std::unexpected(v.error());
        const auto& n = *v;
        if (auto done = quadratic_to(absolute(relative, n[0], n[1]), absolute(relative, n[2], n[3])); !done) return done;
        break;
      }
      case 'T': {
        auto v = numbers<2>();
        if (!v) return std::unexpected(v.error());
        if (auto done = quadratic_to(reflected_control("QT"), absolute(relative, (*v)[0], (*v)[1])); !done) return done;
        break;
      }
      case 'A': {
        auto radii = numbers<3>();
        if (!radii) return std::unexpected(radii.error());
        auto large = flag();
        if (!large) return std::unexpected(large.error());
        auto sweep = flag();
        if (!sweep) return std::unexpected(sweep.error());
        // The numbers helper takes no separator before its first value, so the one after the sweep
        // flag is skipped here.
        skip_separator(data_, pos_);
        auto end = numbers<2>();
        if (!end) return std::unexpected(end.error());
        const auto& r = *radii;
        if (auto done = arc_to(r[0], r[1], r[2], *large, *sweep, absolute(relative, (*end)[0], (*end)[1])); !done) {
          return done;
        }
        break;
      }
      default: break;
    }
    // Set last, because reflected_control needs the command before this group. Implicit repeats
    // pass here too, so a second S group mirrors the first one's control.
    pen_.previous = kind;
    return {};
  }

  // The endpoint arc, turned into its centre form and cut into cubics of at most a quarter
  // turn each (the conversion SVG's implementation notes give, radii scaled up when too small).
  std::expected<void, std::string> arc_to(double rx, double ry, double rotation_degrees, bool large, bool sweep, Point end) {
    const Point start = pen_.current;
    if (start == end) return {};
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    if (rx == 0 || ry == 0) return line_to(end);

    const double phi = rotation_degrees * std::numbers::pi / 180.0;
    const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
    // Half the chord, turned into the ellipse's own axes below. With the chord's middle as origin
    // the start is (x1, y1) and the end (-x1, -y1).
    const double dx = (start.x - end.x) / 2, dy = (start.y - end.y) / 2;
    const double x1 = cos_phi * dx + sin_phi * dy;
    const double y1 = -sin_phi * dx + cos_phi * dy;
    const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    // Above 1 the ellipse cannot reach both ends. Radii of 1 across a chord of 4 give lambda 4, so
    // both become 2 and the centre falls on the chord's middle.
    if (lambda > 1) {
      rx *= std::sqrt(lambda);
      ry *= std::sqrt(lambda);
    }
    const double numerator = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double denominator = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // After that scaling the numerator should be zero but may round to just below it, which the
    // max keeps away from the square root.
    double coefficient = denominator > 0 ? std::sqrt(std::max(0.0, numerator / denominator)) : 0.0;
    if (large == sweep) coefficient = -coefficient;
    const double cx1 = coefficient * rx * y1 / ry;
    const double cy1 = -coefficient * ry * x1 / rx;
    const double cx = cos_phi * cx1 - sin_phi * cy1 + (start.x + end.x) / 2;
    const double cy = sin_phi * cx1 + cos_phi * cy1 + (start.y + end.y) / 2;

    const double theta = std::atan2((y1 - cy1) / ry, (x1 - cx1) / rx);
    double delta = std::atan2((-y1 - cy1) / ry, (-x1 - cx1) / rx) - theta;
    // The difference of two angles may run the wrong way round, so a full turn is added or taken
    // off to make its sign agree with sweep.
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    // Coordinates or radii beyond double's range leave no centre to turn around: the arc is drawn
    // as the straight line a zero radius gives, never cut into a count of pieces that is no number.
    if (!std::isfinite(delta) || !std::isfinite(theta) || !std::isfinite(cx) || !std::isfinite(cy)) return line_to(end);

    // The small slack keeps a quarter turn that rounds slightly high in one piece. A half turn
    // divides to about 1.999 and gives two.
    const auto pieces = static_cast<int>(std::ceil(std::fabs(delta) / (std::numbers::pi / 2 + 1e-3)));
    const double step = delta / pieces;
    // Handle length on the unit circle, about 0.552 for a quarter turn. It takes step's sign, so
    // the handles point along the direction of travel.
    const double handle = 4.0 / 3.0 * std::tan(step / 4);
    const auto on_ellipse = [&](double ux, double uy) {
      return Point{cx + rx * cos_phi * ux - ry * sin_phi * uy, cy + rx * sin_phi * ux + ry * cos_phi * uy};
    };
    for (int i = 0; i < pieces; ++i) {
      const double a1 = theta + i * step, a2 = a1 + step;
      const double c1 = std::cos(a1), s1 = std::sin(a1), c2 = std::cos(a2), s2 = std::sin(a2);
      // The last piece ends on the given point itself, not on a rounded copy, so later relative
      // commands start exactly there.
      const Point piece_end = i + 1 == pieces ? end : on_ellipse(c2, s2);
      if (auto done = cubic_to(on_ellipse(c1 - handle * s1, s1 + handle * c1), on_ellipse(c2 + handle * s2, s2 - handle * c2), piece_end);
          !done) {
        return done;
      }
    }
    return {};
  }

  std::string_view data_;
  std::size_t max_segments_;
  std::size_t pos_ = 0;
  Pen pen_;
  PathData path_;
};

}  // namespace

std::expected<PathData, std::string> parse_path_data(std::string_view data, std::size_t max_segments) {
  return Parser(data, max_segments).run();
}

}  // namespace kp::builtin_svg
