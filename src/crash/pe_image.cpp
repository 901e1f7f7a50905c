#include "crash/pe_image.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kp::crash {
namespace {

constexpr std::uint16_t pe32_magic = 0x10b;
constexpr std::uint16_t pe32_plus_magic = 0x20b;
constexpr std::uint32_t debug_directory_index = 6;
constexpr std::uint32_t debug_type_codeview = 2;
constexpr std::size_t debug_entry_size = 28;
constexpr std::size_t section_entry_size = 40;
// Bounds for values read from the image, so that a damaged one cannot make us loop or allocate
// without end: the format allows at most 96 sections; real images carry a handful of debug
// entries and a path of a few hundred bytes.
constexpr std::uint16_t max_sections = 96;
constexpr std::size_t max_debug_entries = 64;
constexpr std::size_t max_pdb_name = 1024;

struct Section {
  std::uint32_t virtual_address;
  std::uint32_t raw_offset;
  std::uint32_t raw_size;
};

// Reads little-endian values through `read(offset, out, size)`, which fails when the bytes are
// not all there.
template <class Read>
class Reader {
 public:
  explicit Reader(Read read) : read_(std::move(read)) {}

  bool bytes(std::uint64_t offset, void* out, std::size_t size) const { return read_(offset, out, size); }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const { return little_endian<4>(offset); }
  std::optional<std::uint16_t> u16(std::uint64_t offset) const {
    auto value = little_endian<2>(offset);
    return value ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value)) : std::nullopt;
  }

 private:
  template <std::size_t N>
  std::optional<std::uint32_t> little_endian(std::uint64_t offset) const {
    std::array<std::uint8_t, N> raw{};
    if (!read_(offset, raw.data(), N)) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = N; i-- > 0;) value = (value << 8) | raw[i];
    return value;
  }

  Read read_;
};

template <class Read>
std::optional<PeCodeView> codeview_at(const Reader<Read>& in, std::uint64_t offset, std::uint32_t size) {
  constexpr std::size_t fixed = 4 + 16 + 4;  // "RSDS", GUID, age
  if (size < fixed) return std::nullopt;
  std::array<char, 4> signature{};
  if (!in.bytes(offset, signature.data(), signature.size()) || std::string_view(signature.data(), 4) != "RSDS") {
    return std::nullopt;
  }
  PeCodeView view;
  if (!in.bytes(offset + 4, view.guid.data(), view.guid.size())) return std::nullopt;
  const auto age = in.u32(offset + 20);
  if (!age) return std::nullopt;
  view.age = *age;
  // The path that follows is NUL-terminated within the record.
  std::string name(std::min<std::size_t>(size - fixed, max_pdb_name), '\0');
  if (!name.empty() && in.bytes(offset + fixed, name.data(), name.size())) {
    name.resize(std::min(name.find('\0'), name.size()));
    view.pdb_name = std::move(name);
  }
  return view;
}

