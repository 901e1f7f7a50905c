// Picture decoding through FreeImage, which recognises the format from the first bytes and reads
// Windows icons that hold PNG images (gdk-pixbuf's and SDL_image's icon readers reject those).
#include "assets/icon.hpp"

#include <FreeImage.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace kp::assets {
namespace {

// FreeImage reports why a load failed through a process-wide callback; keep the last message
// of this thread so the failure can carry it.
thread_local std::string last_decoder_message;

void remember_decoder_message(FREE_IMAGE_FORMAT, const char* message) {
  last_decoder_message = message != nullptr ? message : "";
}

void prepare_decoder() {
  static const bool prepared = [] {
    // Counted by FreeImage: harmless where the shared library has already initialised itself.
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(&remember_decoder_message);
    return true;
  }();
  (void)prepared;
}

struct MemoryCloser {
  void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
struct BitmapUnloader {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Memory = std::unique_ptr<FIMEMORY, MemoryCloser>;
using Bitmap = std::unique_ptr<FIBITMAP, BitmapUnloader>;

std::string with_decoder_message(std::string text) {
  if (!last_decoder_message.empty()) {
    text += ": ";
    text += last_decoder_message;
  }
  return text;
}

}  // namespace

std::expected<DecodedIcon, std::string> decode_image_rgba(std::span<const unsigned char> bytes) {
  if (bytes.empty()) {
    return std::unexpected(std::string("no image data"));
  }
  if (bytes.size() > UINT32_MAX) {
    return std::unexpected(fmt::format("image data of {} bytes is too large", bytes.size()));
  }
  prepare_decoder();
  last_decoder_message.clear();

  // FreeImage only reads through this pointer; its memory streams are not const-correct.
  Memory memory(FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())));
  if (!memory) {
    return std::unexpected(std::string("cannot open the image data"));
  }
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory.get(), 0);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    return std::unexpected(std::string("unrecognised image format"));
  }
  const char* format_name = FreeImage_GetFormatFromFIF(format);
  // For icons stored as bitmaps, the transparency lives in a separate mask; fold it into alpha.
  const int flags = format == FIF_ICO ? ICO_MAKEALPHA : 0;
  Bitmap decoded(FreeImage_LoadFromMemory(format, memory.get(), flags));
  if (!decoded) {
    return std::unexpected(with_decoder_message(fmt::format("cannot decode the {} image", format_name)));
  }
  Bitmap rgba(FreeImage_ConvertTo32Bits(decoded.get()));
  if (!rgba) {
    return std::unexpected(
        with_decoder_message(fmt::format("cannot convert the {} image to 8-bit RGBA", format_name)));
  }

  const unsigned width = FreeImage_GetWidth(rgba.get());
  const unsigned height = FreeImage_GetHeight(rgba.get());
  if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX / 4) {
    return std::unexpected(fmt::format("the {} image has an unusable size {}x{}", format_name, width, height));
  }
  DecodedIcon icon{static_cast<int>(width), static_cast<int>(height), {}};
  icon.rgba.resize(std::size_t{width} * height * 4);
  unsigned char* out = icon.rgba.data();
  // FreeImage keeps rows bottom-up in the platform's channel order; we hand out top-down RGBA.
  for (unsigned row = 0; row < height; ++row) {
    const BYTE* line = FreeImage_GetScanLine(rgba.get(), static_cast<int>(height - 1 - row));
    for (unsigned x = 0; x < width; ++x, line += 4, out += 4) {
      out[0] = line[FI_RGBA_RED];
      out[1] = line[FI_RGBA_GREEN];
      out[2] = line[FI_RGBA_BLUE];
      out[3] = line[FI_RGBA_ALPHA];
    }
  }
  return icon;
}

}  // namespace kp::assets
