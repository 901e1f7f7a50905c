/*
 * Checks the process-wide cells that hold the installer's address and path: each starts empty,
 * takes one value and refuses later ones. A second test reads a cell from four threads while the
 * main thread fills it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "download/shared_values.hpp"
#include "support/fresh_state.hpp"

namespace kp {
namespace {

class SharedValues : public ::testing::Test {
 protected:
  // The cells outlive a test, so without this reset a value from one test would block the next.
  void SetUp() override { test::reset_write_once_cells(); }
};

TEST_F(SharedValues, WrittenOnceAndTheFirstValueStays) {
  EXPECT_FALSE(installer_url().has_value());
  EXPECT_TRUE(set_installer_url("https://example.test/first.exe"));
  EXPECT_FALSE(set_installer_url("https://example.test/second.exe"));
  EXPECT_EQ(installer_url().value(), "https://example.test/first.exe");

  EXPECT_FALSE(installer_path().has_value());
  EXPECT_TRUE(set_installer_path("/tmp/.tmpAAAAAA/new.bin"));
  EXPECT_FALSE(set_installer_path("/elsewhere"));
  EXPECT_EQ(installer_path().value(), std::filesystem::path("/tmp/.tmpAAAAAA/new.bin"));
}

TEST_F(SharedValues, ReadersOnOtherThreadsSeeEmptyOrTheWholeValue) {
  const std::string url(4096, 'x');
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 20000; ++n) {
        // An empty cell is fine at this point; a value that differs from the full 4096 characters
        // is a partial read.
        if (auto seen = installer_url(); seen && *seen != url) ++torn;
      }
    });
  }
  // Written while the readers are already started, so reads can fall before, during and after it.
  set_installer_url(url);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(installer_url().value(), url);
}

}  // namespace
}  // namespace kp
