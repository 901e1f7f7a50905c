// The crash client's Windows half under the real calls: what reports say about the machine, the
// loaded modules with their PE identities, and crashes of a real child process, each leaving a
// report that reads back as an event with the crashing thread's stack and scope.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "crash/contexts.hpp"
#include "crash/crash_report.hpp"
#include "crash/system_info.hpp"
#include "platform/platform.hpp"
#include "support/win32_test.hpp"

namespace kp::wintest {
namespace {

using crash::Json;

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

bool ends_with_name(const std::string& path, const std::string& name) {
  return lower(path).ends_with("\\" + name);
}

TEST(WindowsCrashFacts, SystemContextsDescribeThisMachine) {
  const Json contexts = crash::system_contexts(123456789);
  EXPECT_EQ(contexts["os"]["name"], "Windows");
  const std::string version = contexts["os"]["version"];
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(version, parts, std::regex(R"((\d+)\.(\d+)\.(\d+))"))) << version;
  EXPECT_EQ(contexts["os"]["build"], parts[3].str());
  EXPECT_EQ(contexts["device"]["arch"], "x86_64");
  EXPECT_EQ(contexts["device"]["memory_size"], 123456789U);
  auto expected = platform::environment_variable("KP_EXPECT_PROCESSORS");
  ASSERT_TRUE(expected && !expected->empty()) << "KP_EXPECT_PROCESSORS is not set";
  EXPECT_EQ(contexts["device"]["processor_count"], std::stoul(*expected));
}

TEST(WindowsCrashFacts, LoadedModulesCarryTheirPeIdentities) {
  const auto modules = crash::loaded_modules();
  ASSERT_GE(modules.size(), 3U);
  // The program comes first; it is linked with a build id, so it has a debug id (GUID-age).
  const auto& program = modules.front();
  EXPECT_TRUE(ends_with_name(program.code_file, "crash_win32_tests.exe")) << program.code_file;
  EXPECT_EQ(program.type, "pe");
  EXPECT_NE(program.image_addr, 0U);
  EXPECT_GT(program.image_size, 0U);
  EXPECT_TRUE(std::regex_match(program.code_id, std::regex("[0-9A-F]{8}[0-9a-f]+"))) << program.code_id;
  EXPECT_TRUE(std::regex_match(program.debug_id, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}-[0-9a-f]+")))
      << program.debug_id;
  for (const char* system : {"ntdll.dll", "kernel32.dll"}) {
    EXPECT_TRUE(std::ranges::any_of(modules, [&](const auto& m) { return ends_with_name(m.code_file, system); }))
        << system;
  }

  // A module the crash handler lists that the install-time list lacks is identified from its
  // file on disk: the same ids as read from memory. One whose file has another size is not.
  Json images = Json::array();
  const std::string line = hex(program.image_addr) + " " + hex(program.image_size) + " " + program.code_file + "\n";
  const std::string resized = "0x10000 " + hex(program.image_size + 0x1000) + " " + program.code_file + "\n";
  crash::add_mapped_modules(images, line + resized);
  ASSERT_EQ(images.size(), 2U) << images.dump(2);
  EXPECT_EQ(images[0]["code_id"], program.code_id);
  EXPECT_EQ(images[0]["debug_id"], program.debug_id);
  EXPECT_FALSE(images[1].contains("code_id"));
  // Already listed: nothing is added twice.
  crash::add_mapped_modules(images, line);
  EXPECT_EQ(images.size(), 2U);
}

class WindowsCrash : public ScratchTest {};

bool inside(const Json& image, const std::string& address) {
  const auto where = std::stoull(address, nullptr, 16);
  const auto start = std::stoull(image["image_addr"].get<std::string>(), nullptr, 16);
  return where >= start && where - start < image["image_size"].get<std::uint64_t>();
}

TEST_F(WindowsCrash, ChildCrashEndsWithItsCodeAndLeavesAReport) {
  struct Case {
    const char* mode;
    std::uint32_t exit_code;
    std::string type;
    std::string value;
    std::string mechanism;
    std::string breadcrumb;
    bool crash_in_probe;         // the faulting instruction itself is in the probe program
    bool modules_at_install;     // else every module comes from the handler's list
  };
  const Case cases[] = {
      {"access-violation-worker", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION", "Access violation at address 0x0",
       "UnhandledExceptionFilter", "probe worker about to crash", true, true},
      {"illegal-instruction-main", 0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION", "Illegal instruction at address 0x",
       "UnhandledExceptionFilter", "probe main started", true, false},
      // abort() ends a process with 3.
      {"exception-worker", 3, "std::runtime_error", "probe failure", "cxx_terminate", "probe worker about to throw",
       false, true},
  };
  const fs::path probe = fixtures() / L"crash_probe.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path folder = dir() / c.mode;
    ASSERT_TRUE(platform::create_directory_exclusive(folder));
    ScopedVariable mode(L"KP_CRASH_MODE", std::wstring(c.mode, c.mode + std::strlen(c.mode)));
    ScopedVariable where(L"KP_CRASH_DIR", folder.wstring());
    ScopedVariable modules(L"KP_CRASH_MODULES", c.modules_at_install ? L"all" : L"none");

    auto process = platform::start_process(probe);
    ASSERT_TRUE(process) << process.error().text();
    auto exit_code = platform::wait_for_exit(*process);
    ASSERT_TRUE(exit_code) << exit_code.error().text();
    EXPECT_EQ(static_cast<std::uint32_t>(*exit_code), c.exit_code) << std::hex << *exit_code;
    EXPECT_FALSE(fs::exists(folder / "report.tmp"));
    ASSERT_TRUE(fs::exists(folder / "report.crash"));

    const auto event = crash::event_from_crash_report(read_file(folder / "report.crash"));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["level"], "fatal");
    EXPECT_EQ((*event)["contexts"]["os"]["name"], "Windows");
    const auto& exception = (*event)["exception"]["values"][0];
    EXPECT_EQ(exception["type"], c.type);
    EXPECT_TRUE(exception["value"].get<std::string>().starts_with(c.value)) << exception["value"];
    EXPECT_EQ(exception["mechanism"]["type"], c.mechanism);

    // The crashing thread's stack, innermost last, runs through the probe's own code.
    const auto& images = (*event)["debug_meta"]["images"];
    ASSERT_FALSE(images.empty());
    const Json& program = images[0];
    EXPECT_TRUE(ends_with_name(program["code_file"], "crash_probe.exe")) << program.dump();
    EXPECT_TRUE(program.contains("debug_id"));
    const auto& frames = exception["stacktrace"]["frames"];
    ASSERT_GE(frames.size(), 2U);
    if (c.crash_in_probe) {
      EXPECT_TRUE(inside(program, frames.back()["instruction_addr"])) << frames.dump();
    }
    if (c.exit_code == 0xC000001D) {  // the faulting instruction heads the stack
      const std::string value = exception["value"];
      EXPECT_EQ(frames.back()["instruction_addr"], value.substr(value.rfind(' ') + 1));
    }
    const auto has_image = [&](const char* name) {
      return std::ranges::any_of(images, [&](const Json& image) { return ends_with_name(image["code_file"], name); });
    };
    EXPECT_TRUE(has_image("ntdll.dll"));
    EXPECT_TRUE(has_image("kernel32.dll"));
    EXPECT_TRUE(std::ranges::any_of(frames, [&](const Json& f) { return inside(program, f["instruction_addr"]); }));

    // The crashing thread's scope came along.
    EXPECT_EQ((*event)["tags"]["probe"], "windows");
    EXPECT_EQ((*event)["breadcrumbs"]["values"].back()["message"], c.breadcrumb);
  }
}

