// Identities of Windows images, read from a small PE built here in both of its layouts: as a
// file on disk and as the loader maps it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <vector>

#include "crash/pe_image.hpp"
#include "fixture.hpp"

namespace kp::crash {
namespace {

// Where the PE signature starts. The offsets below build on it, so moving it moves all the headers
// together.
constexpr std::uint32_t pe_offset = 0x80;
// Skips the 4-byte signature and the 20-byte file header, which gives 0x98.
constexpr std::uint32_t optional_offset = pe_offset + 24;
// The 240 bytes are 112 of fixed fields plus 16 directories of 8 bytes. The table starts at 0x188
// and its single 40-byte entry ends at 0x1B0, well before the section data at 0x400.
constexpr std::uint32_t section_table = optional_offset + 240;  // PE32+ with 16 directories
// Differs from the file offset below, so a reader that mixes up the two layouts looks in the wrong
// place and fails.
constexpr std::uint32_t rdata_rva = 0x1000;
constexpr std::uint32_t rdata_file = 0x400;
constexpr std::uint32_t rdata_size = 0x200;
// Also the length of the loaded buffer, so it must reach past the section's end at 0x1200.
constexpr std::uint32_t image_size = 0x3000;
constexpr std::uint32_t time_stamp = 0x5F3E2A10;

// What a test may vary in the image; the defaults give a complete one.
struct Options {
  std::uint32_t age = 2;
  bool debug_directory = true;
  std::uint32_t record_size = 0;  // 0: the record's real size
};

// Writes the lowest byte first whatever the host's byte order, so 0x80 becomes 80 00 00 00. There
// is no bounds check: the four bytes from `at` must lie inside the vector.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// One section, .rdata, holding the debug directory and its CodeView record. `loaded` places the
// section at its relative address, as the loader does; otherwise at its file offset.
std::vector<std::uint8_t> make_pe(bool loaded, const Options& options = {}) {
  // 0x600 bytes as a file, 0x3000 when loaded. Everything starts as zero, so fields not set below
  // read as zero.
  std::vector<std::uint8_t> bytes(loaded ? image_size : rdata_file + rdata_size, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // The field at 0x3c of the DOS header tells a reader where the PE signature is.
  put32(bytes, 0x3c, pe_offset);
  std::memcpy(&bytes[pe_offset], "PE\0\0", 4);
  put16(bytes, pe_offset + 4, 0x8664);
  put16(bytes, pe_offset + 6, 1);  // sections
  put32(bytes, pe_offset + 8, time_stamp);
  put16(bytes, pe_offset + 20, 240);  // optional header size
  put16(bytes, optional_offset, 0x20b);
  put32(bytes, optional_offset + 56, image_size);
  // The number of directories. The debug directory is number 6, so a smaller count could hide it.
  put32(bytes, optional_offset + 108, 16);
  const std::string pdb = "C:\\build\\kestrel.pdb";
  // 4 bytes of signature, 16 of GUID and 4 of age make 24; the path's 20 characters and its
  // closing zero bring the record to 45.
  const std::uint32_t record_size = 24 + static_cast<std::uint32_t>(pdb.size()) + 1;
  if (options.debug_directory) {
    // Directory entries take 8 bytes each, so number 6 begins 48 bytes after the first. It holds
    // an address and then a size; 28 is the size of one debug entry.
    put32(bytes, optional_offset + 112 + 8 * 6, rdata_rva);
    put32(bytes, optional_offset + 112 + 8 * 6 + 4, 28);
  }
  std::memcpy(&bytes[section_table], ".rdata", 6);
  // Size in memory, relative address, size in the file, file offset. With these a reader of the
  // file turns address 0x1040 into offset 0x440.
  put32(bytes, section_table + 8, rdata_size);
  put32(bytes, section_table + 12, rdata_rva);
  put32(bytes, section_table + 16, rdata_size);
  put32(bytes, section_table + 20, rdata_file);

  const std::uint32_t section = loaded ? rdata_rva : rdata_file;
  put32(bytes, section + 12, 2);  // CodeView
  put32(bytes, section + 16, options.record_size != 0 ? options.record_size : record_size);
  // The entry gives the record's place twice, as a relative address for the loaded layout and as
  // an offset for the file.
  put32(bytes, section + 20, rdata_rva + 0x40);
  put32(bytes, section + 24, rdata_file + 0x40);
  const std::uint32_t record = section + 0x40;
  std::memcpy(&bytes[record], "RSDS", 4);
  // Gives the bytes 00, 11, 22 up to FF, so a misplaced byte shows at once in the text. The
  // largest, 0x11 times 15, is 255 and still fits.
  for (std::uint8_t i = 0; i < 16; ++i) bytes[record + 4 + i] = static_cast<std::uint8_t>(0x11 * i);
  // The bytes 00 11 22 33 become 33 22 11 00, which read as a little-endian number give 00112233,
  // the start of the expected text.
  std::swap(bytes[record + 4], bytes[record + 7]);  // the GUID's first fields are little-endian
  std::swap(bytes[record + 5], bytes[record + 6]);
  std::swap(bytes[record + 8], bytes[record + 9]);
  std::swap(bytes[record + 10], bytes[record + 11]);
  put32(bytes, record + 20, options.age);
  std::memcpy(&bytes[record + 24], pdb.c_str(), pdb.size() + 1);
  return bytes;
}

// Passes a missing identity on as it is, so the same call covers images with and without one.
Module module_of(const std::vector<std::uint8_t>& bytes, PeLayout layout) {
  return pe_module("C:\\kp\\kestrel.exe", 0x140000000, image_size, pe_identity(bytes, layout));
}

constexpr const char* guid_text = "00112233-4455-6677-8899-aabbccddeeff";

TEST(PeImage, IdentityIsTheSameFromEitherLayoutAndInTheServicesForm) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PeLayout layout;
    std::string debug_id;
    std::string debug_file;
  };
  // The oversized record tests the bounds check: 0x440 plus 0xFFFFFF00 wraps to 0x340 in 32 bits,
  // which would seem to lie inside the 0x600 bytes.
  const Case cases[] = {
      {"loaded image", make_pe(true), PeLayout::Loaded, std::string(guid_text) + "-2", "C:\\build\\kestrel.pdb"},
      {"file on disk", make_pe(false), PeLayout::File, std::string(guid_text) + "-2", "C:\\build\\kestrel.pdb"},
      {"age zero has no suffix", make_pe(true, {.age = 0}), PeLayout::Loaded, guid_text, "C:\\build\\kestrel.pdb"},
      {"no debug directory", make_pe(false, {.debug_directory = false}), PeLayout::File, "", ""},
      // Read with the wrong layout, the directory's address lies beyond the bytes.
      {"file read as loaded", make_pe(false), PeLayout::Loaded, "", ""},
      // A record claiming more bytes than there are keeps its id and loses only the path.
      {"oversized record", make_pe(false, {.record_size = 0xFFFFFF00}), PeLayout::File, std::string(guid_text) + "-2",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Module module = module_of(c.bytes, c.layout);
    EXPECT_EQ(module.type, "pe");
    // The time stamp in hex followed by the image size in hex: 5F3E2A10 and 3000. Both come from
    // the headers, so rows without a readable debug directory have it too.
    EXPECT_EQ(module.code_id, "5F3E2A103000");
    EXPECT_EQ(module.debug_id, c.debug_id);
    EXPECT_EQ(module.debug_file, c.debug_file);
  }
}

TEST(PeImage, DamagedOrForeignBytesHaveNoIdentity) {
  // Each case starts from a valid file and damages one thing, so a failure points to the check
  // that is missing.
  auto not_mz = make_pe(false);
  not_mz[0] = 'X';
  auto far_header = make_pe(false);
  // Adding the 24 bytes of signature and file header to this offset wraps to 8 in 32 bits, so the
  // bounds check must not rely on such a sum.
  put32(far_header, 0x3c, 0xFFFFFFF0);
  auto bad_magic = make_pe(false);
  put16(bad_magic, optional_offset, 0x107);
  auto truncated = make_pe(false);
  // Ends 16 bytes into the optional header: the signature and file header are whole, but the image
  // size field is cut off.
  truncated.resize(pe_offset + 40);
  auto many_sections = make_pe(false);
  put16(many_sections, pe_offset + 6, 0xFFFF);

  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"empty", {}},
      {"not MZ", not_mz},
      {"header offset beyond the end", far_header},
      {"unknown optional header", bad_magic},
      {"cut inside the headers", truncated},
      {"more sections than the format allows", many_sections},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(pe_identity(bytes, PeLayout::File).has_value());
    // A module without an identity is still built, with empty ids.
    const Module module = pe_module("x.dll", 0x1000, 0x2000, pe_identity(bytes, PeLayout::File));
    EXPECT_EQ(module.code_id, "");
    EXPECT_EQ(module.debug_id, "");
  }
}

