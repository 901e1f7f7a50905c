// What identifies a Windows program or DLL to the crash-report service: the PE header's time
// stamp and image size (the code id) and the CodeView record's GUID and age (the debug id).
// Portable: it reads bytes, so both a loaded image and a file on disk can be asked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crash/event.hpp"
#include "platform/path.hpp"

namespace kp::crash {

struct PeCodeView {
  std::array<std::uint8_t, 16> guid{};  // as stored: the first three fields little-endian
  std::uint32_t age = 0;
  std::string pdb_name;
};

struct PeIdentity {
  std::uint32_t timestamp = 0;
  std::uint32_t image_size = 0;
  std::optional<PeCodeView> codeview;
};

// A loaded image is laid out by relative addresses; a file on disk by its sections' offsets.
enum class PeLayout : std::uint8_t { Loaded, File };

// nullopt when the bytes are not a PE image or its headers point outside them.
std::optional<PeIdentity> pe_identity(std::span<const std::uint8_t> bytes, PeLayout layout);
// The same for a file on disk, read piecemeal (only the headers and the debug record).
std::optional<PeIdentity> pe_identity_of_file(const platform::Path& path);

// A module of type "pe"; the ids are left out when `identity` has none to give.
Module pe_module(std::string path, std::uint64_t image_addr, std::uint64_t image_size,
                 const std::optional<PeIdentity>& identity);

}  // namespace kp::crash