TEST_F(WindowsCrash, NothingIsCapturedOnceUninstalled) {
  ScopedVariable mode(L"KP_CRASH_MODE", L"uninstalled");
  ScopedVariable where(L"KP_CRASH_DIR", dir().wstring());
  auto process = platform::start_process(fixtures() / L"crash_probe.exe");
  ASSERT_TRUE(process) << process.error().text();
  auto exit_code = platform::wait_for_exit(*process);
  ASSERT_TRUE(exit_code) << exit_code.error().text();
  EXPECT_EQ(*exit_code, 3);
  EXPECT_TRUE(fs::is_empty(dir()));
}

}  // namespace
}  // namespace kp::wintest

// mingw-w64 emulates thread-local storage and frees a thread's share of it before the destructors
// of its thread_local objects run. Every worker that logs gets a scope of its own, so a scope
// kept in a thread_local object with a destructor was destroyed from freed memory when the
// worker ended, and the heap broke some time later.
TEST(WindowsCrashContexts, WorkersThatRecordedBreadcrumbsEndWithoutHarmingTheHeap) {
  kp::crash::Contexts contexts(kp::crash::Scope{}, true);
  for (int worker = 0; worker < 40; ++worker) {
    std::thread([&] {
      for (int crumb = 0; crumb < 30; ++crumb) {
        contexts.add_breadcrumb({"log", "test", "info", std::string(100, 'x') + std::to_string(crumb), {}});
      }
    }).join();
    ASSERT_TRUE(::HeapValidate(::GetProcessHeap(), 0, nullptr)) << "after worker " << worker;
  }
  // The main scope still serves after the workers are gone.
  contexts.add_breadcrumb({"log", "test", "info", "main", {}});
  EXPECT_EQ(contexts.snapshot().breadcrumbs().back().message, "main");
}
