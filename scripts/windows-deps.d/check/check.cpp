// Links every library of the Windows dependency prefix statically and exercises each a little:
// cairo draws, pango lays text out with the win32 font map, libcurl must be the Schannel build,
// expat parses, FreeImage decodes a PNG held in an ICO, fmt formats. Exit status 0 only when
// every part worked; the report goes to stdout and, when given, to the file named by argv[1].
// curl first: it brings winsock2.h, which must precede the windows.h that cairo-win32.h includes.
#include <curl/curl.h>

#include <SDL.h>
#include <cairo-win32.h>
#include <cairo.h>
#include <expat.h>
#include <fmt/format.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <FreeImage.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gathers the lines of all checks; main writes it out only after the last one, so the stdout copy
// and the file copy hold the same text.
std::string report;
int failures = 0;

// Both prefixes are four characters wide, which keeps the report aligned. A false ok does not stop
// the run; it only raises the count that main turns into the exit status.
void note(bool ok, const std::string &line) {
  report += fmt::format("{} {}\n", ok ? "ok  " : "FAIL", line);
  if (!ok) ++failures;
}

// Cairo's write callback: the PNG may arrive in several pieces, so each one is appended to the
// vector passed as closure.
cairo_status_t append_bytes(void *closure, const unsigned char *data, unsigned int length) {
  auto *out = static_cast<std::vector<unsigned char> *>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// Low byte first, the order ICO fields use: 0x0102 becomes 02 01. Bits above the lowest 16 are
// dropped.
void put16(std::vector<unsigned char> &v, unsigned x) {
  v.push_back(x & 0xff);
  v.push_back((x >> 8) & 0xff);
}

// The low half goes first so that the whole value stays little-endian: 22 becomes 16 00 00 00 in
// hex.
void put32(std::vector<unsigned char> &v, unsigned x) {
  put16(v, x & 0xffff);
  put16(v, x >> 16);
}

// An ICO file with one 48x48 image stored as PNG, the way modern icons hold their large images.
std::vector<unsigned char> icon_holding(const std::vector<unsigned char> &png) {
  std::vector<unsigned char> ico;
  put16(ico, 0);
  put16(ico, 1);  // icon
  put16(ico, 1);  // one image
  // Width and height take one byte each and must match the surface drawn in
  // check_cairo_pango_freeimage.
  ico.push_back(48);
  ico.push_back(48);
  ico.push_back(0);
  ico.push_back(0);
  // One colour plane, then 32 bits per pixel.
  put16(ico, 1);
  put16(ico, 32);
  put32(ico, static_cast<unsigned>(png.size()));
  // Offset of the image data: the 6-byte header plus one 16-byte directory entry gives 22, exactly
  // where the PNG bytes are appended next. A second entry would move it.
  put32(ico, 6 + 16);
  ico.insert(ico.end(), png.begin(), png.end());
  return ico;
}

// Draws the text at the context's current point and returns its logical width in pixels. The
// layout keeps its own copy of the font description, so both can be released here.
int pango_text_width(cairo_t *cr, const char *text) {
  PangoLayout *layout = pango_cairo_create_layout(cr);
  PangoFontDescription *font = pango_font_description_from_string("Sans 12");
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text, -1);
  pango_cairo_show_layout(cr, layout);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  pango_font_description_free(font);
  g_object_unref(layout);
  return width;
}

// Cairo may hold back drawing, so the surface is flushed before its bytes are read directly. Rows
// are stride bytes apart, and byte 1 of each 4-byte pixel is green on a little-endian machine; on
// a white ground, black text pulls it below 128.
bool any_dark_pixel(cairo_surface_t *surface) {
  cairo_surface_flush(surface);
  const unsigned char *data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < cairo_image_surface_get_height(surface); ++y)
    for (int x = 0; x < cairo_image_surface_get_width(surface); ++x)
      if (data[y * stride + x * 4 + 1] < 128) return true;
  return false;
}

void check_sdl() {
  // SDL_GetVersion reports the library actually linked, not the header's version macros, and needs
  // no SDL_Init.
  SDL_version v;
  SDL_GetVersion(&v);
  note(v.major == 2, fmt::format("SDL {}.{}.{}", v.major, v.minor, v.patch));
}