template <class Read>
std::optional<PeIdentity> parse(const Reader<Read>& in, PeLayout layout) {
  if (in.u16(0) != std::optional<std::uint16_t>(0x5a4d)) return std::nullopt;  // "MZ"
  const auto pe = in.u32(0x3c);
  if (!pe || in.u32(*pe) != std::optional<std::uint32_t>(0x00004550)) return std::nullopt;  // "PE\0\0"
  const std::uint64_t coff = *pe + 4;
  const auto section_count = in.u16(coff + 2);
  const auto timestamp = in.u32(coff + 4);
  const auto optional_size = in.u16(coff + 16);
  if (!section_count || !timestamp || !optional_size) return std::nullopt;

  const std::uint64_t optional = coff + 20;
  const auto magic = in.u16(optional);
  if (magic != pe32_magic && magic != pe32_plus_magic) return std::nullopt;
  const auto image_size = in.u32(optional + 56);
  if (!image_size) return std::nullopt;
  PeIdentity identity{.timestamp = *timestamp, .image_size = *image_size, .codeview = std::nullopt};

  const std::uint64_t directories = optional + (magic == pe32_plus_magic ? 112 : 96);
  const auto directory_count = in.u32(directories - 4);
  if (!directory_count || *directory_count <= debug_directory_index ||
      directories + 8 * (debug_directory_index + 1) > optional + *optional_size) {
    return identity;
  }
  const auto debug_rva = in.u32(directories + 8 * debug_directory_index);
  const auto debug_size = in.u32(directories + 8 * debug_directory_index + 4);
  if (!debug_rva || !debug_size || *debug_rva == 0) return identity;

  // In a file, a relative address lies in the section that covers it.
  std::vector<Section> sections;
  if (layout == PeLayout::File) {
    if (*section_count > max_sections) return std::nullopt;
    const std::uint64_t table = optional + *optional_size;
    for (std::uint16_t i = 0; i < *section_count; ++i) {
      const std::uint64_t entry = table + section_entry_size * i;
      const auto vaddr = in.u32(entry + 12), rsize = in.u32(entry + 16), roffset = in.u32(entry + 20);
      if (!vaddr || !rsize || !roffset) return std::nullopt;
      sections.push_back({*vaddr, *roffset, *rsize});
    }
  }
  auto offset_of = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
    if (layout == PeLayout::Loaded) return rva;
    for (const Section& s : sections) {
      if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) {
        return std::uint64_t{s.raw_offset} + (rva - s.virtual_address);
      }
    }
    return std::nullopt;
  };

  const auto table = offset_of(*debug_rva);
  if (!table) return identity;
  const std::size_t entries = std::min<std::size_t>(*debug_size / debug_entry_size, max_debug_entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint64_t entry = *table + debug_entry_size * i;
    const auto type = in.u32(entry + 12), size = in.u32(entry + 16), rva = in.u32(entry + 20),
               file_offset = in.u32(entry + 24);
    if (!type || !size || !rva || !file_offset) break;
    if (*type != debug_type_codeview) continue;
    // A record the loader does not map has no relative address.
    const std::uint64_t record = layout == PeLayout::Loaded ? *rva : *file_offset;
    if (record == 0) continue;
    if (auto view = codeview_at(in, record, *size)) {
      identity.codeview = std::move(view);
      break;
    }
  }
  return identity;
}

std::string hex_text(const char* format, std::uint32_t value) {
  std::array<char, 16> out{};
  std::snprintf(out.data(), out.size(), format, static_cast<unsigned>(value));
  return out.data();
}

}  // namespace

std::optional<PeIdentity> pe_identity(std::span<const std::uint8_t> bytes, PeLayout layout) {
  const Reader in([bytes](std::uint64_t offset, void* out, std::size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    std::copy_n(bytes.data() + offset, size, static_cast<std::uint8_t*>(out));
    return true;
  });
  return parse(in, layout);
}

std::optional<PeIdentity> pe_identity_of_file(const platform::Path& path) {
  // A regular file only: a path named in a crash report must never hold up the reader.
  auto file = platform::InputFile::open_regular(path);
  if (!file) return std::nullopt;
  const Reader in([&file](std::uint64_t offset, void* out, std::size_t size) { return file->read_at(offset, out, size); });
  return parse(in, PeLayout::File);
}

Module pe_module(std::string path, std::uint64_t image_addr, std::uint64_t image_size,
                 const std::optional<PeIdentity>& identity) {
  Module module;
  module.type = "pe";
  module.code_file = std::move(path);
  module.image_addr = image_addr;
  module.image_size = image_size;
  if (!identity) return module;
  // The service's forms: time stamp as eight upper-case digits then the size in lower case;
  // the GUID as a debug id followed by the age in hex when there is one.
  module.code_id = hex_text("%08X", identity->timestamp) + hex_text("%x", identity->image_size);
  if (const auto& view = identity->codeview) {
    module.debug_id = debug_id_from_guid(view->guid);
    if (view->age != 0) {
      module.debug_id += '-';  // piecewise: GCC 12's -Wrestrict misreads "-" + string at -O3
      module.debug_id += hex_text("%x", view->age);
    }
    module.debug_file = view->pdb_name;
  }
  return module;
}

}  // namespace kp::crash
