/*
 * Turns the bytes of an SVG file into a Document of shapes, pictures and patterns, and works out
 * sizes for drawing it. The XML reader calls Reader at the start and end of elements; Reader keeps
 * a stack of open elements with the properties their children inherit, and appends items to the
 * document or to the pattern being read. Fills that name a pattern are noted and settled after the
 * last element, since a pattern may follow its use. Unsupported SVG elements and attributes end
 * the read with an error. intrinsic_size and pattern_tile work on the finished result.
 */
#include "svg/svg_document.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "svg/svg_xml.hpp"

namespace kp::builtin_svg {

namespace {

constexpr std::string_view svg_namespace = "http://www.w3.org/2000/svg";
constexpr std::string_view xlink_namespace = "http://www.w3.org/1999/xlink";
constexpr double max_document_side = 1e6;  // pixels; keeps every scale the shell works out finite

using Name = xml::Name;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Changes ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Quotes a value for an error message; a value longer than the limit is cut and ends in three dots
// inside the quotes.
std::string shown(std::string_view text) {
  constexpr std::size_t most = 40;  // values can be megabytes long
  return "\"" + std::string(text.substr(0, most)) + (text.size() > most ? "...\"" : "\"");
}

// Keeps a parsed value, or passes its error on with `context` in front.
template <class T, class Target>
std::expected<void, std::string> store(std::expected<T, std::string> parsed, Target& target, std::string_view context = {}) {
  // On an error the target keeps what it held, so an optional target stays empty.
  if (!parsed) return std::unexpected(context.empty() ? parsed.error() : std::string(context) + ": " + parsed.error());
  target = std::move(*parsed);
  return {};
}

// What an element's fill names before references are resolved.
struct PatternReference {
  std::string id;
};
using DeclaredPaint = std::variant<NoPaint, Rgb, PatternReference>;

// The properties children inherit.
struct Inherited {
  DeclaredPaint fill = Rgb{};  // black
  FillRule fill_rule = FillRule::NonZero;
  double fill_opacity = 1;
};

// Where an element stands decides what it may hold: defs and pattern elements go in Root or Defs,
// paths and images in Root or Pattern. Leaf marks an open path or image, inside which none of
// these is accepted.
enum class Context : std::uint8_t { Root, Defs, Pattern, Leaf };

// One entry for each open element that is not ignored. `inherited` is a full copy with the
// element's own attributes already applied, so closing the element only has to drop the entry.
struct Frame {
  Context context;
  Inherited inherited;
};

// A shape whose fill names a pattern, resolved once the whole document is read.
struct Unresolved {
  std::optional<std::size_t> pattern;  // the shape lies in this pattern's content; else at the top
  std::size_t item;
  std::string id;
};

// Reads "none", a url() reference or a color. From "url('#a')" it takes the text between the
// parentheses, strips the quotes and then the hash, and keeps "a" as the id. Whether a pattern of
// that id exists is left to resolve_references, because it may not have been read yet.
std::expected<DeclaredPaint, std::string> parse_paint(std::string_view text) {
  const std::string_view value = trimmed(text);
  if (value == "none") return NoPaint{};
  if (value.starts_with("url(")) {
    const auto close = value.find(')');
    if (close == std::string_view::npos) return std::unexpected("fill: no closing parenthesis in " + shown(text));
    if (!trimmed(value.substr(close + 1)).empty()) {
      return std::unexpected("fill: fallback paints are not supported: " + shown(text));
    }
    std::string_view target = trimmed(value.substr(4, close - 4));
    if (target.size() >= 2 && (target.front() == '\'' || target.front() == '"') && target.back() == target.front()) {
      target = target.substr(1, target.size() - 2);
    }
    if (!target.starts_with('#') || target.size() == 1) {
      return std::unexpected("fill: only references within the document are supported: " + shown(text));
    }
    return PatternReference{std::string(target.substr(1))};
  }
  auto color = parse_color(value);
  if (!color) return std::unexpected("fill: " + color.error());
  return *color;
}

// A data address's bytes: only base64-encoded PNG images.
std::expected<std::vector<unsigned char>, std::string> decode_png_address(std::string_view href) {
  const std::string_view address = trimmed(href);
  constexpr std::string_view scheme = "data:";
  // The scheme matches in any letter case. The size test has to come first, as std::equal would
  // otherwise read past the end of a shorter address.
  if (address.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), address.begin(), [](char a, char b) { return a == lower(b); })) {
    return std::unexpected("image: only embedded images (data: addresses) are supported, not " + shown(address));
  }
  const auto comma = address.find(',');
  if (comma == std::string_view::npos) return std::unexpected("image: a data address without data");
  const std::string_view header = address.substr(scheme.size(), comma - scheme.size());
  // The media type ends at the first semicolon, so "Image/PNG;base64" gives "image/png". Other
  // parameters may stand in between as long as ";base64" comes last.
  std::string media(header.substr(0, header.find(';')));
  std::transform(media.begin(), media.end(), media.begin(), lower);
  if (media != "image/png") return std::unexpected("image: only PNG images are supported, not " + shown(media));
  if (!header.ends_with(";base64")) return std::unexpected("image: only base64 data addresses are supported");

