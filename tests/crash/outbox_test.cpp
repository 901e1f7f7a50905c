#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "crash/outbox.hpp"
#include "fixture.hpp"

namespace kp::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The temporary stream closes at the end of its statement, so the bytes are on file before the
// time is set. A later flush would make the file new again.
void write_aged(const fs::path& file, std::string_view bytes, fs::file_time_type::duration age) {
  std::ofstream(file, std::ios::binary) << bytes;
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

std::vector<std::string> names(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.filename().string());
  return out;
}

TEST(Outbox, PreparesAPrivateFolder) {
  testing::ScratchDir scratch;
  // None of the three levels exists yet, so prepare() has to create the parents too.
  Outbox outbox(scratch.path() / "cache" / "kestrelpix-installer" / "outbox");
  ASSERT_TRUE(outbox.prepare());
  struct stat info {};
  ASSERT_EQ(::stat(outbox.dir().c_str(), &info), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_TRUE(outbox.prepare());  // an existing folder is fine

  const auto stored = outbox.store("bytes", "id1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->filename().string().ends_with("-id1.envelope"));
  std::ifstream in(*stored);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes");
}

// A folder left readable by others (made by hand, or by an older version) is made private, and
// a link placed in it is never read as a report.
TEST(Outbox, AnExistingFolderIsMadePrivateAndLinksInItAreNotReports) {
  testing::ScratchDir scratch;
  const fs::path dir = scratch.path() / "outbox";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(scratch.path() / "secret") << "not a report";
  fs::create_symlink(scratch.path() / "secret", dir / "0000000000001-a.envelope");
  Outbox outbox(dir);
  ASSERT_TRUE(outbox.prepare());
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_TRUE(outbox.take_stock().empty());
}

TEST(Outbox, UnusableFolderKeepsReportsInMemory) {
  testing::ScratchDir scratch;
  std::ofstream(scratch.path() / "a-file") << "x";
  // A path below a regular file cannot be created by anyone, root included, so this fails even
  // where permissions would not stop it.
  Outbox outbox(scratch.path() / "a-file" / "outbox");
  EXPECT_FALSE(outbox.prepare());
  EXPECT_TRUE(outbox.take_stock().empty());
  EXPECT_FALSE(outbox.store("bytes", "id").has_value());
}

TEST(Outbox, AFolderThatIsALinkOrSomeoneElsesIsNotUsed) {
  testing::ScratchDir scratch;
  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "0000000000001-a.envelope") << "left by someone";
  const fs::path others = scratch.path() / "others";
  fs::create_directories(others);
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);  // tests run as root
  ::chmod(others.c_str(), 0700);
  fs::create_directory_symlink(elsewhere, scratch.path() / "linked");
  // Each folder breaks one rule only: "linked" leads to a folder of the right owner, and "others"
  // is a real folder with mode 0700 but another owner.
  for (const char* name : {"linked", "others"}) {
    Outbox outbox(scratch.path() / name);
    EXPECT_FALSE(outbox.prepare()) << name;
    EXPECT_TRUE(outbox.take_stock().empty()) << name;
    EXPECT_FALSE(outbox.store("bytes", "id").has_value()) << name;
  }
  // The file behind the link was neither listed nor deleted, and no new one was written beside it.
  EXPECT_EQ(testing::files_in(elsewhere, ".envelope").size(), 1U);
  EXPECT_TRUE(testing::files_in(others, "").empty());
}

TEST(Outbox, StockTakingDropsLeftoversAndBoundsCountSizeAndAge) {
  testing::ScratchDir scratch;
  const fs::path dir = scratch.path();
  // Small limits, so a few files exceed each of them.
  Outbox outbox(dir, OutboxLimits{.max_files = 3, .max_bytes = 1000, .max_file_bytes = 100, .max_age = 24h});
  ASSERT_TRUE(outbox.prepare());
  write_aged(dir / "old.envelope", "x", 25h);             // too old
  write_aged(dir / "big.envelope", std::string(101, 'x'), 1h);  // too big
  write_aged(dir / "empty.envelope", "", 1h);
  write_aged(dir / "stale.envelope.tmp", "x", 2h);        // a write that never finished
  write_aged(dir / "fresh.envelope.tmp", "x", 1min);      // perhaps still being written
  write_aged(dir / "notes.txt", "x", 1h);                 // not ours to judge
  // These five pass the size and age limits. With room for three, a and b go as the oldest; a
  // .crash file counts just like an .envelope.
  write_aged(dir / "a.envelope", "x", 5h);
  write_aged(dir / "b.crash", "x", 4h);
  write_aged(dir / "c.envelope", "x", 3h);
  write_aged(dir / "d.envelope", "x", 2h);
  write_aged(dir / "e.envelope", "x", 1h);

  // Beyond three files the oldest go; the rest come back oldest first.
  EXPECT_EQ(names(outbox.take_stock()), (std::vector<std::string>{"c.envelope", "d.envelope", "e.envelope"}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  // A directory is read in no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"c.envelope", "d.envelope", "e.envelope", "fresh.envelope.tmp", "notes.txt"}));

  // Full: a new report is not written (it stays in memory) until one is removed.
  EXPECT_FALSE(outbox.store("x", "new").has_value());
  // This leaves d and e, so there is room for one more. The .tmp file and notes.txt do not count
  // towards the three.
  outbox.remove(dir / "c.envelope");
  EXPECT_TRUE(outbox.store("x", "new").has_value());
}

TEST(Outbox, TotalSizeBoundDropsTheOldest) {
  testing::ScratchDir scratch;
  // Three files of 100 bytes make 300, over the 250 allowed; without the oldest, 200 remain. A
  // file of exactly max_file_bytes is still accepted.
  Outbox outbox(scratch.path(), OutboxLimits{.max_files = 10, .max_bytes = 250, .max_file_bytes = 100, .max_age = 24h});
  ASSERT_TRUE(outbox.prepare());
  write_aged(scratch.path() / "a.envelope", std::string(100, 'a'), 3h);
  write_aged(scratch.path() / "b.envelope", std::string(100, 'b'), 2h);
  write_aged(scratch.path() / "c.envelope", std::string(100, 'c'), 1h);
  EXPECT_EQ(names(outbox.take_stock()), (std::vector<std::string>{"b.envelope", "c.envelope"}));
}

TEST(Outbox, ReportsWrittenWithinOneInstantComeBackInTheOrderWritten) {
  testing::ScratchDir scratch;
  Outbox outbox(scratch.path());
  ASSERT_TRUE(outbox.prepare());
  // Ids in the reverse of the writing order, and one modification time for all, as a file
  // system's coarse clock gives reports written within one tick.
  std::vector<std::string> written;
  for (int i = 0; i < 30; ++i) {
    const auto file = outbox.store("x", std::string(1, static_cast<char>('z' - i)));
    ASSERT_TRUE(file.has_value());
    written.push_back(file->filename().string());
  }
  const auto instant = fs::file_time_type::clock::now() - 1min;
  for (const auto& name : written) fs::last_write_time(scratch.path() / name, instant);
  EXPECT_EQ(names(outbox.take_stock()), written);
}

}  // namespace
}  // namespace kp::crash
