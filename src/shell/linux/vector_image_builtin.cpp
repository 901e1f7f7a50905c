// The built-in backend: the subset the program uses, read with our own XML reader and drawn with cairo.
#include <utility>

#include "shell/linux/vector_image_cairo.hpp"
#include "svg/svg_document.hpp"
#include "shell/linux/builtin_svg_cairo.hpp"

namespace kp::shell {

namespace {

// Owns the parsed document for as long as it can be drawn. The size is worked out once, at
// construction, so size() gives the same answer when placing and when rendering.
class BuiltinSvg final : public LoadedSvg {
 public:
  explicit BuiltinSvg(builtin_svg::Document document) : document_(std::move(document)) {
    // Measures document_, not the parameter, which the initialiser has already moved from.
    const builtin_svg::Box box = builtin_svg::intrinsic_size(document_);
    size_ = {static_cast<float>(box.width), static_cast<float>(box.height)};
  }

  Size size() const override { return size_; }

  std::expected<void, std::string> render(cairo_t* cr, Size viewport) const override {
    return builtin_svg::render_document(cr, document_, viewport.width, viewport.height);
  }

 private:
  builtin_svg::Document document_;
  Size size_;
};

}  // namespace

SvgLoadResult load_svg_builtin(std::span<const unsigned char> bytes) {
  // The PNG decoder is handed to the parser as a function; a parse error goes back to the caller
  // unchanged.
  auto document = builtin_svg::parse_document(bytes, &builtin_svg::decode_png_cairo);
  if (!document) return std::unexpected(document.error());
  return std::make_unique<BuiltinSvg>(std::move(*document));
}

}  // namespace kp::shell
