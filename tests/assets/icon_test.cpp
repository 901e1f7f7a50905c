// The window icon: its file layout, decoding it to RGBA, and the checks on the pixel block.
#include "assets/assets.hpp"
#include "assets/icon.hpp"
#include "png_header.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kp::assets {
namespace {

using testing::ends_with_iend;
using testing::read_png_header;

// Reads `size` bytes starting at `at`, lowest byte first. The loop runs from the last byte down,
// so the bytes 0x20 0x01 give 0x0120, which is 288. The caller must make sure that the bytes
// exist, and `size` may be at most 4, the width of the result.
std::uint32_t little_endian(std::span<const unsigned char> bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  }
  return value;
}

TEST(IconFile, HeaderFollowsTheIconLayout) {
  const auto ico = icon_ico();
  // 22 is the 6-byte file header plus one 16-byte directory entry. The check lets the fields below
  // be read and keeps size() - 22 from wrapping around.
  ASSERT_GT(ico.size(), 22u);
  struct Field {
    const char* name;
    std::size_t offset;
    int size;
    std::uint32_t value;
  };
  // The last two rows tie the layout together: the image starts right after the single entry and
  // its size is everything that remains. Width and height have one byte each, which cannot hold
  // 256, hence the 0.
  const Field fields[] = {
      {"reserved", 0, 2, 0},
      {"type", 2, 2, 1},
      {"image count", 4, 2, 1},
      {"width (0 means 256)", 6, 1, 0},
      {"height (0 means 256)", 7, 1, 0},
      {"palette colour count", 8, 1, 0},
      {"reserved", 9, 1, 0},
      {"colour planes", 10, 2, 1},
      {"bits per pixel", 12, 2, 32},
      {"image data size", 14, 4, static_cast<std::uint32_t>(ico.size() - 22)},
      {"image data offset", 18, 4, 22},
  };
  for (const Field& field : fields) {
    EXPECT_EQ(little_endian(ico, field.offset, field.size), field.value) << field.name;
  }
}

TEST(IconFile, HoldsOne256PixelRgbaPngFillingTheRest) {
  const auto png = icon_ico().subspan(22);
  const auto header = read_png_header(png);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 256u);
  EXPECT_EQ(header->height, 256u);
  EXPECT_EQ(header->bit_depth, 8);
  EXPECT_EQ(header->colour_type, 6);  // RGBA
  EXPECT_EQ(header->compression, 0);
  EXPECT_EQ(header->filter, 0);
  EXPECT_EQ(header->interlace, 0);
  // The PNG span runs to the end of the file, so finding the end chunk there means nothing follows
  // the picture.
  EXPECT_TRUE(ends_with_iend(png));
}

// The Windows program's icon resource (assets/program.ico): the sizes Windows asks for, each a PNG
// drawn at its size, and as its 256 one the very image of icon.ico, which the Windows program
// takes from the resource instead of carrying it twice.
TEST(ProgramIcon, HoldsEverySizeWindowsAsksForAndIconIcosImage) {
  // Read from the source assets at run time, unlike icon_ico(). Binary mode keeps line-end bytes
  // unchanged on Windows, and a file that cannot be opened gives an empty vector, which the size
  // check below reports.
  std::ifstream in(std::string(KP_ASSETS_DIR) + "/program.ico", std::ios::binary);
  const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::span<const unsigned char> ico(file);
  ASSERT_GT(ico.size(), 6u);
  EXPECT_EQ(little_endian(ico, 0, 2), 0u);
  EXPECT_EQ(little_endian(ico, 2, 2), 1u);
  const std::uint32_t count = little_endian(ico, 4, 2);
  // The directory has 16 bytes per entry after the 6-byte header, so 8 entries need 134 bytes.
  // Checked before the loop reads any entry.
  ASSERT_GE(ico.size(), 6 + 16 * std::size_t{count});

  std::vector<std::uint32_t> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t width = little_endian(ico, entry, 1), height = little_endian(ico, entry + 1, 1);
    const std::uint32_t length = little_endian(ico, entry + 8, 4), offset = little_endian(ico, entry + 12, 4);
    // Widening the offset first keeps the sum from wrapping in 32 bits, where 0xFFFFFFFF + 1 would
    // be 0 and pass. subspan does not check its range, so this must come before it.
    ASSERT_LE(std::size_t{offset} + length, ico.size()) << "entry " << i;
    const auto png = ico.subspan(offset, length);
    const auto header = read_png_header(png);
    ASSERT_TRUE(header.has_value()) << "entry " << i;
    // The directory writes 256 as 0, while the PNG header holds the real number.
    const std::uint32_t side = width == 0 ? 256 : width;
    EXPECT_EQ(header->width, side);
    EXPECT_EQ(header->height, height == 0 ? 256 : height);
    EXPECT_EQ(header->colour_type, 6) << side;  // RGBA
    EXPECT_EQ(little_endian(ico, entry + 6, 2), 32u) << side;
    EXPECT_TRUE(ends_with_iend(png)) << side;
    if (side == 256) {
      EXPECT_TRUE(std::ranges::equal(png, icon_ico().subspan(22))) << "not icon.ico's image";
    }
    sizes.push_back(side);
  }
  // Compares the order too, so a missing, repeated or moved size fails.
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 20, 24, 32, 40, 48, 64, 256}));
}