void check_cairo_pango_freeimage() {
  // This line cannot fail by itself; calling the version functions makes the linker pull the
  // libraries in, and it records what was found.
  note(true, fmt::format("cairo {}, pango {}, glib {}.{}.{}", cairo_version_string(), pango_version_string(),
                         glib_major_version, glib_minor_version, glib_micro_version));
  // The default font map belongs to pango, so it is not released here.
  PangoFontMap *map = pango_cairo_font_map_get_default();
  note(map != nullptr, fmt::format("pango font map {}", map ? G_OBJECT_TYPE_NAME(map) : "(none)"));

  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 48, 48);
  cairo_t *cr = cairo_create(surface);
  // White has to be painted first: a new ARGB32 surface is all zero bytes, which any_dark_pixel
  // would take for text.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  int width = pango_text_width(cr, "Kp");
  // The width shows that layout found glyph metrics, the pixel test that something was really
  // drawn; either can fail without the other.
  note(width > 5 && any_dark_pixel(surface), fmt::format("pangocairo drew text {} px wide", width));
  // Only the context goes here; the surface must live until it has been written as PNG.
  cairo_destroy(cr);

  std::vector<unsigned char> png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_bytes, &png);
  cairo_surface_destroy(surface);
  note(status == CAIRO_STATUS_SUCCESS, fmt::format("cairo wrote a {} byte PNG", png.size()));

  std::vector<unsigned char> ico = icon_holding(png);
  // FreeImage reads from this buffer without copying it, so ico must outlive the memory handle
  // closed below.
  FIMEMORY *memory = FreeImage_OpenMemory(ico.data(), static_cast<DWORD>(ico.size()));
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory, 0);
  // Loading is tried only when the bytes were recognised as ICO. Otherwise bitmap is null, the
  // size stays 0x0 and the check below fails instead of dereferencing null.
  FIBITMAP *bitmap = format == FIF_ICO ? FreeImage_LoadFromMemory(format, memory, 0) : nullptr;
  unsigned w = bitmap ? FreeImage_GetWidth(bitmap) : 0, h = bitmap ? FreeImage_GetHeight(bitmap) : 0;
  note(format == FIF_ICO && w == 48 && h == 48,
       fmt::format("FreeImage {} decoded a PNG-in-ICO as {}x{}", FreeImage_GetVersion(), w, h));
  if (bitmap) FreeImage_Unload(bitmap);
  FreeImage_CloseMemory(memory);
}

void check_curl() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
  std::string ssl = info->ssl_version ? info->ssl_version : "(none)";
  // A substring search, because the version string can carry more than the backend's name.
  note(ssl.find("Schannel") != std::string::npos,
       fmt::format("libcurl {} with {}, zlib {}", info->version, ssl, info->libz_version ? info->libz_version : "(none)"));
  CURL *handle = curl_easy_init();
  note(handle != nullptr, "curl_easy_init");
  if (handle) curl_easy_cleanup(handle);
  curl_global_cleanup();
}

void check_expat() {
  int elements = 0;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &elements);
  // A lambda without captures converts to the C function pointer expat wants, so the counter
  // travels through the user data pointer.
  XML_SetStartElementHandler(parser, [](void *data, const XML_Char *, const XML_Char **) {
    ++*static_cast<int *>(data);
  });
  const char svg[] = "<svg viewBox='0 0 2 2'><path d='M0 0h2v2z'/></svg>";
  // The final 1 marks this as the last piece of input, so an element left open would be a parse
  // error.
  bool parsed = XML_Parse(parser, svg, static_cast<int>(std::strlen(svg)), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  // The two expected elements are svg and path.
  note(parsed && elements == 2, fmt::format("{} parsed {} elements", XML_ExpatVersion(), elements));
}

}  // namespace

// The checks all run even after a failure, so one report shows every broken library.
int main(int argc, char **argv) {
  check_sdl();
  check_cairo_pango_freeimage();
  check_curl();
  check_expat();
  report += fmt::format("{}\n", failures == 0 ? "all checks passed" : fmt::format("{} checks failed", failures));
  std::fputs(report.c_str(), stdout);
  if (argc > 1) {
    // The file copy is optional: if it cannot be opened, the exit status still reflects the checks
    // alone.
    if (FILE *out = std::fopen(argv[1], "w")) {
      std::fputs(report.c_str(), out);
      std::fclose(out);
    }
  }
  return failures == 0 ? 0 : 1;
}
