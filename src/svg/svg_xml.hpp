// A small XML reader for the SVG documents the shell draws: UTF-8 only, elements and attributes
// with their namespaces resolved, character and the five predefined entity references, and
// comments, processing instructions, CDATA and a document type declaration passed over. A
// document type with an internal subset is refused: entity declarations are how documents
// exhaust a reader's memory ("billion laughs"), and no drawing needs one. Nothing is fetched.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kp::builtin_svg::xml {

inline constexpr std::string_view xml_namespace = "http://www.w3.org/XML/1998/namespace";

struct Name {
  std::string_view space;  // the namespace's URI; empty when the name has none
  std::string_view local;
};

struct Attribute {
  Name name;
  std::string value;  // references replaced, white space normalised to spaces
};

// What the document's elements are handed to. An error a handler returns ends the reading and
// comes back from read() unchanged.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::expected<void, std::string> start_element(Name name, std::span<const Attribute> attributes) = 0;
  virtual void end_element() = 0;
};

// Reads the whole document; breaking the XML grammar anywhere is refused with "not well-formed
// XML (line L, column C): ..." naming what was wrong. Text between elements is checked, not
// handed on. Never recurses, so deep nesting costs memory only (the handler bounds the depth).
std::expected<void, std::string> read(std::string_view document, Handler& handler);

}  // namespace kp::builtin_svg::xml
