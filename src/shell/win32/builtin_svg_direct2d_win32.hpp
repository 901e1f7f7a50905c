// SVG documents on the Windows canvas: a parsed document (svg_document.hpp) drawn with Direct2D
// the way builtin_svg_cairo.cpp draws it with cairo, and the canvas's cache of rendered documents.
#pragma once

#include "platform/win32_support.hpp"  // <windows.h>, lean

#include <d2d1.h>

#include <expected>
#include <span>
#include <string>

#include "shell/geometry.hpp"
#include "svg/svg_document.hpp"
#include "shell/widgets.hpp"

namespace kp::builtin_svg {

// A whole PNG file decoded by WIC (png_wic_win32.cpp): the reader's PngDecoder on Windows.
std::expected<Bitmap, std::string> decode_png_wic(std::span<const unsigned char> png);

// Draws `document` into a viewport of `width` by `height` user units at the origin of the
// target's current transform, its view box fitted as the root's preserveAspectRatio asks.
// Pattern tiles are rendered at the target's device resolution (its DPI and transform). The
// transform is restored; errors the target reports only at EndDraw are the caller's to see.
std::expected<void, std::string> render_document(ID2D1RenderTarget* target, const Document& document, double width,
                                                 double height);

}  // namespace kp::builtin_svg

namespace kp::shell::win32 {

// The document fitted into `bounds` (logical pixels, in the target's current transform) as
// `fit` asks, Contain or Fill as on Linux. Each document is rendered once per device size into
// a bitmap, keyed by where its bytes live (they live for the program's life), and painted from
// that bitmap at whole device pixels; its parsed form is dropped after rendering. A document
// that cannot be read or drawn is logged once and draws nothing.
void draw_svg_document(ID2D1RenderTarget* target, std::span<const unsigned char> document, const Rect& bounds,
                       ContentFit fit);

}  // namespace kp::shell::win32
