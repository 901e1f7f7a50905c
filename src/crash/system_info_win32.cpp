// What reports say about a Windows machine and process: the version from RtlGetVersion (which,
// unlike GetVersionExW, does not depend on the program's manifest), the processor, and the
// loaded modules with the identities their PE headers carry.
#include "platform/win32_support.hpp"

#include <psapi.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "crash/pe_image.hpp"
#include "crash/system_info.hpp"
#include "platform/platform.hpp"

namespace kp::crash {
namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

std::optional<OSVERSIONINFOW> windows_version() {
  const auto get_version =
      platform::win32::system_function<RtlGetVersionFunction>(L"ntdll.dll", "RtlGetVersion");
  if (get_version == nullptr) return std::nullopt;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (get_version(&version) != 0) return std::nullopt;
  return version;
}

const char* native_architecture() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_ARM: return "arm";
    default: return "unknown";
  }
}

// The module's file as UTF-8; "" when the system cannot say. Paths reach 32,767 characters.
std::string module_path(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768) {
    const DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return platform::win32::narrow(buffer).value_or(std::string());
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::vector<HMODULE> module_handles() {
  std::vector<HMODULE> handles(256);
  // The list can grow between two calls while other threads load DLLs; a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    DWORD needed = 0;
    if (!::K32EnumProcessModules(::GetCurrentProcess(), handles.data(),
                                 static_cast<DWORD>(handles.size() * sizeof(HMODULE)), &needed)) {
      return {};
    }
    const std::size_t count = needed / sizeof(HMODULE);
    if (count <= handles.size()) {
      handles.resize(count);
      return handles;
    }
    handles.resize(count + 16);
  }
  return {};
}

}  // namespace

Json system_contexts(std::uint64_t memory_total) {
  Json os = Json::object();
  os["name"] = "Windows";
  if (const auto version = windows_version()) {
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%lu.%lu.%lu", version->dwMajorVersion, version->dwMinorVersion,
                  version->dwBuildNumber);
    os["version"] = text.data();
    os["build"] = std::to_string(version->dwBuildNumber);
  }
  Json device = Json::object();
  device["arch"] = native_architecture();
  device["memory_size"] = memory_total;
  device["processor_count"] = platform::logical_processor_count();
  return Json{{"os", std::move(os)}, {"device", std::move(device)}};
}

std::vector<Module> loaded_modules() {
  std::vector<Module> modules;
  for (HMODULE handle : module_handles()) {  // the program itself comes first
    MODULEINFO info{};
    if (!::K32GetModuleInformation(::GetCurrentProcess(), handle, &info, sizeof info)) continue;
    const std::span image(static_cast<const std::uint8_t*>(info.lpBaseOfDll), info.SizeOfImage);
    modules.push_back(pe_module(module_path(handle), reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll),
                                info.SizeOfImage, pe_identity(image, PeLayout::Loaded)));
  }
  return modules;
}

void add_mapped_modules(Json& images, std::string_view maps) {
  // The handler's lines: "0x<base> 0x<size> <path in UTF-8>".
  while (!maps.empty()) {
    const auto end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps = end == std::string_view::npos ? std::string_view{} : maps.substr(end + 1);
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || second + 1 >= line.size()) continue;
    const std::uint64_t base = parse_hex(line.substr(0, first));
    const std::uint64_t size = parse_hex(line.substr(first + 1, second - first - 1));
    const std::string_view path = line.substr(second + 1);
    if (base == 0 || size == 0 || images_cover(images, base)) continue;
    auto identity = pe_identity_of_file(platform::Path(path));
    // The file is read at the next start; one that changed since (a system update) says nothing.
    if (identity && identity->image_size != size) identity.reset();
    for (auto& image : images_json({pe_module(std::string(path), base, size, identity)})) {
      images.push_back(std::move(image));
    }
  }
}

}  // namespace kp::crash