TEST(PeImage, FileIsReadFromDisk) {
  testing::ScratchDir scratch;
  const auto bytes = make_pe(false);
  const auto path = scratch.path() / "kestrel.exe";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const auto identity = pe_identity_of_file(path);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->timestamp, time_stamp);
  EXPECT_EQ(identity->image_size, image_size);
  ASSERT_TRUE(identity->codeview.has_value());
  EXPECT_EQ(identity->codeview->age, 2U);
  EXPECT_FALSE(pe_identity_of_file(scratch.path() / "missing.exe").has_value());
}

TEST(PeImage, OnlyRegularFilesAreReadAndNothingWaitsForAWriter) {
  testing::ScratchDir scratch;
  const testing::Fifo fifo(scratch.path() / "planted.dll");
  // Runs on its own thread so the test can stop waiting after ten seconds if the read blocks.
  auto reading = std::async(std::launch::async, [&] { return pe_identity_of_file(fifo.path()).has_value(); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Needed before FAIL() returns: the future's destructor waits for its thread, and it runs
    // before the Fifo's destructor, which would otherwise be the one to release the reader.
    fifo.release_waiting_reader();
    FAIL() << "the reader waited for a writer";
  }
  EXPECT_FALSE(reading.get());
  // On Linux a directory can be opened for reading, so a successful open alone does not prove that
  // the path is a regular file.
  EXPECT_FALSE(pe_identity_of_file(scratch.path()).has_value()) << "a directory";
}

}  // namespace
}  // namespace kp::crash
