#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

#include <algorithm>
#include <array>
#include <fstream>
#include <string>

#include "crash/system_info.hpp"
#include "platform/platform.hpp"

namespace kp::crash {
namespace {

constexpr std::uint32_t nt_gnu_build_id = 3;

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

std::size_t align_up(std::size_t value, std::size_t alignment) {
  return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

// The GNU build id in a block of ELF notes, "" when there is none.
std::string build_id_from_notes(const unsigned char* data, std::size_t size, std::size_t alignment) {
  alignment = alignment == 8 ? 8 : 4;
  std::size_t offset = 0;
  while (offset + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) note{};
    std::copy_n(data + offset, sizeof note, reinterpret_cast<unsigned char*>(&note));
    const std::size_t name_at = offset + sizeof note;
    const std::size_t desc_at = name_at + align_up(note.n_namesz, alignment);
    const std::size_t next = desc_at + align_up(note.n_descsz, alignment);
    if (desc_at > size || next > size || next <= offset) break;
    if (note.n_type == nt_gnu_build_id && note.n_namesz == 4 &&
        std::equal(data + name_at, data + name_at + 4, reinterpret_cast<const unsigned char*>("GNU\0"))) {
      return hex(data + desc_at, note.n_descsz);
    }
    offset = next;
  }
  return {};
}

Module make_module(std::string path, std::uint64_t addr, std::uint64_t size, std::string build_id) {
  Module module;
  module.code_file = std::move(path);
  module.image_addr = addr;
  module.image_size = size;
  if (!build_id.empty()) {
    module.debug_id = debug_id_from_build_id(build_id);
    module.code_id = std::move(build_id);
  }
  return module;
}

std::string executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

int collect_module(dl_phdr_info* info, std::size_t, void* data) {
  auto* modules = static_cast<std::vector<Module>*>(data);
  std::uint64_t lowest = UINT64_MAX;
  std::uint64_t highest = 0;
  std::string build_id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      lowest = std::min<std::uint64_t>(lowest, header.p_vaddr);
      highest = std::max<std::uint64_t>(highest, header.p_vaddr + header.p_memsz);
    } else if (header.p_type == PT_NOTE && build_id.empty()) {
      const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
      build_id = build_id_from_notes(notes, header.p_memsz, header.p_align);
    }
  }
  if (lowest == UINT64_MAX) return 0;
  std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.empty()) {
    if (!modules->empty()) return 0;  // only the program itself is listed without a name
    name = executable_path();
  }
  modules->push_back(make_module(std::move(name), info->dlpi_addr + lowest, highest - lowest, std::move(build_id)));
  return 0;
}

// The build id of an ELF file on disk, read from its note segments. Only a regular file is
// read: a path in a report may name a FIFO or a device, which must not hold up the sender.
std::string build_id_of_file(const std::string& path) {
  auto file = platform::InputFile::open_regular(path);
  if (!file) return {};
  ElfW(Ehdr) header{};
  if (!file->read_at(0, &header, sizeof header)) return {};
  if (!std::equal(header.e_ident, header.e_ident + SELFMAG, ELFMAG) || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > 256) {
    return {};
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment{};
    if (!file->read_at(header.e_phoff + i * sizeof segment, &segment, sizeof segment)) return {};
    if (segment.p_type != PT_NOTE || segment.p_filesz > 64 * 1024) continue;
    std::string notes(segment.p_filesz, '\0');
    if (!file->read_at(segment.p_offset, notes.data(), notes.size())) return {};
    auto id = build_id_from_notes(reinterpret_cast<const unsigned char*>(notes.data()), notes.size(), segment.p_align);
    if (!id.empty()) return id;
  }
  return {};
}

// KEY=value or KEY="value" lines of os-release.
std::string os_release_value(const std::string& text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

std::string read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(16 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

}  // namespace

Json system_contexts(std::uint64_t memory_total) {
  utsname names{};
  const bool have_names = ::uname(&names) == 0;
  Json os = Json::object();
  os["name"] = have_names ? names.sysname : "Linux";
  if (have_names) {
    os["version"] = names.release;
    os["kernel_version"] = names.release;
    os["build"] = names.version;
  }
  std::string release = read_small_file("/etc/os-release");
  if (release.empty()) release = read_small_file("/usr/lib/os-release");
  if (!release.empty()) {
    Json distribution = Json::object();
    distribution["name"] = os_release_value(release, "ID");
    distribution["version"] = os_release_value(release, "VERSION_ID");
    distribution["pretty_name"] = os_release_value(release, "PRETTY_NAME");
    os["distribution"] = std::move(distribution);
  }
  Json device = Json::object();
  device["arch"] = have_names ? names.machine : "";
  device["memory_size"] = memory_total;
  device["processor_count"] = platform::logical_processor_count();
  Json contexts{{"os", std::move(os)}, {"device", std::move(device)}};
#ifdef __GLIBC__
  contexts["runtime"] = Json{{"name", "glibc"}, {"version", gnu_get_libc_version()}};
#endif
  return contexts;
}

std::vector<Module> loaded_modules() {
  std::vector<Module> modules;
  dl_iterate_phdr(&collect_module, &modules);
  return modules;
}

void add_mapped_modules(Json& images, std::string_view maps) {
  std::vector<Module> found;
  while (!maps.empty()) {
    const auto end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps = end == std::string_view::npos ? std::string_view{} : maps.substr(end + 1);
    // start-end perms offset dev inode path
    std::array<std::string_view, 5> fields{};
    for (auto& field : fields) {
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      field = line.substr(0, line.find(' '));
      line.remove_prefix(field.size());
    }
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (!line.starts_with('/')) continue;  // anonymous memory, the stack, [vdso] and the like
    const auto dash = fields[0].find('-');
    if (dash == std::string_view::npos) continue;
    const std::uint64_t start = parse_hex(fields[0].substr(0, dash));
    const std::uint64_t stop = parse_hex(fields[0].substr(dash + 1));
    const std::uint64_t offset = parse_hex(fields[2]);
    std::string path(line);
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    if (!found.empty() && found.back().code_file == path && start >= found.back().image_addr) {
      found.back().image_size = std::max(found.back().image_size, stop - found.back().image_addr);
      continue;
    }
    if (offset != 0 || stop <= start || images_cover(images, start)) continue;
    found.push_back(make_module(path, start, stop - start, {}));
  }
  for (auto& module : found) {
    auto with_id = make_module(module.code_file, module.image_addr, module.image_size, build_id_of_file(module.code_file));
    for (auto& image : images_json({with_id})) images.push_back(std::move(image));
  }
}

}  // namespace kp::crash
