/*
 * Renders an element tree to an in-memory image without a window, and lets that image be sampled
 * or saved as PNG. render_to_image() lays the tree out in logical units, derives the pointer state
 * from the given interaction, builds a scene and has draw_scene() fill the pixels. The pixels stay
 * premultiplied ARGB words with no gap between rows, which at() and write_png() both rely on.
 */
#include "shell/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <cairo.h>

#include "shell/input.hpp"
#include "shell/layout.hpp"
#include "shell/scene.hpp"
#include "shell/linux/canvas_cairo.hpp"

namespace kp::shell {

// Undoes the premultiplication: 0x80400000 has alpha 128/255 and stored red 64/255, so red comes
// back as 0.5. Alpha 0 returns early to avoid dividing by zero, and min() caps a channel stored
// larger than its alpha.
Color Image::at(int x, int y) const {
  const std::uint32_t p = argb.at(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x));
  const float a = static_cast<float>(p >> 24) / 255.0f;
  if (a == 0) return Color{0, 0, 0, 0};
  const auto channel = [&](int shift) { return std::min(static_cast<float>((p >> shift) & 0xFF) / 255.0f / a, 1.0f); };
  return Color{channel(16), channel(8), channel(0), a};
}

bool Image::write_png(const std::string& path) const {
  if (width <= 0 || height <= 0) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Copied row by row because cairo chooses the surface's stride, which may be wider than the
  // image's own rows.
  for (int y = 0; y < height; ++y) {
    std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride, argb.data() + static_cast<std::ptrdiff_t>(y) * width,
                static_cast<std::size_t>(width) * sizeof(std::uint32_t));
  }
  // Tells cairo that the pixels were changed behind its back, so it drops anything cached from
  // them.
  cairo_surface_mark_dirty(surface);
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

Image render_to_image(const Element& root, const Theme& theme, const Settings& settings, float scale,
                      Interaction interaction) {
  Image image;
  // Rounded to the nearest pixel: 101 logical units at scale 1.5 make 152. A size that comes to
  // zero or less returns an empty image before any layout.
  image.width = std::max(static_cast<int>(std::lround(static_cast<float>(settings.width) * scale)), 0);
  image.height = std::max(static_cast<int>(std::lround(static_cast<float>(settings.height) * scale)), 0);
  if (image.width == 0 || image.height == 0) return image;

  const Size size{static_cast<float>(settings.width), static_cast<float>(settings.height)};
  // Layout ignores the scale, so the same tree breaks and places alike at every scale; only the
  // scene receives it.
  const LayoutNode tree = layout(root, size, settings.default_text_size);
  Pointer pointer{interaction.cursor, std::nullopt, std::nullopt};
  if (interaction.keyboard_used) {
    Focus focus;  // where the window puts it: on the first button
    focus.follow(root);
    pointer.focused = focus.path();
  }
  // A press counts only with a known cursor that lies over a button; otherwise nothing is shown as
  // pressed.
  if (interaction.mouse_down && interaction.cursor) {
    if (auto hit = button_at(root, tree, interaction.cursor->first, interaction.cursor->second)) pointer.pressed = hit->path;
  }

  const Scene scene = Scene::of(root, tree, theme, pointer, settings.default_text_size, size, scale);
  image.argb.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), 0);
  draw_scene(reinterpret_cast<unsigned char*>(image.argb.data()), image.width, image.height,
             image.width * static_cast<int>(sizeof(std::uint32_t)), scene);
  return image;
}

}  // namespace kp::shell
