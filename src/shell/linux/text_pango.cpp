/*
 * Measures and draws text with pango, arranged so that both break lines at the same places.
 * measure_text() and draw_pango_text() pass their layouts through configure(), with metric hinting
 * off in both contexts, and both take the line height from the font size instead of from pango. A
 * change to the font, wrapping or line height on one side must therefore reach the other, or text
 * will not fit the space measured for it.
 */
#include "shell/text.hpp"
#include "shell/linux/canvas_cairo.hpp"

#include <cmath>
#include <memory>

#include <glib-object.h>
#include <pango/pangocairo.h>

namespace kp::shell {

namespace {

struct GObjectDeleter {
  void operator()(void* object) const { g_object_unref(object); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter>;

// Glyph advances must not depend on the device scale, so measuring and drawing agree.
void use_unhinted_metrics(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
}

// The context that measuring uses; pango's default font map is per thread, so is this.
PangoContext* measuring_context() {
  // Created on a thread's first measurement and kept until that thread ends, so callers must not
  // release it.
  thread_local std::unique_ptr<PangoContext, GObjectDeleter> context([] {
    PangoContext* created = pango_font_map_create_context(pango_cairo_font_map_get_default());
    use_unhinted_metrics(created);
    return created;
  }());
  return context.get();
}

void configure(PangoLayout* layout, std::string_view content, float size, float max_width) {
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family_static(font, "sans-serif");
  pango_font_description_set_style(font, PANGO_STYLE_NORMAL);
  pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
  pango_font_description_set_stretch(font, PANGO_STRETCH_NORMAL);
  // An absolute size is in device units and so ignores the font map's dots per inch; 16 is passed
  // as 16 × 1024 pango units.
  pango_font_description_set_absolute_size(font, static_cast<double>(size) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, content.data(), static_cast<int>(content.size()));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  // An infinite width, or one too large for pango's int, means no wrapping, which pango writes as
  // -1. Other widths round up, so 10.3 becomes 10548 units and not a hair less than asked;
  // negative ones count as 0.
  if (std::isfinite(max_width) && max_width * PANGO_SCALE < static_cast<float>(G_MAXINT)) {
    pango_layout_set_width(layout, static_cast<int>(std::ceil(std::max(max_width, 0.0f) * PANGO_SCALE)));
  } else {
    pango_layout_set_width(layout, -1);
  }
}

}  // namespace

Size measure_text(std::string_view content, float size, float max_width) {
  LayoutPtr layout(pango_layout_new(measuring_context()));
  configure(layout.get(), content, size, max_width);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  const int lines = pango_layout_get_line_count(layout.get());
  // The width is that of the widest line, while the height is the line count times the fixed line
  // height. Empty text still counts as one line.
  return {static_cast<float>(logical.width) / PANGO_SCALE,
          static_cast<float>(lines) * size * line_height_factor};
}

void draw_pango_text(cairo_t* cr, std::string_view content, float size, const Rect& bounds, Color color) {
  LayoutPtr layout(pango_cairo_create_layout(cr));
  use_unhinted_metrics(pango_layout_get_context(layout.get()));
  // A layout does not notice changes to its context by itself; without this it could keep using
  // the metrics from before hinting was turned off.
  pango_layout_context_changed(layout.get());
  // A hair wider than measured, so rounding never breaks a line that measuring kept whole.
  configure(layout.get(), content, size, bounds.width + 1.0f / 64);

  const double line_height = static_cast<double>(size) * line_height_factor;
  cairo_save(cr);
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  const int count = pango_layout_get_line_count(layout.get());
  // Lines are placed one at a time because the spacing is not pango's. The logical rectangle is
  // relative to the baseline, so its negative y is the ascent. With size 10 the line height is 13;
  // a natural height of 12 and an ascent of 9 put the first baseline 0.5 + 9 = 9.5 below the top
  // of `bounds`.
  for (int i = 0; i < count; ++i) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), i);
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    const double ascent = -static_cast<double>(logical.y) / PANGO_SCALE;
    const double natural = static_cast<double>(logical.height) / PANGO_SCALE;
    // Each line box is 1.3 × size tall with the glyphs centred in it.
    const double baseline = bounds.y + i * line_height + (line_height - natural) / 2 + ascent;
    cairo_move_to(cr, bounds.x, baseline);
    pango_cairo_show_layout_line(cr, line);
  }
  cairo_restore(cr);
}

}  // namespace kp::shell
