// The librsvg backend.
#include <string>

#include <librsvg/rsvg.h>

#include "shell/linux/vector_image_cairo.hpp"

namespace kp::shell {

namespace {

// Takes ownership of the error: the text is copied before the free, so the caller must not use the
// pointer afterwards. Null gives "unknown error".
std::string message_of(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

// Falls back in steps, accepting only sizes above zero. A file with no width or height but a
// viewBox of "0 0 24 24" fails the pixel query and gets 24 by 24.
Size intrinsic_size(RsvgHandle* handle) {
  double width = 0, height = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) && width > 0 && height > 0) {
    return {static_cast<float>(width), static_cast<float>(height)};
  }
  gboolean has_viewbox = FALSE;
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_viewbox, &viewbox);
  if (has_viewbox && viewbox.width > 0 && viewbox.height > 0) {
    return {static_cast<float>(viewbox.width), static_cast<float>(viewbox.height)};
  }
  return {100, 100};  // neither a size nor a view box: a conventional default
}

class RsvgSvg final : public LoadedSvg {
 public:
  // Takes over the caller's reference, which the destructor drops.
  explicit RsvgSvg(RsvgHandle* handle) : handle_(handle), size_(intrinsic_size(handle)) {}
  ~RsvgSvg() override { g_object_unref(handle_); }
  // A copy would hold the same handle and unref it a second time.
  RsvgSvg(const RsvgSvg&) = delete;
  RsvgSvg& operator=(const RsvgSvg&) = delete;

  Size size() const override { return size_; }

  std::expected<void, std::string> render(cairo_t* cr, Size viewport) const override {
    const RsvgRectangle area{0, 0, viewport.width, viewport.height};
    GError* error = nullptr;
    if (!rsvg_handle_render_document(handle_, cr, &area, &error)) return std::unexpected(message_of(error));
    return {};
  }

 private:
  RsvgHandle* handle_;
  Size size_;
};

}  // namespace

SvgLoadResult load_svg_librsvg(std::span<const unsigned char> bytes) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error);
  if (handle == nullptr) return std::unexpected(message_of(error));
  // Has to come before the constructor below, which measures the document: physical units become
  // pixels at this rate, so a width of 1in gives 96.
  rsvg_handle_set_dpi(handle, 96.0);
  return std::make_unique<RsvgSvg>(handle);
}

}  // namespace kp::shell
