// On Windows the window icon's picture is read from the program's own icon resource (program.rc.in),
// whose 256-pixel image is the same PNG as assets/icon.ico: the file then carries it once. The
// bytes are put back into icon.ico's one-image layout, so everything downstream is as on Linux.
#include "assets/assets.hpp"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kp::assets {
namespace {

constexpr int icon_resource = 1;  // program.rc.in
// RT_ICON and RT_GROUP_ICON, as wide names (the headers' own follow UNICODE, which we leave unset).
const LPCWSTR icon_type = MAKEINTRESOURCEW(3), group_icon_type = MAKEINTRESOURCEW(14);

// RT_GROUP_ICON's layout: a 6-byte header, then 14-byte entries that name RT_ICON resources.
#pragma pack(push, 2)
struct GroupEntry {
  std::uint8_t width, height, colours, reserved;
  std::uint16_t planes, bits;
  std::uint32_t bytes;
  std::uint16_t id;
};
#pragma pack(pop)
static_assert(sizeof(GroupEntry) == 14);

std::span<const unsigned char> resource(LPCWSTR name, LPCWSTR type) {
  HMODULE module = ::GetModuleHandleW(nullptr);
  HRSRC found = ::FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(module, found);
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (data == nullptr) return {};
  return {static_cast<const unsigned char*>(data), ::SizeofResource(module, found)};
}

// The 256-pixel image (width byte 0) of the program's icon, as a one-image icon file.
std::vector<unsigned char> largest_icon_as_file() {
  const auto group = resource(MAKEINTRESOURCEW(icon_resource), group_icon_type);
  if (group.size() < 6) return {};
  std::uint16_t count = 0;
  std::memcpy(&count, group.data() + 4, 2);
  for (std::size_t i = 0; i < count && 6 + (i + 1) * sizeof(GroupEntry) <= group.size(); ++i) {
    GroupEntry entry{};
    std::memcpy(&entry, group.data() + 6 + i * sizeof(GroupEntry), sizeof entry);
    if (entry.width != 0 || entry.height != 0) continue;
    const auto image = resource(MAKEINTRESOURCEW(entry.id), icon_type);
    if (image.empty()) return {};
    // ICONDIR (reserved, type 1, one image) and its one ICONDIRENTRY, the image at offset 22.
    std::vector<unsigned char> file;
    file.reserve(22 + image.size());
    auto put = [&file](const void* data, std::size_t size) {
      const auto* bytes = static_cast<const unsigned char*>(data);
      file.insert(file.end(), bytes, bytes + size);
    };
    const std::uint16_t header[3] = {0, 1, 1};
    const auto size = static_cast<std::uint32_t>(image.size());
    const std::uint32_t offset = 22;
    put(header, sizeof header);
    put(&entry, 8);  // width to bits, as the group entry has them
    put(&size, 4);
    put(&offset, 4);
    put(image.data(), image.size());
    return file;
  }
  return {};
}

}  // namespace

// Empty when the program carries no such resource (a test program), which the decoder refuses.
std::span<const unsigned char> icon_ico() {
  static const std::vector<unsigned char> file = largest_icon_as_file();
  return file;
}

}  // namespace kp::assets
