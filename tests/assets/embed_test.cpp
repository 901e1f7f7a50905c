// The compiled-in assets are the files in assets/, byte for byte.
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kp::assets {
namespace {

TEST(EmbeddedAssets, AreTheFilesTheyWereBuiltFrom) {
  struct Case {
    const char* file;
    std::span<const unsigned char> bytes;
  };
  const Case cases[] = {{"logo.svg", logo_svg()}, {"icon.ico", icon_ico()}};
  for (const Case& c : cases) {
    // Binary mode prevents newline translation, which would change bytes on Windows.
    std::ifstream in(std::string(KP_ASSETS_DIR) + "/" + c.file, std::ios::binary);
    const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that cannot be opened also reads as empty, so a wrong path stops here.
    ASSERT_FALSE(file.empty()) << c.file;
    // ranges::equal compares lengths too, so a shortened asset fails.
    EXPECT_TRUE(std::ranges::equal(c.bytes, file)) << c.file;
  }
}

}  // namespace
}  // namespace kp::assets