// Points at the red byte of a pixel, with alpha at [3]. Rows follow each other without padding: in
// a 256-wide icon, pixel (128, 128) begins at byte (128 * 256 + 128) * 4 = 131584. Coordinates are
// not checked, and the pointer is good as long as the icon keeps its pixel vector.
const unsigned char* pixel(const DecodedIcon& icon, int x, int y) {
  return icon.rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(icon.width) + x) * 4;
}

TEST(DecodeImage, IconGivesA256PixelRgbaPictureOnATransparentGround) {
  auto decoded = decode_image_rgba(icon_ico());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 256);
  EXPECT_EQ(decoded->height, 256);
  ASSERT_EQ(decoded->rgba.size(), 256u * 256u * 4u);

  std::size_t transparent = 0, opaque = 0;
  // Starts at 3 to visit the alpha bytes alone. Half-transparent edge pixels fall into neither
  // count.
  for (std::size_t i = 3; i < decoded->rgba.size(); i += 4) {
    transparent += decoded->rgba[i] == 0;
    opaque += decoded->rgba[i] == 255;
  }
  EXPECT_GT(transparent, 1000u);     // the corners around the rounded square
  EXPECT_GT(opaque, 256u * 200u);    // the square itself
  EXPECT_EQ(pixel(*decoded, 0, 0)[3], 0);
  EXPECT_EQ(pixel(*decoded, 255, 255)[3], 0);
  EXPECT_EQ(pixel(*decoded, 128, 128)[3], 255);

  // The pixels are moved out on the next line, so the checks that read them have to stand above
  // it.
  const int width = decoded->width, height = decoded->height;
  auto icon = make_window_icon(width, height, std::move(decoded->rgba));
  ASSERT_TRUE(icon.has_value()) << icon.error();
  EXPECT_EQ(icon->width, 256);
}

// cairo reads the icon's PNG on its own; the decoder must agree on rows, columns and channels.
TEST(DecodeImage, IconPixelsMatchAnIndependentPngReader) {
  auto decoded = decode_image_rgba(icon_ico());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();

  // cairo pulls the file piece by piece through a C callback, which cannot capture; the bytes
  // still to be read therefore travel through the closure pointer.
  struct Reader {
    std::span<const unsigned char> rest;
  } reader{icon_ico().subspan(22)};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // Asking for more than is left has to be an error, as the copy below would run past the
        // end of the icon.
        if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->rest.data(), length);
        r->rest = r->rest.subspan(length);
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  // cairo reports a failed read through the surface's status and not by a null pointer.
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(surface), decoded->width);
  ASSERT_EQ(cairo_image_surface_get_height(surface), decoded->height);

  const unsigned char* data = cairo_image_surface_get_data(surface);
  // cairo may pad its rows, so they are addressed by stride, while the decoded pixels are packed.
  const int stride = cairo_image_surface_get_stride(surface);
  int mismatches = 0;
  for (int y = 0; y < decoded->height; ++y) {
    for (int x = 0; x < decoded->width; ++x) {
      std::uint32_t argb;  // premultiplied, native endian
      // The pixel is one native 32-bit number, so the shifts find alpha and the colours on either
      // byte order.
      std::memcpy(&argb, data + y * stride + x * 4, 4);
      const unsigned char* rgba = pixel(*decoded, x, y);
      const unsigned alpha = argb >> 24;
      bool same = rgba[3] == alpha;
      // Colours are compared where the pixel is opaque. Elsewhere cairo stores them multiplied by
      // alpha: a red of 200 at alpha 128 becomes about 100 and could not match the decoder's plain
      // value.
      if (alpha == 255) {
        same = same && rgba[0] == ((argb >> 16) & 0xff) && rgba[1] == ((argb >> 8) & 0xff) &&
               rgba[2] == (argb & 0xff);
      }
      // Counting gives one failure with a total instead of up to 65536 separate messages.
      mismatches += !same;
    }
  }
  // `data` belongs to the surface, so it is released after the last pixel has been read.
  cairo_surface_destroy(surface);
  EXPECT_EQ(mismatches, 0);
}

