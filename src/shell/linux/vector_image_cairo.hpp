// The two ways the shell can draw an SVG document: with librsvg, or with the built-in renderer
// of the subset the program uses (for builds where librsvg is not available, such as the
// Windows build made here). The build picks one for the program; tests can hold one to the other.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include <cairo.h>

#include "shell/geometry.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// A document read by one backend. Not thread-safe: the shell serialises every use.
class LoadedSvg {
 public:
  virtual ~LoadedSvg() = default;
  // The document's own size in pixels.
  virtual Size size() const = 0;
  // Draws the document into a viewport of `viewport` at the context's origin.
  virtual std::expected<void, std::string> render(cairo_t* cr, Size viewport) const = 0;
};

using SvgLoadResult = std::expected<std::unique_ptr<LoadedSvg>, std::string>;

// Each is defined only in builds that compile that backend.
SvgLoadResult load_svg_librsvg(std::span<const unsigned char> document);
SvgLoadResult load_svg_builtin(std::span<const unsigned char> document);
// The one the build chose for the program.
SvgLoadResult load_svg(std::span<const unsigned char> document);

// Contain: the drawing keeps its proportions, centred in `bounds`. Fill: stretched to `bounds`
// exactly, by scaling the context and rendering into the document's own viewport.
std::expected<void, std::string> draw_loaded_svg(cairo_t* cr, const LoadedSvg& document, const Rect& bounds,
                                                 ContentFit fit);

}  // namespace kp::shell
