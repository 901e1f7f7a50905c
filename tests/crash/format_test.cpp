/*
 * Checks the pieces a report is built from, without sending anything: the envelope's line framing
 * and its parser, event ids, timestamps and debug ids, the assembled event JSON, and the scopes
 * that supply tags, user and breadcrumbs. A scope is turned to JSON and merged with the event's
 * content, the client's base data and the module list; the tests follow that path and look at the
 * result. The last tests cover how scopes bound their breadcrumbs and how threads get scopes of
 * their own. Some checks read the running process itself, such as its HOME variable and its loaded
 * modules.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "crash/contexts.hpp"
#include "crash/envelope.hpp"
#include "crash/event.hpp"
#include "crash/system_info.hpp"

namespace kp::crash {
namespace {

// Only the message varies, so tests can tell breadcrumbs apart by it. The function's address also
// serves the module test as a known code address inside this program.
Breadcrumb crumb(std::string message) {
  return Breadcrumb{"log", "test", "info", std::move(message), std::chrono::system_clock::now()};
}

TEST(Envelope, HeaderItemHeaderWithExactLengthAndPayload) {
  // In this raw string \n is a backslash and an n, not a line break, so the payload stays on one
  // line. The é takes two bytes in UTF-8, which makes the byte count differ from the character
  // count.
  const std::string payload = R"({"message":"line one\nline two","x":"é"})";
  const std::string envelope = make_event_envelope("abc", payload);
  const auto first = envelope.find('\n');
  const auto second = envelope.find('\n', first + 1);
  EXPECT_EQ(envelope.substr(0, first), R"({"event_id":"abc"})");
  // The item header lies strictly between the two line breaks, so it starts at first + 1 and is
  // second - first - 1 bytes long.
  const auto item = nlohmann::json::parse(envelope.substr(first + 1, second - first - 1));
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], payload.size());  // bytes, not characters
  EXPECT_EQ(envelope.substr(second + 1), payload + "\n");

  auto parsed = parse_envelope(envelope);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->items.size(), 1U);
  EXPECT_EQ(parsed->items[0].payload, payload);
}

TEST(Envelope, DamagedEnvelopesAreRejected) {
  const std::string cases[] = {
      "",
      "not json\n{\"type\":\"event\",\"length\":2}\n{}\n",
      "{}\n{\"type\":\"event\",\"length\":5}\n{}\n",   // length beyond the end
      "{}\n{\"type\":\"event\",\"length\":1}\n{}\n",   // payload longer than its length
      "{}\n{\"length\":2}\n{}\n",                      // no item type
      "{}\n{\"type\":\"event\",\"length\":-2}\n{}\n",
      "[]\n",
  };
  for (const auto& bytes : cases) EXPECT_FALSE(parse_envelope(bytes).has_value()) << bytes;
  // Without a length an item runs to the line break; the trailing break is optional.
  auto lenient = parse_envelope("{}\n{\"type\":\"event\"}\n{\"a\":1}");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->items.at(0).payload, R"({"a":1})");
}

TEST(Event, IdsAreFreshVersion4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_event_id();
    ASSERT_EQ(id.size(), 32U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // In a UUID written without dashes, the version digit is the 13th hex digit, index 12.
    EXPECT_EQ(id[12], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200U);
}

TEST(Event, TimestampIsRfc3339Utc) {
  using namespace std::chrono;
  EXPECT_EQ(rfc3339(sys_days{2024y / May / 6} + 7h + 8min + 9s + 123456us), "2024-05-06T07:08:09.123456Z");
}

TEST(Event, DebugIdIsTheBuildIdAsLittleEndianGuid) {
  // The GUID's first three fields are byte-swapped: 00010203 becomes 03020100, 0405 becomes 0504
  // and 0607 becomes 0706. The next eight bytes keep their order, and those after the sixteenth,
  // here 10 and 11, are dropped.
  EXPECT_EQ(debug_id_from_build_id("000102030405060708090a0b0c0d0e0f1011"), "03020100-0504-0706-0809-0a0b0c0d0e0f");
  EXPECT_EQ(debug_id_from_build_id("0102"), "00000201-0000-0000-0000-000000000000");  // short ids are padded
}

// The user's home folder in a module path names the user: reports carry "~" instead.
TEST(Event, ModulePathsUnderTheHomeFolderStartWithATilde) {
  const char* saved = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the pointer that getenv returned.
  const std::string saved_home = saved != nullptr ? saved : "";
  ::setenv("HOME", "/home/dave/", 1);
  auto module = [](std::string code_file, std::string debug_file = {}) {
    Module m;
    m.code_file = std::move(code_file);
    m.debug_file = std::move(debug_file);
    return m;
  };
  // HOME ends in a slash here, yet the results read "~/..." with the separator kept, so a trailing
  // slash must not count as part of the prefix. The images are built before HOME is put back,
  // since the replacement depends on its value at that time.
  const Json images = images_json({module("/home/dave/.local/lib/libx.so", "/home/dave/x.pdb"),
                                   module("/home/davey/lib/liby.so"), module("/usr/lib/libz.so")});
  if (saved != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(images[0]["code_file"], "~/.local/lib/libx.so");
  EXPECT_EQ(images[0]["debug_file"], "~/x.pdb");
  EXPECT_EQ(images[1]["code_file"], "/home/davey/lib/liby.so");  // another folder that only starts alike
  EXPECT_EQ(images[2]["code_file"], "/usr/lib/libz.so");
  // The home folder is passed in, so Windows separators can be checked on any platform.
  EXPECT_EQ(home_as_tilde("C:\\Users\\Dave\\AppData\\x.dll", "C:\\Users\\Dave"), "~\\AppData\\x.dll");
  EXPECT_EQ(home_as_tilde("/x", "/"), "/x");  // a root home replaces nothing
}

TEST(Event, AssembledEventKeepsTagOrderAndCarriesEveryPart) {
  Scope scope;
  for (const char* key : {"OS", "ARCH", "RAM", "User", "Version", "CPU"}) scope.set_tag(key, std::string("v-") + key);
  // Setting an existing key must keep its position: ARCH stays second in the key list checked
  // below, with only its value changed.
  scope.set_tag("ARCH", "replaced");  // replaced in place
  scope.set_user(User{.id = "dave", .email = {}, .username = {}, .ip_address = {}});
  scope.add_breadcrumb(crumb("hello"));
  const Json base = base_json(ClientIdentity{"sdk", "1.2", "production"}, system_contexts(1024));
  const Json event = assemble_event(
      "id", std::chrono::system_clock::now(),
      content_json(EventContent{.level = "error", .logger = "", .message = "boom", .exception = std::nullopt,
                                .source = SourceTemplate{"file.cpp", 12, 3}}),
      base, scope_json(scope), images_json(loaded_modules()));

  std::vector<std::string> keys;
  // Walking the items checks the order as well as the names; a JSON type that sorts its keys would
  // put ARCH and CPU before OS.
  for (const auto& [key, value] : event["tags"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"OS", "ARCH", "RAM", "User", "Version", "CPU"}));
  EXPECT_EQ(event["tags"]["ARCH"], "replaced");
  // The user's other fields were left empty, and empty fields are omitted instead of being written
  // as "".
  EXPECT_EQ(event["user"], Json({{"id", "dave"}}));  // nothing but the id
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "hello");
  EXPECT_EQ(event["message"], "boom");
  EXPECT_EQ(event["template"], Json({{"filename", "file.cpp"}, {"lineno", 12}, {"colno", 3}}));
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["sdk"]["name"], "sdk");
  EXPECT_FALSE(event.contains("exception"));
  EXPECT_FALSE(event.contains("release"));
  for (const char* context : {"os", "device", "runtime"}) EXPECT_TRUE(event["contexts"].contains(context)) << context;
  EXPECT_EQ(event["contexts"]["device"]["memory_size"], 1024);
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");

  // The module list holds this test program, with its build id as code id.
  const auto& images = event["debug_meta"]["images"];
  ASSERT_FALSE(images.empty());
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool found = false;
  for (const auto& image : images) {
    // Picks out this program's own entry by comparing with the path the kernel reports for the
    // running executable.
    if (image["code_file"] != self) continue;
    found = true;
    EXPECT_EQ(image["type"], "elf");
    EXPECT_FALSE(image["code_id"].get<std::string>().empty());
    EXPECT_EQ(image["debug_id"], debug_id_from_build_id(image["code_id"].get<std::string>()));
    // A function of this program must lie within the image's half-open range, from start up to but
    // excluding start + image_size. That ties the reported address and size to where the code was
    // really loaded.
    const auto here = reinterpret_cast<std::uintptr_t>(&crumb);
    const auto start = std::stoull(image["image_addr"].get<std::string>(), nullptr, 16);
    EXPECT_GE(here, start);
    EXPECT_LT(here, start + image["image_size"].get<std::uint64_t>());
  }
  EXPECT_TRUE(found) << images.dump(2);
}

TEST(Scope, KeepsTheNewestHundredBreadcrumbs) {
  Scope scope;
  for (int i = 0; i < 130; ++i) scope.add_breadcrumb(crumb(std::to_string(i)));
  ASSERT_EQ(scope.breadcrumbs().size(), Scope::max_breadcrumbs);
  // Of the messages 0 to 129 the oldest 30 are pushed out, leaving 30 to 129.
  EXPECT_EQ(scope.breadcrumbs().front().message, "30");
  EXPECT_EQ(scope.breadcrumbs().back().message, "129");
}

TEST(Contexts, OtherThreadsCopyTheMainScopeOnFirstUseAndKeepTheirOwn) {
  Scope main;
  main.set_tag("OS", "linux");
  Contexts contexts(main, false);
  contexts.add_breadcrumb(crumb("main before"));
  // Built from an empty scope before the worker starts, so any breadcrumb or tag seen through it
  // on the worker must have leaked from the other object.
  Contexts later(Scope{}, false);

  Scope worker_view;
  Scope later_view;
  // The worker writes its views into locals of this thread; join() comes before they are read, so
  // no lock is needed.
  std::thread([&] {
    contexts.add_breadcrumb(crumb("worker"));
    worker_view = contexts.snapshot();
    // Contexts made later are not confused by what this thread kept from the earlier ones.
    later_view = later.snapshot();
  }).join();
  EXPECT_TRUE(later_view.breadcrumbs().empty());
  EXPECT_TRUE(later_view.tags().empty());
  contexts.add_breadcrumb(crumb("main after"));

  // The copy was taken at the worker's first use, when only "main before" was there; "main after"
  // came later and must not show up.
  ASSERT_EQ(worker_view.breadcrumbs().size(), 2U);  // the main scope as it was, then its own
  EXPECT_EQ(worker_view.breadcrumbs()[0].message, "main before");
  EXPECT_EQ(worker_view.breadcrumbs()[1].message, "worker");
  EXPECT_EQ(worker_view.tags(), main.tags());

  const Scope main_view = contexts.snapshot();
  // Two, not three: the worker's breadcrumb went to its own copy and never reached the main scope.
  ASSERT_EQ(main_view.breadcrumbs().size(), 2U);
  EXPECT_EQ(main_view.breadcrumbs()[1].message, "main after");
}

}  // namespace
}  // namespace kp::crash