  const std::string_view data = address.substr(comma + 1);
  std::vector<unsigned char> bytes;
  // Three bytes for every four characters, and three more for a partial group: an upper bound, so
  // the vector does not have to grow in the loop.
  bytes.reserve(data.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int filled = 0;
  std::size_t padding = 0;
  // Each character adds six bits to `group`, and four characters make 24 bits, or three bytes.
  // "TWFu" has the values 19, 22, 5 and 46, together 0x4D616E, which are the bytes of "Man".
  for (const char c : data) {
    if (is_space(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    // Refusing characters after padding means that "=" can be followed only by white space or more
    // padding.
    if (value < 0 || padding > 0) return std::unexpected("image: the data address is not valid base64");
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      bytes.push_back(static_cast<unsigned char>(group >> 16));
      bytes.push_back(static_cast<unsigned char>(group >> 8));
      bytes.push_back(static_cast<unsigned char>(group));
      group = 0;
      filled = 0;
    }
  }
  // A last group of two or three characters carries one or two bytes; padding may be left out.
  if (filled == 1 || padding > 2 || (padding > 0 && static_cast<std::size_t>(filled) + padding != 4)) {
    // One leftover character holds six bits, too few for a byte. Padding, where written, must
    // complete the group: "TQ" and "TQ==" pass, "TQ=" does not.
    return std::unexpected("image: the data address is not valid base64");
  }
  // Two characters hold 12 bits, of which the low four are dropped; three hold 18, of which the
  // low two are dropped. "TWE=" leaves 79236 in `group`: shifted by 10 it gives 77, and shifted by
  // 2 it gives 97 in the low eight bits, the bytes of "Ma".
  if (filled >= 2) bytes.push_back(static_cast<unsigned char>(group >> (filled == 2 ? 4 : 10)));
  if (filled == 3) bytes.push_back(static_cast<unsigned char>(group >> 2));
  return bytes;
}

// The caller must make sure that four bytes follow from `at`; nothing is checked here. Each byte
// is widened to an unsigned 32-bit value before its shift, since as an int a first byte of 0x80 or
// more would reach the sign bit.
std::uint32_t big_endian(std::span<const unsigned char> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
}

// Good for one document: the counters, the id tables and the stack are not reset, and read moves
// the document out at the end. The limits are held by reference and must outlive the reader.
class Reader final : public xml::Handler {
 public:
  Reader(PngDecoder decode_png, const Limits& limits) : decode_png_(decode_png), limits_(limits) {}

  std::expected<Document, std::string> read(std::span<const unsigned char> bytes) {
    if (bytes.size() > limits_.document_bytes) {
      return std::unexpected("the document is larger than " + std::to_string(limits_.document_bytes) + " bytes");
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The callbacks fill document_ during this call. References are resolved only after it has
    // succeeded, when pattern_ids_ is complete.
    if (auto read = xml::read(text, *this); !read) return std::unexpected(read.error());
    if (auto resolved = resolve_references(); !resolved) return std::unexpected(resolved.error());
    return std::move(document_);
  }

  std::expected<void, std::string> start_element(Name name, std::span<const xml::Attribute> attributes) override {
    return start(name, attributes);
  }
  void end_element() override { end(); }

 private:
  // Checks the limits, then whether the element lies in or opens an ignored part, and then which
  // kind of element it is and whether it may stand there. On success it has either raised
  // ignored_depth_ by one or pushed one frame, and the matching call of end undoes just that.
  std::expected<void, std::string> start(Name name, std::span<const xml::Attribute> attributes) {
    // Ignored elements count towards this limit and the next one too, so metadata cannot get round
    // either of them.
    if (++elements_ > limits_.elements) return std::unexpected("more than " + std::to_string(limits_.elements) + " elements");
    if (stack_.size() + ignored_depth_ >= limits_.depth) return std::unexpected("elements nested too deeply");
    // Inside an ignored part nothing more is looked at: attributes there are not checked and ids
    // there are not recorded.
    if (ignored_depth_ > 0) {
      ++ignored_depth_;
      return {};
    }
    // This has to come before the rule for other vocabularies, which would otherwise ignore a
    // foreign root with all its content and yield an empty document without an error.
    if (stack_.empty() && (name.space != svg_namespace || name.local != "svg")) {
      return std::unexpected("the root element is not an SVG <svg> element");
    }
    if (name.space != svg_namespace) {
      if (name.space.empty()) return std::unexpected("the element <" + std::string(name.local) + "> is not in the SVG namespace");
      ++ignored_depth_;  // another vocabulary's element (an editor's metadata): not drawn
      return {};
    }
    if (name.local == "title" || name.local == "desc" || name.local == "metadata") {
      ++ignored_depth_;
      return {};
    }
    // The root has no parent. Leaf is not looked at in that case, because only an svg element gets
    // this far on an empty stack.
    const Context parent = stack_.empty() ? Context::Leaf : stack_.back().context;
    const Inherited inherited = stack_.empty() ? Inherited{} : stack_.back().inherited;
    const auto placed = [&](std::initializer_list<Context> allowed) -> std::expected<void, std::string> {
      if (std::find(allowed.begin(), allowed.end(), parent) != allowed.end()) return {};
      return std::unexpected("the element <" + std::string(name.local) + "> is not supported at that place");
    };
    const Attributes list = attribute_list(attributes);
    if (name.local == "svg") {
      if (!stack_.empty()) return std::unexpected("nested <svg> elements are not supported");
      return start_root(list, inherited);
    }
    if (name.local == "defs") {
      if (auto ok = placed({Context::Root, Context::Defs}); !ok) return ok;
      return start_group(Context::Defs, list, inherited);
    }
    if (name.local == "pattern") {
      if (auto ok = placed({Context::Root, Context::Defs}); !ok) return ok;
      return start_pattern(list, inherited);
    }
    if (name.local == "path") {
      if (auto ok = placed({Context::Root, Context::Pattern}); !ok) return ok;
      return start_path(list, inherited);
    }
    if (name.local == "image") {
      if (auto ok = placed({Context::Root, Context::Pattern}); !ok) return ok;
      return start_image(list, inherited);
    }
    return std::unexpected("the element <" + std::string(name.local) + "> is not supported");
  }

  void end() {
    // Ignored elements lie deeper than the innermost frame, so they are closed first.
    if (ignored_depth_ > 0) {
      --ignored_depth_;
      return;
    }
    if (!stack_.empty()) {
      // Later paths and images go to the document's own list again. Patterns cannot nest, so there
      // is no outer pattern to return to.
      if (stack_.back().context == Context::Pattern) current_pattern_.reset();
      stack_.pop_back();
    }
  }

  // Attributes by local name; `href` from either no namespace or XLink. Other vocabularies'
  // attributes (xml:space, an editor's own) do not change the drawing and are left out.
  struct Attribute {
    std::string_view name, value;
  };
  using Attributes = std::vector<Attribute>;

  // The entries are views of the attributes' names and values, not copies, so the list is usable
  // only while the attributes passed in are alive.
  static Attributes attribute_list(std::span<const xml::Attribute> attributes) {
    Attributes list;
    for (const xml::Attribute& attribute : attributes) {
      const Name& name = attribute.name;
      if (name.space.empty() || (name.space == xlink_namespace && name.local == "href")) {
        list.push_back({name.local, attribute.value});
      }
    }
    return list;
  }

  // Properties children inherit, and attributes that never change the drawing. Says whether
  // it knew the attribute.
  std::expected<bool, std::string> inheritable(const Attribute& attribute, Inherited& inherited) {
    const std::string_view name = attribute.name, value = trimmed(attribute.value);
    // `inherited` starts out as the parent's values, so "inherit" has nothing to change. For a
    // stroke it can only mean "none", the one other value accepted.
    if (value == "inherit" && (name == "fill" || name == "fill-rule" || name == "fill-opacity" || name == "stroke")) return true;
    if (name == "fill") {
      auto paint = parse_paint(value);
      if (!paint) return std::unexpected(paint.error());
      inherited.fill = *paint;
      return true;
    }
    if (name == "fill-rule") {
      if (value != "nonzero" && value != "evenodd") return std::unexpected("fill-rule: unknown rule " + shown(value));
      inherited.fill_rule = value == "evenodd" ? FillRule::EvenOdd : FillRule::NonZero;
      return true;
    }
    if (name == "fill-opacity") {
      auto opacity = parse_opacity(value);
      if (!opacity) return std::unexpected("fill-opacity: " + opacity.error());
      inherited.fill_opacity = *opacity;
      return true;
    }
    if (name == "stroke") {
      if (value != "none") return std::unexpected("strokes are not supported (stroke=" + shown(value) + ")");
      return true;
    }
    if (name == "style") return std::unexpected("style attributes (CSS) are not supported");
    if (name == "id") {
      // All element kinds share one table, so a path cannot take a pattern's id either, and an
      // entry in pattern_ids_ is not overwritten by a later pattern.
      if (!ids_.emplace(std::string(value), ids_.size()).second) return std::unexpected("the id " + shown(value) + " is used twice");
      return true;
    }
    // Without a stroke the stroke's settings draw nothing; without a style sheet classes do nothing.
    static constexpr std::array inert{"stroke-width", "stroke-linecap", "stroke-linejoin", "stroke-miterlimit",
                                      "stroke-dasharray", "stroke-dashoffset", "stroke-opacity", "class"};
    // False is not yet an error: the attribute then goes to the element's own reader.
    return std::find(inert.begin(), inert.end(), name) != inert.end();
  }

  std::unexpected<std::string> unsupported(std::string_view element, const Attribute& attribute) const {
    return std::unexpected("the attribute " + std::string(attribute.name) + " on <" + std::string(element) + "> is not supported");
  }

  static std::expected<double, std::string> user_length(std::string_view element, std::string_view name,
                                                        std::string_view value) {
    auto length = parse_length(value);
    if (!length) return std::unexpected(std::string(element) + " " + std::string(name) + ": " + length.error());
    // A percentage would need a reference size, which is not at hand here.
    if (length->percent) {
      return std::unexpected(std::string(element) + " " + std::string(name) + ": percentages are not supported here");
    }
    return length->value;
  }

  // Reads an element's attributes: the inherited properties first, then `own` for the rest.
  // `own` answers nullopt for an attribute it does not know, which the element then refuses.
  template <class Own>
  std::expected<void, std::string> read_attributes(std::string_view element, const Attributes& attributes,
                                                   Inherited& inherited, Own own) {
    for (const Attribute& attribute : attributes) {
      auto known = inheritable(attribute, inherited);
      if (!known) return std::unexpected(known.error());
      if (*known) continue;
      // The outer optional says whether the name is known, the inner expected whether its value
      // could be read. The value is passed untrimmed, unlike in inheritable.
      const std::optional<std::expected<void, std::string>> read = own(attribute.name, attribute.value);
      if (!read) return unsupported(element, attribute);
      if (!*read) return std::unexpected(read->error());
    }
    return {};
  }

  // Where a path or an image is drawn and how opaque it is.
  static std::optional<std::expected<void, std::string>> placement(std::string_view name, std::string_view value,
                                                                   Matrix& transform, double& opacity) {
    if (name == "transform") return store(parse_transform(value), transform);
    if (name == "opacity") return store(parse_opacity(value), opacity, "opacity");
    // Paths and images ask here last, so this answer makes read_attributes refuse the attribute.
    return std::nullopt;
  }

  std::expected<void, std::string> start_root(const Attributes& attributes, Inherited inherited) {
    auto read = read_attributes("svg", attributes, inherited, [&](std::string_view name, std::string_view value)
                                    -> std::optional<std::expected<void, std::string>> {
      if (name == "width" || name == "height") {
        auto length = parse_length(value);
        if (!length) return std::unexpected("svg " + std::string(name) + ": " + length.error());
        // Zero and negative values are refused for percentages as well, although a percentage is
        // not stored.
        if (length->value <= 0) return std::unexpected("svg " + std::string(name) + " must be positive");
        if (!length->percent && length->value > max_document_side) {
          return std::unexpected("svg " + std::string(name) + " is larger than the renderer draws");
        }
        // A percentage leaves the side unset, as if the attribute were missing, and intrinsic_size
        // then falls back on the view box or its default.
        if (!length->percent) (name == "width" ? document_.width : document_.height) = length->value;
        return std::expected<void, std::string>{};
      }
      if (name == "viewBox") return store(parse_view_box(value), document_.view_box);
      if (name == "preserveAspectRatio") return store(parse_aspect_ratio(value), document_.aspect);
      if (name == "opacity") return store(parse_opacity(value), document_.opacity, "opacity");
      // x and y do nothing on the outermost <svg>.
      if (name == "version" || name == "baseProfile" || name == "x" || name == "y") return std::expected<void, std::string>{};
      return std::nullopt;
    });
    if (!read) return read;
    stack_.push_back({Context::Root, inherited});
    return {};
  }

  std::expected<void, std::string> start_group(Context context, const Attributes& attributes, Inherited inherited) {
    auto read = read_attributes("defs", attributes, inherited, [](std::string_view, std::string_view) {
      // There are no attributes of its own to read, so whatever inheritable does not know is
      // refused.
      return std::optional<std::expected<void, std::string>>{};
    });
    if (!read) return read;
    stack_.push_back({context, inherited});
    return {};
  }

  // Adds the pattern to the document before its content arrives; the paths and images that follow
  // find it through current_pattern_ until end clears that.
  std::expected<void, std::string> start_pattern(const Attributes& attributes, Inherited inherited) {
    Pattern pattern;
    std::optional<std::string> id;
    const auto units = [](std::string_view value) -> std::expected<Units, std::string> {
      value = trimmed(value);
      if (value == "userSpaceOnUse") return Units::UserSpaceOnUse;
      if (value == "objectBoundingBox") return Units::ObjectBoundingBox;
      return std::unexpected("pattern: unknown units " + shown(value));
    };
    // Kept as lengths until all attributes are read, because what a percentage means depends on
    // patternUnits, which may come after them.
    std::array<std::optional<Length>, 4> tile;  // x, y, width, height
    auto read = read_attributes("pattern", attributes, inherited, [&](std::string_view name, std::string_view value)
                                    -> std::optional<std::expected<void, std::string>> {
      constexpr std::array<std::string_view, 4> tile_names{"x", "y", "width", "height"};
      if (const auto at = std::find(tile_names.begin(), tile_names.end(), name); at != tile_names.end()) {
        return store(parse_length(value), tile[static_cast<std::size_t>(at - tile_names.begin())], "pattern");
      }
      if (name == "patternUnits") return store(units(value), pattern.tile_units);
      if (name == "patternContentUnits") return store(units(value), pattern.content_units);
      if (name == "patternTransform") return store(parse_transform(value), pattern.transform);
      if (name == "viewBox") return store(parse_view_box(value), pattern.view_box);
      if (name == "preserveAspectRatio") return store(parse_aspect_ratio(value), pattern.aspect);
      if (name == "href") return std::unexpected("patterns that refer to other patterns are not supported");
      return std::nullopt;
    });
    if (!read) return read;
    for (const Attribute& attribute : attributes) {
      // inheritable has already taken the id, so the callback above did not see it and the list is
      // searched again.
      if (attribute.name == "id") id = std::string(trimmed(attribute.value));
    }
    if (!id) return std::unexpected("a <pattern> without an id");
    // Bounding-box units take fractions ("0.5" or "50%"); user units take no percentages.
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < tile.size(); ++i) {
      // A missing side stays 0. That is no error here, but pattern_tile gives no tile for a width
      // or height of 0.
      if (!tile[i]) continue;
      if (tile[i]->percent && pattern.tile_units == Units::UserSpaceOnUse) {
        return std::unexpected("pattern: percentages in user space units are not supported");
      }
      values[i] = tile[i]->value;
    }
    if (values[2] < 0 || values[3] < 0) return std::unexpected("pattern: a negative width or height");
    pattern.tile = {values[0], values[1], values[2], values[3]};
    // The size before push_back is the index the pattern is about to get. Indices are kept instead
    // of pointers because the vector may move its elements when it grows.
    pattern_ids_[*id] = document_.patterns.size();
    current_pattern_ = document_.patterns.size();
    document_.patterns.push_back(std::move(pattern));
    stack_.push_back({Context::Pattern, inherited});
    return {};
  }

  std::expected<void, std::string> start_path(const Attributes& attributes, Inherited inherited) {
    Shape shape;
    auto read = read_attributes("path", attributes, inherited, [&](std::string_view name, std::string_view value)
                                    -> std::optional<std::expected<void, std::string>> {
      if (name == "d") {
        // The parser gets what is left of a budget shared by all paths: with a limit of 1000 and
        // 400 segments used, 600. The subtraction is unsigned, so segments_ must not pass the
        // limit.
        auto path = parse_path_data(value, limits_.path_segments - segments_);
        if (path) segments_ += path->size();
        return store(std::move(path), shape.path);
      }
      return placement(name, value, shape.transform, shape.opacity);
    });
    if (!read) return read;
    // Copied only now, since these attributes may stand anywhere in the tag; `inherited` holds the
    // parent's values overlaid with the path's own.
    shape.fill_rule = inherited.fill_rule;
    shape.fill_opacity = inherited.fill_opacity;
    std::vector<Item>& items = current_pattern_ ? document_.patterns[*current_pattern_].content : document_.items;
    if (const auto* reference = std::get_if<PatternReference>(&inherited.fill)) {
      // With this refusal a pattern cannot end up painting itself, whether directly or through
      // another one.
      if (current_pattern_) return std::unexpected("a pattern's content filled with a pattern is not supported");
      // items.size() is the index the shape gets from emplace_back below, so nothing may be added
      // to the list in between.
      unresolved_.push_back({current_pattern_, items.size(), reference->id});
    } else if (const auto* color = std::get_if<Rgb>(&inherited.fill)) {
      // With "none" neither branch runs and the fill keeps the default that Shape gives it.
      shape.fill = *color;
    }
    items.emplace_back(std::move(shape));
    stack_.push_back({Context::Leaf, inherited});
    return {};
  }

  std::expected<void, std::string> start_image(const Attributes& attributes, Inherited inherited) {
    Picture picture;
    // Optional, so that a missing side can be told from a side of 0: the first is an error, the
    // second is accepted.
    std::optional<double> width, height;
    std::string_view href;
    auto read = read_attributes("image", attributes, inherited, [&](std::string_view name, std::string_view value)
                                    -> std::optional<std::expected<void, std::string>> {
      if (name == "x") return store(user_length("image", name, value), picture.place.x);
      if (name == "y") return store(user_length("image", name, value), picture.place.y);
      if (name == "width") return store(user_length("image", name, value), width);
      if (name == "height") return store(user_length("image", name, value), height);
      if (name == "preserveAspectRatio") return store(parse_aspect_ratio(value), picture.aspect);
      if (name == "href") {
        // Only a view is kept; it is used up by decode_picture before this call returns.
        href = value;
        return std::expected<void, std::string>{};
      }
      return placement(name, value, picture.transform, picture.opacity);
    });
    if (!read) return read;
    if (!width || !height) return std::unexpected("an <image> needs a width and a height");
    if (*width < 0 || *height < 0) return std::unexpected("an <image> with a negative width or height");
    picture.place.width = *width;
    picture.place.height = *height;
    if (href.empty()) return std::unexpected("an <image> without an href");
    // Decoding comes after the other checks, so an image with a faulty attribute costs no decoding
    // and does not count towards the image limits.
    auto pixels = decode_picture(href);
    if (!pixels) return std::unexpected(pixels.error());
    picture.pixels = std::move(*pixels);
    (current_pattern_ ? document_.patterns[*current_pattern_].content : document_.items).emplace_back(std::move(picture));
    stack_.push_back({Context::Leaf, inherited});
    return {};
  }

  // Goes from cheap checks to costly ones: the number of images, the base64 text, the PNG header,
  // the size limits, and only then the decoder. The result is a shared bitmap that can no longer
  // be changed.
  std::expected<Pixels, std::string> decode_picture(std::string_view href) {
    if (++images_ > limits_.images) return std::unexpected("more than " + std::to_string(limits_.images) + " images");
    auto png = decode_png_address(href);
    if (!png) return std::unexpected(png.error());
    // The size, read from the header before anything is allocated for the pixels.
    constexpr std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The first 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, the
    // chunk type at 12, the width at 16 and the height at 20. The size test therefore covers both
    // big_endian calls below.
    if (png->size() < 24 || !std::equal(signature.begin(), signature.end(), png->begin()) ||
        std::string_view(reinterpret_cast<const char*>(png->data()) + 12, 4) != "IHDR") {
      return std::unexpected("image: the embedded data is not a PNG image");
    }
    const std::uint32_t width = big_endian(*png, 16), height = big_endian(*png, 20);
    const auto side = static_cast<std::uint32_t>(limits_.image_side);
    if (width == 0 || height == 0 || width > side || height > side) {
      return std::unexpected("image: a " + std::to_string(width) + " by " + std::to_string(height) + " PNG image is too large");
    }
    // One factor is widened before multiplying, as 65536 by 65536 would come out as 0 in 32 bits.
    // The total runs over the whole document, so many images within the side limit can still be
    // refused together.
    pixels_ += std::size_t{width} * height;
    if (pixels_ > limits_.image_pixels) return std::unexpected("image: the images hold too many pixels together");

    auto decoded = decode_png_(*png);
    if (!decoded) return std::unexpected("image: the embedded PNG image cannot be decoded: " + decoded.error());
    // The limits were applied to the header's size, so a bitmap of another size would not have
    // been counted correctly.
    if (decoded->width != static_cast<int>(width) || decoded->height != static_cast<int>(height)) {
      return std::unexpected("image: the embedded PNG image decoded to another size than its header gives");
    }
    return std::make_shared<const Bitmap>(std::move(*decoded));
  }

  // Turns each noted id into the index of its pattern. An id that belongs to something other than
  // a pattern is reported like an unknown one, because only pattern_ids_ is searched.
  std::expected<void, std::string> resolve_references() {
    for (const Unresolved& reference : unresolved_) {
      const auto found = pattern_ids_.find(reference.id);
      if (found == pattern_ids_.end()) {
        return std::unexpected("fill refers to #" + reference.id + ", which is not a pattern of this document");
      }
      std::vector<Item>& items = reference.pattern ? document_.patterns[*reference.pattern].content : document_.items;
      // The index still fits because items are only ever appended. start_path notes shapes alone;
      // for another kind of item std::get would throw.
      std::get<Shape>(items[reference.item]).fill = PatternPaint{found->second};
    }
    return {};
  }

  PngDecoder decode_png_;
  const Limits& limits_;
  Document document_;
  std::vector<Frame> stack_;
  std::size_t ignored_depth_ = 0;  // inside an element that is not drawn (title, metadata)
  // Set from a pattern's start to its end; while it is empty, new items go to the document's own
  // list.
  std::optional<std::size_t> current_pattern_;
  std::map<std::string, std::size_t, std::less<>> ids_;
  std::map<std::string, std::size_t, std::less<>> pattern_ids_;
  std::vector<Unresolved> unresolved_;
  // Totals for the whole document, raised as elements are read and not lowered when they end.
  std::size_t elements_ = 0, segments_ = 0, images_ = 0, pixels_ = 0;
};

}  // namespace

// A new Reader for each call starts the totals at zero, and `limits` outlives it since it is gone
// when the call returns.
std::expected<Document, std::string> parse_document(std::span<const unsigned char> bytes, PngDecoder decode_png,
                                                    const Limits& limits) {
  return Reader(decode_png, limits).read(bytes);
}

// Width and height count only as a pair: with a width of 200, no height and a view box 50 by 20,
// the result is 50 by 20. The view box's own origin is dropped, so the result starts at 0, 0.
Box intrinsic_size(const Document& document) {
  if (document.width && document.height) return {0, 0, *document.width, *document.height};
  if (document.view_box) return {0, 0, document.view_box->width, document.view_box->height};
  return {0, 0, 100, 100};
}

// Works out the pixel size of one repeat of a pattern and the transforms for its content and its
// place. The result is empty where there is nothing to paint: a flat box that the units depend on,
// an empty tile, a transform without an inverse, or a tile of less than one pixel.
std::optional<PatternTile> pattern_tile(const Pattern& pattern, const Box& box, const Matrix& user_to_device) {
  // A pattern tile larger than this is rendered at a lower resolution rather than allocated.
  constexpr double max_tile_side = 8192;
  constexpr double max_tile_pixels = 16.0 * 1024 * 1024;

  // The box matters only if something is measured against it. A view box takes the place of the
  // content units, so with one they no longer count.
  const bool needs_box = pattern.tile_units == Units::ObjectBoundingBox ||
                         (pattern.content_units == Units::ObjectBoundingBox && !pattern.view_box);
  if (needs_box && (box.width <= 0 || box.height <= 0)) return std::nullopt;

  const Box& t = pattern.tile;
  // Bounding-box units are fractions of the box: x 0.25, y 0, width 0.5 and height 1 in a box at
  // 10, 20 of 200 by 100 give a tile at 60, 20 of 100 by 100.
  const Box tile = pattern.tile_units == Units::ObjectBoundingBox
                       ? Box{box.x + t.x * box.width, box.y + t.y * box.height, t.width * box.width, t.height * box.height}
                       : t;  // in user units
  // Written as a negated test so that a NaN is turned away as well.
  if (!(tile.width > 0 && tile.height > 0)) return std::nullopt;
  PatternTile placed;
  if (pattern.view_box) {
    // Fits the view box into a tile that starts at 0, 0; the tile's own position comes in through
    // tile_to_user below.
    placed.content = view_box_transform(*pattern.view_box, pattern.aspect, {0, 0, tile.width, tile.height});
  } else if (pattern.content_units == Units::ObjectBoundingBox) {
    placed.content = scaling(box.width, box.height);
  }
  placed.tile_to_user = multiply(pattern.transform, translation(tile.x, tile.y));
  if (!invertible(placed.tile_to_user)) return std::nullopt;

  // The same as the sides' lengths unless the transform turns and scales unevenly at once.
  const Matrix device = multiply(user_to_device, pattern.transform);
  const double width = tile.width * std::hypot(device.a, device.c);
  const double height = tile.height * std::hypot(device.b, device.d);
  // One factor for both sides keeps the proportions, and 1.0 in the list prevents enlarging. A
  // tile of 16384 by 1024 is halved by the side limit to 8192 by 512; one of 8192 by 8192 meets
  // that limit but is halved by the pixel limit to 4096 by 4096.
  const double shrink =
      std::min({1.0, max_tile_side / width, max_tile_side / height, std::sqrt(max_tile_pixels / (width * height))});
  placed.pixels_wide = static_cast<int>(width * shrink);
  placed.pixels_high = static_cast<int>(height * shrink);
  // The casts cut fractions off, so a side of 0.9 pixels becomes 0 and the tile is given up.
  if (placed.pixels_wide < 1 || placed.pixels_high < 1) return std::nullopt;
  // Taken from the whole pixel counts, not from the exact sizes, so that the tile fills its pixels
  // to the edge: 10 units over 25.6 pixels become 25 pixels and a factor of 2.5, not 2.56.
  placed.kx = placed.pixels_wide / tile.width;
  placed.ky = placed.pixels_high / tile.height;
  return placed;
}

}  // namespace kp::builtin_svg