TEST(DecodeImage, RejectsWhatIsNoPicture) {
  const auto ico = icon_ico();
  std::vector<unsigned char> noise(4096);
  // A constant seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto& byte : noise) byte = static_cast<unsigned char>(random());
  std::vector<unsigned char> damaged(ico.begin(), ico.end());
  // Overwrites bytes 200 to 2199 and leaves the icon header and the start of the PNG intact, so
  // the decoder gets past them before it meets the damage. The icon must be at least 2200 bytes
  // long.
  std::fill(damaged.begin() + 200, damaged.begin() + 2200, 0x55);  // inside the compressed pixels
  const std::string text = "this is not a picture";

  struct Case {
    const char* name;
    std::span<const unsigned char> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"text", {reinterpret_cast<const unsigned char*>(text.data()), text.size()}},
      {"random bytes", noise},
      {"icon header alone", ico.first(22)},
      {"icon cut inside its PNG", ico.first(400)},
      {"icon with damaged pixel data", damaged},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_image_rgba(c.bytes);
    EXPECT_FALSE(decoded.has_value()) << c.name;
    // error() may be read only when there is no value, and EXPECT_FALSE does not stop the loop.
    if (!decoded.has_value()) {
      EXPECT_FALSE(decoded.error().empty()) << c.name;
    }
  }
}

TEST(WindowIcon, ChecksThatThePixelBlockMatchesItsSize) {
  struct Case {
    const char* name;
    int width, height;
    std::size_t bytes;
    // Fragments the message must contain, so that it names the size and byte counts without the
    // whole wording being pinned.
    std::vector<std::string> error_mentions;  // empty: the icon is built
  };
  // The block must hold width * height * 4 bytes: 3 x 2 needs 24. 12 bytes are a multiple of 4 but
  // short of the 16 that 2 x 2 needs. 65536 x 65536 needs 17179869184, which would wrap to 0 in 32
  // bits. For 0 x 0 and -2 x -2 the product equals the bytes given, 0 and 16, so the sides
  // themselves have to be checked.
  const Case cases[] = {
      {"exact", 3, 2, 24, {}},
      {"full size", 256, 256, 256 * 256 * 4, {}},
      {"not a multiple of 4", 2, 2, 15, {"15", "multiple of 4"}},
      {"one pixel short", 2, 2, 12, {"2x2", "16", "12"}},
      {"one pixel over", 256, 256, 256 * 256 * 4 + 4, {"256x256", "262144", "262148"}},
      {"size too large for the data", 65536, 65536, 16, {"65536x65536", "17179869184"}},
      {"no pixels", 0, 0, 0, {"0x0"}},
      {"negative size", -2, -2, 16, {"-2x-2"}},
  };
  for (const Case& c : cases) {
    const auto icon = make_window_icon(c.width, c.height, std::vector<unsigned char>(c.bytes, 0x7f));
    if (c.error_mentions.empty()) {
      ASSERT_TRUE(icon.has_value()) << c.name << ": " << icon.error();
      EXPECT_EQ(icon->width, c.width);
      EXPECT_EQ(icon->height, c.height);
      EXPECT_EQ(icon->rgba.size(), c.bytes);
      continue;
    }
    ASSERT_FALSE(icon.has_value()) << c.name;
    for (const std::string& word : c.error_mentions) {
      EXPECT_NE(icon.error().find(word), std::string::npos) << c.name << ": " << icon.error();
    }
  }
}

}  // namespace
}  // namespace kp::assets
