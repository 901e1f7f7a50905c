// Small SVG fixtures for the SVG suites: PNG images made with cairo, as data addresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <cairo.h>
#include <glib.h>

namespace kp::shell::testing {

inline std::vector<unsigned char> png_bytes(cairo_surface_t* surface) {
  std::vector<unsigned char> bytes;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* out = static_cast<std::vector<unsigned char>*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  return bytes;
}

inline std::string base64(std::span<const unsigned char> bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string result(text);
  g_free(text);
  return result;
}

// A 4 by 3 picture: a different colour in every pixel, one of them half transparent, so any
// misplacement, flip or stretch shows.
inline std::vector<unsigned char> tiny_png() {
  static constexpr std::uint32_t pixels[12] = {
      0xffd01010, 0xff10d010, 0xff1010d0, 0xffe0e020,  //
      0xff20e0e0, 0x80800080, 0xff202020, 0xffffffff,  // premultiplied: one at half alpha
      0xfff08000, 0xff0080f0, 0xff808080, 0xff40a040,
  };
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 3);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = pixels[y * 4 + x];
  }
  cairo_surface_mark_dirty(surface);
  auto bytes = png_bytes(surface);
  cairo_surface_destroy(surface);
  return bytes;
}

inline std::string png_address(std::span<const unsigned char> png) { return "data:image/png;base64," + base64(png); }

inline std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace kp::shell::testing
