/*
 * Draws shapes, text and SVG pictures on a Direct2D render target, and measures text with
 * DirectWrite. The two factories, the font family and its metrics are made together on first use
 * and kept in one static object, which keeps the error instead if a factory could not be made.
 * Drawing and measuring both lay text out through text_layout, so they share its font, line boxes
 * and wrapping. A failed layout comes back from there as an error; draw_text then draws nothing
 * and measure_text gives a zero size.
 */
#include "shell/win32/direct2d_win32.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "platform/win32_support.hpp"
#include "shell/text.hpp"
#include "shell/win32/builtin_svg_direct2d_win32.hpp"

namespace kp::shell::win32 {

std::string hresult_text(std::string_view what, HRESULT hr) {
  char code[16];
  // The cast matches %lX, as HRESULT is a signed long. The result takes 11 characters with its
  // terminator, so it fits the buffer.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " failed (" + code + ")";
}

namespace {

// The sans-serif faces Windows versions ship, best first; Wine has only what the host gives it
// (often DejaVu Sans). A machine with none of them gets its collection's first family.
std::wstring pick_family(IDWriteFactory* factory) {
  Com<IDWriteFontCollection> fonts;
  if (FAILED(factory->GetSystemFontCollection(fonts.put(), FALSE))) return L"Segoe UI";
  constexpr std::array<const wchar_t*, 6> preferred{L"Segoe UI",    L"Tahoma",      L"Microsoft Sans Serif",
                                                    L"Arial",       L"DejaVu Sans", L"Liberation Sans"};
  // The order decides: the first name the collection has wins, and its index is not needed, since
  // text formats take the family by name.
  for (const wchar_t* name : preferred) {
    UINT32 index = 0;
    BOOL exists = FALSE;
    if (SUCCEEDED(fonts->FindFamilyName(name, &index, &exists)) && exists) return name;
  }
  Com<IDWriteFontFamily> first;
  Com<IDWriteLocalizedStrings> names;
  // The initial value is the answer when the collection is empty or its first family cannot be
  // read.
  wchar_t name[LF_FACESIZE * 2] = L"Segoe UI";
  if (fonts->GetFontFamilyCount() > 0 && SUCCEEDED(fonts->GetFontFamily(0, first.put())) &&
      SUCCEEDED(first->GetFamilyNames(names.put()))) {
    names->GetString(0, name, static_cast<UINT32>(std::size(name)));
  }
  return name;
}

// The face's ascent and descent as fractions of its size, for centring glyphs in a line box.
struct FaceMetrics {
  // Used as they stand when the face cannot be read; they add up to 1, a glyph box exactly as tall
  // as the font size.
  float ascent = 0.8f, descent = 0.2f;
};

// Looks up the same normal weight, stretch and style that text_layout asks for, so the metrics
// belong to the face drawn. Font units are divided by the em: an ascent of 1536 in an em of 2048
// gives 0.75.
FaceMetrics face_metrics(IDWriteFactory* factory, const std::wstring& family) {
  FaceMetrics metrics;
  Com<IDWriteFontCollection> fonts;
  Com<IDWriteFontFamily> found;
  Com<IDWriteFont> font;
  UINT32 index = 0;
  BOOL exists = FALSE;
  if (FAILED(factory->GetSystemFontCollection(fonts.put(), FALSE)) ||
      FAILED(fonts->FindFamilyName(family.c_str(), &index, &exists)) || !exists ||
      FAILED(fonts->GetFontFamily(index, found.put())) ||
      FAILED(found->GetFirstMatchingFont(DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STRETCH_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                         font.put()))) {
    return metrics;
  }
  DWRITE_FONT_METRICS m{};
  font->GetMetrics(&m);
  // Guards the divisions below against a zero em.
  if (m.designUnitsPerEm == 0) return metrics;
  metrics.ascent = static_cast<float>(m.ascent) / m.designUnitsPerEm;
  metrics.descent = static_cast<float>(m.descent) / m.designUnitsPerEm;
  return metrics;
}

// An empty error means both factories were made; callers test it before touching graphics, whose
// pointers may be null otherwise.
struct Shared {
  Graphics graphics;
  FaceMetrics face;
  std::string error;
};

template <class Function>
Function system_function(const wchar_t* dll, const char* name) {
  // The module is never freed, because the factories run code inside it for as long as the process
  // uses them.
  HMODULE module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The static's initialiser runs once even when several threads arrive together, the others waiting
// for it. A failure is kept as well, so later calls report the same error without another attempt.
const Shared& shared() {
  static const Shared made = [] {
    Shared s;
    using D2DCreate = HRESULT(WINAPI*)(D2D1_FACTORY_TYPE, REFIID, const D2D1_FACTORY_OPTIONS*, void**);
    using DWriteCreate = HRESULT(WINAPI*)(DWRITE_FACTORY_TYPE, REFIID, IUnknown**);
    const auto create_d2d = system_function<D2DCreate>(L"d2d1.dll", "D2D1CreateFactory");
    const auto create_dwrite = system_function<DWriteCreate>(L"dwrite.dll", "DWriteCreateFactory");
    if (create_d2d == nullptr || create_dwrite == nullptr) {
      s.error = "Direct2D or DirectWrite is not available";
      return s;
    }
    const D2D1_FACTORY_OPTIONS options{D2D1_DEBUG_LEVEL_NONE};
    if (HRESULT hr = create_d2d(D2D1_FACTORY_TYPE_MULTI_THREADED, __uuidof(ID2D1Factory), &options,
                                reinterpret_cast<void**>(&s.graphics.d2d));
        FAILED(hr)) {
      s.error = hresult_text("D2D1CreateFactory", hr);
      return s;
    }
    if (HRESULT hr = create_dwrite(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                   reinterpret_cast<IUnknown**>(&s.graphics.dwrite));
        FAILED(hr)) {
      s.error = hresult_text("DWriteCreateFactory", hr);
      return s;
    }
    // Needs the DirectWrite factory made above, and the metrics on the next line need the family
    // chosen here.
    s.graphics.family = pick_family(s.graphics.dwrite);
    s.face = face_metrics(s.graphics.dwrite, s.graphics.family);
    return s;
  }();
  return made;
}

D2D1_COLOR_F colour_of(Color c) { return D2D1::ColorF(c.r, c.g, c.b, c.a); }
D2D1_RECT_F rect_of(const Rect& r) { return D2D1::RectF(r.x, r.y, r.x + r.width, r.y + r.height); }
D2D1_ROUNDED_RECT rounded(const Rect& r, float radius) {
  // Caps the radius at half the shorter side: 50 on a 100 by 40 rectangle becomes 20, which gives
  // round ends. Neither side may be negative, as clamp needs an upper limit of at least 0.
  const float rad = std::clamp(radius, 0.0f, std::min(r.width, r.height) / 2);
  return D2D1::RoundedRect(rect_of(r), rad, rad);
}

}  // namespace

// The pointer leads into the static object, so callers may keep it but must not release the
// factories.
std::expected<const Graphics*, std::string> graphics() {
  const Shared& s = shared();
  if (!s.error.empty()) return std::unexpected(s.error);
  return &s.graphics;
}

std::expected<Com<IDWriteTextLayout>, std::string> text_layout(std::string_view content, float size, float max_width) {
  const Shared& s = shared();
  if (!s.error.empty()) return std::unexpected(s.error);
  const std::optional<std::wstring> wide = platform::win32::widen(content);
  if (!wide) return std::unexpected("the text is not valid UTF-8");
  Com<IDWriteTextFormat> format;
  if (HRESULT hr = s.graphics.dwrite->CreateTextFormat(s.graphics.family.c_str(), nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                                       DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, size,
                                                       L"en-us", format.put());
      FAILED(hr)) {
    return std::unexpected(hresult_text("CreateTextFormat", hr));
  }
  // Each line box 1.3 × size tall, the glyphs (ascent over descent) centred in it.
  const float line_height = size * line_height_factor;
  // With size 10, ascent 0.8, descent 0.2 and a factor of 1.3, the line is 13 tall and the glyphs
  // 10, so 1.5 is left above them and the baseline lies at 1.5 + 8 = 9.5.
  const float natural = size * (s.face.ascent + s.face.descent);
  format->SetLineSpacing(DWRITE_LINE_SPACING_METHOD_UNIFORM, line_height,
                         (line_height - natural) / 2 + size * s.face.ascent);
  format->SetWordWrapping(std::isfinite(max_width) ? DWRITE_WORD_WRAPPING_WRAP : DWRITE_WORD_WRAPPING_NO_WRAP);
  // An unbounded width becomes the largest finite float, and a negative one becomes 0.
  const float width = std::isfinite(max_width) ? std::max(max_width, 0.0f) : std::numeric_limits<float>::max();
  Com<IDWriteTextLayout> layout;
  if (HRESULT hr = s.graphics.dwrite->CreateTextLayout(wide->data(), static_cast<UINT32>(wide->size()), format.get(),
                                                       width, line_height, layout.put());
      FAILED(hr)) {
    return std::unexpected(hresult_text("CreateTextLayout", hr));
  }
  return layout;
}

// The target is borrowed without a reference, so it must outlive the canvas. Both modes set here
// stay on the target afterwards.
Direct2DCanvas::Direct2DCanvas(ID2D1RenderTarget* target) : target_(target) {
  target_->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
  target_->SetAntialiasMode(D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
}

// One brush, created on first need and recoloured afterwards. The pointer stays owned by the
// canvas, and the next call changes its colour, so draw with it before asking for another. Null
// means creation failed, and callers then skip drawing; the next call tries again.
ID2D1SolidColorBrush* Direct2DCanvas::brush(Color colour) {
  if (!brush_) {
    if (FAILED(target_->CreateSolidColorBrush(colour_of(colour), brush_.put()))) return nullptr;
  } else {
    brush_->SetColor(colour_of(colour));
  }
  return brush_.get();
}

void Direct2DCanvas::clear(Color colour) {
  // Clears to an opaque colour whatever alpha was passed.
  colour.a = 1;
  target_->Clear(colour_of(colour));
}

void Direct2DCanvas::fill_rounded_rect(const Rect& bounds, float radius, Color colour) {
  if (ID2D1SolidColorBrush* b = brush(colour)) target_->FillRoundedRectangle(rounded(bounds, radius), b);
}

void Direct2DCanvas::stroke_rounded_rect(const Rect& bounds, float radius, float width, Color colour) {
  // Direct2D centres the stroke on the outline: a width of 2 reaches 1 outside the bounds. Callers
  // wanting it inside must inset the bounds by half the width.
  if (ID2D1SolidColorBrush* b = brush(colour)) target_->DrawRoundedRectangle(rounded(bounds, radius), b, width);
}

void Direct2DCanvas::draw_text(std::string_view content, float size, const Rect& bounds, Color colour) {
  // A hair wider than measured, so rounding never breaks a line that measuring kept whole.
  auto layout = text_layout(content, size, bounds.width + 1.0f / 64);
  ID2D1SolidColorBrush* b = brush(colour);
  if (!layout || b == nullptr) return;
  // Only the corner and width of the bounds count; with no clip option, text taller than the
  // bounds runs on below them.
  target_->DrawTextLayout(D2D1::Point2F(bounds.x, bounds.y), layout->get(), b, D2D1_DRAW_TEXT_OPTIONS_NONE);
}

void Direct2DCanvas::draw_svg(std::span<const unsigned char> document, const Rect& bounds, ContentFit fit) {
  draw_svg_document(target_, document, bounds, fit);
}

// Each push needs its pop_clip before the caller's EndDraw, innermost first, or Direct2D reports
// an error there.
void Direct2DCanvas::push_clip(const Rect& bounds) {
  target_->PushAxisAlignedClip(rect_of(bounds), D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
}

void Direct2DCanvas::pop_clip() { target_->PopAxisAlignedClip(); }

}  // namespace kp::shell::win32

namespace kp::shell {

// The height comes from the line count, not from the glyphs: three lines at size 10 with a factor
// of 1.3 give 39. The width is that of the widest line, without trailing spaces.
Size measure_text(std::string_view content, float size, float max_width) {
  auto layout = win32::text_layout(content, size, max_width);
  DWRITE_TEXT_METRICS metrics{};
  if (!layout || FAILED((*layout)->GetMetrics(&metrics))) return {};
  return {metrics.width, static_cast<float>(metrics.lineCount) * size * line_height_factor};
}

}  // namespace kp::shell
