// The widget tree: an immutable value built fresh by the application's view, inspectable so
// tests can read its texts and messages. Layout and drawing belong to the shell.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kp::shell {

// Fill: all the space the parent offers. Shrink: as small as the content. Fixed: logical pixels.
struct Length {
  enum class Kind { Fill, Shrink, Fixed } kind = Kind::Shrink;
  float value = 0;
  static constexpr Length fill() { return {Kind::Fill, 0}; }
  static constexpr Length shrink() { return {Kind::Shrink, 0}; }
  static constexpr Length fixed(float v) { return {Kind::Fixed, v}; }
  bool operator==(const Length&) const = default;
};

struct Padding {
  float top = 0, right = 0, bottom = 0, left = 0;
  static constexpr Padding all(float v) { return {v, v, v, v}; }
  bool operator==(const Padding&) const = default;
};

enum class Align { Start, Center, End };

// How a vector image fills its box: keep its proportions, or stretch to the box exactly.
enum class ContentFit { Contain, Fill };

struct Node;
using Element = std::shared_ptr<const Node>;

struct ContainerNode {
  Element child{};
  Length width{}, height{};
  Padding padding{};
  Align align_x = Align::Start, align_y = Align::Start;
};

struct ColumnNode {
  std::vector<Element> children{};
  float spacing = 0;
  Padding padding{};
  Align align_items = Align::Start;
  Length width{}, height{};
};

struct TextNode {
  std::string content{};
  std::optional<float> size{};  // nullopt: the settings' default text size
  bool alert = false;           // screen readers speak it as soon as it appears or changes
};

struct ButtonNode {
  Element label{};
  std::any on_press{};  // an App::Message value (not a bare alternative), posted on a release inside
  Padding padding = Padding::all(5);
  Length width{}, height{};
};

struct ProgressBarNode {
  float start = 0, end = 100, value = 0;
  Length width = Length::fill(), height = Length::fixed(30);
  // What screen readers call the bar, and the stage of the work it measures; neither is drawn.
  std::string label{}, stage{};
};

struct SvgNode {
  std::span<const unsigned char> document{};  // the bytes must live for the program's life
  Length width = Length::fill(), height = Length::shrink();
  ContentFit fit = ContentFit::Contain;
};

struct Node {
  std::variant<ContainerNode, ColumnNode, TextNode, ButtonNode, ProgressBarNode, SvgNode> kind;
};

// Builder options; designated initialisers name only what differs from the defaults.
struct ContainerOptions {
  Length width{}, height{};
  Padding padding{};
  Align align_x = Align::Start, align_y = Align::Start;
};
struct ColumnOptions {
  float spacing = 0;
  Padding padding{};
  Align align_items = Align::Start;
  Length width{}, height{};
};
struct TextOptions {
  std::optional<float> size{};
  bool alert = false;
};
struct ButtonOptions {
  Padding padding = Padding::all(5);
  Length width{}, height{};
};
struct ProgressBarOptions {
  Length width = Length::fill(), height = Length::fixed(30);
  std::string label{}, stage{};
};
struct SvgOptions {
  Length width = Length::fill(), height = Length::shrink();
  ContentFit fit = ContentFit::Contain;
};

Element container(Element child, ContainerOptions options = {});
Element column(std::vector<Element> children, ColumnOptions options = {});
Element text(std::string content, TextOptions options = {});
Element button(Element label, std::any on_press, ButtonOptions options = {});
Element progress_bar(float start, float end, float value, ProgressBarOptions options = {});
Element svg(std::span<const unsigned char> document_bytes, SvgOptions options = {});

}  // namespace kp::shell
