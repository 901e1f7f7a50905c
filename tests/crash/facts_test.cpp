/*
 * Pins down the texts and folders the crash client derives from its surroundings: a byte count as
 * a short size, the user name, the main scope's tags and user record, and the cache folder. Tables
 * pair inputs with expected results where there are many cases. The user and folder tests change
 * environment variables of the test process itself, so they share state and must set or clear what
 * they depend on before calling the code.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "crash/facts.hpp"
#include "crash/setup.hpp"
#include "platform/platform.hpp"

namespace kp::crash {
namespace {

TEST(MemorySizeText, UnitIsChosenBeforeTheTwoDecimalCut) {
  struct Case {
    std::uint64_t bytes;
    std::string_view text;
  };
  // 1073741823 is one byte short of 1 GiB, so the unit is MiB; the value, just under 1024, then
  // rounds to 1024.00 and stays "1024 MiB" instead of moving up a unit. Trailing zeros are
  // dropped, as in "1.5 kiB".
  const Case cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 kiB"},
      {1536, "1.5 kiB"},
      {1152, "1.12 kiB"},  // 1.125: a tie goes to the even digit
      {1408, "1.38 kiB"},  // 1.375
      {1073741823, "1024 MiB"},
      {1073741824, "1 GiB"},
      {8482099200, "7.9 GiB"},
      {17036910592, "15.87 GiB"},
      {17179869184, "16 GiB"},
      {1099511627776, "1 TiB"},
      {1125899906842624, "1 PiB"},
      {UINT64_MAX, "16 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_size_text(c.bytes), c.text) << c.bytes;
}

// Clears both variables before each test, so neither the caller's environment nor an earlier
// test's setenv decides the outcome.
class UserName : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("USER");
    ::unsetenv("USERNAME");
  }
};

TEST_F(UserName, UserThenUsernameEachOnlyWhenValidUtf8) {
  struct Case {
    const char* user;      // nullptr: unset
    const char* username;  // nullptr: unset
    std::string_view expected;
  };
  // Malformed text counts as unset: "\xff\xfe" falls through to USERNAME, and two malformed values
  // give an empty name.
  const Case cases[] = {
      {"alice", "bob", "alice"},
      {nullptr, "bob", "bob"},
      {"\xff\xfe", "bob", "bob"},
      {"j\xc3\xb6rg", nullptr, "j\xc3\xb6rg"},
      {"\xc0\xaf", "\xed\xa0\x80", ""},  // overlong form, surrogate
      {nullptr, nullptr, ""},
      {"", "bob", ""},  // set and valid, though empty
  };
  for (const auto& c : cases) {
    c.user ? ::setenv("USER", c.user, 1) : ::unsetenv("USER");
    c.username ? ::setenv("USERNAME", c.username, 1) : ::unsetenv("USERNAME");
    EXPECT_EQ(user_name(), c.expected) << (c.user ? c.user : "(unset)") << " / " << (c.username ? c.username : "(unset)");
  }
}

TEST_F(UserName, MainScopeHasSixTagsInOrderAndTheUserRecord) {
  ::setenv("USERNAME", "carol", 1);
  // 17036910592 / 1024^3 is about 15.867, hence the "15.87 GiB" tag. The fixture unset USER, so
  // the name comes from USERNAME.
  const Scope scope = main_scope(17036910592);
  std::vector<std::string> keys;
  for (const auto& [key, value] : scope.tags()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"OS", "ARCH", "RAM", "User", "Version", "CPU"}));
  EXPECT_EQ(scope.tags()[0].second, "linux");
  EXPECT_EQ(scope.tags()[1].second, build_arch());
  EXPECT_EQ(scope.tags()[2].second, "15.87 GiB");
  EXPECT_EQ(scope.tags()[3].second, "carol");
  EXPECT_EQ(scope.tags()[4].second, "0.3.5");
  EXPECT_GE(std::stoi(scope.tags()[5].second), 1);
  ASSERT_TRUE(scope.user().has_value());
  EXPECT_EQ(scope.user()->id, "carol");
  EXPECT_TRUE(scope.user()->email.empty());
  EXPECT_TRUE(scope.user()->ip_address.empty());
}

TEST_F(UserName, NoUserVariablesGiveEmptyTagAndId) {
  const Scope scope = main_scope(0);
  EXPECT_EQ(scope.tags()[3].second, "");
  EXPECT_EQ(scope.tags()[2].second, "0 B");
  EXPECT_EQ(scope.user()->id, "");
}

// The outbox lives under the cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache.
TEST(CacheFolder, FollowsXdgCacheHomeThenHome) {
  struct Case {
    const char* home;
    const char* cache_home;
    std::optional<std::string> expected;  // nullopt: no folder
  };
  const Case cases[] = {
      {"/home/ann", "/var/cache/ann", "/var/cache/ann"},
      {"/home/ann", nullptr, "/home/ann/.cache"},
      {"/home/ann", "", "/home/ann/.cache"},
      {"/home/ann", "relative/cache", "/home/ann/.cache"},
      {nullptr, nullptr, std::nullopt},
  };
  // Each row sets or unsets both variables, so none inherits a value from the row before.
  for (const auto& c : cases) {
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.cache_home ? ::setenv("XDG_CACHE_HOME", c.cache_home, 1) : ::unsetenv("XDG_CACHE_HOME");
    const auto folder = platform::cache_folder();
    EXPECT_EQ(folder ? std::optional(folder->string()) : std::nullopt, c.expected) << (c.cache_home ? c.cache_home : "(unset)");
  }
}

}  // namespace
}  // namespace kp::crash
