// Opens the real window on a private Xvfb server and looks at it the way a window manager
// would: its size, position and hints, a click on its button, and a close request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SDL.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "diagnostics/crash_hub.hpp"
#include "diagnostics/log.hpp"
#include "shell/shell.hpp"
#include "support/fresh_state.hpp"
#include "../test_theme.hpp"

namespace kp::shell {
namespace {

using namespace std::chrono_literals;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// An Xvfb server on a display number it picks itself, ended with the test.
class Xvfb {
 public:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return false;
    }
    std::string number;
    pollfd waiting{fds[0], POLLIN, 0};
    while (poll(&waiting, 1, 10000) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  const std::string& display() const { return display_; }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  pclose(pipe);
  return out;
}

// xwininfo's report for the window with this title, once it is mapped; empty if it never is.
std::string wait_for_window(const std::string& display, const std::string& title) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    std::string info = output_of("xwininfo -display " + display + " -name '" + title + "'");
    if (info.find("IsViewable") != std::string::npos) return info;
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

std::optional<long> field(const std::string& text, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(name + R"(:\s+(-?\d+))"))) return std::nullopt;
  return std::stol(match[1]);
}

// The server may still be settling right after it announced its number; bounded retries.
Display* open_display(const std::string& display) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Display* x = XOpenDisplay(display.c_str())) return x;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

// The first pixel, if any, where the window's contents differ from `expected` (opaque pixels,
// compared in red, green and blue; the X server keeps no alpha).
std::optional<std::pair<int, int>> first_difference(Display* x, unsigned long window, const Image& expected) {
  XImage* shot = XGetImage(x, window, 0, 0, static_cast<unsigned>(expected.width),
                           static_cast<unsigned>(expected.height), AllPlanes, ZPixmap);
  if (shot == nullptr) return std::pair{-1, -1};
  std::optional<std::pair<int, int>> found;
  for (int y = 0; y < expected.height && !found; ++y) {
    for (int px = 0; px < expected.width; ++px) {
      const auto want = expected.argb[static_cast<std::size_t>(y) * expected.width + px] & 0xFFFFFFu;
      if ((XGetPixel(shot, px, y) & 0xFFFFFFu) != want) {
        found = std::pair{px, y};
        break;
      }
    }
  }
  XDestroyImage(shot);
  return found;
}

// The OpenGL, EGL or Mesa driver libraries mapped into this process, one per line.
std::string graphics_libraries_loaded() {
  std::string found;
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return "cannot read /proc/self/maps";
  std::array<char, 4096> line{};
  const std::regex driver(R"((libGL|libGLX|libEGL|libOpenGL|libvulkan|libLLVM|_dri\.so|libgallium))");
  while (std::fgets(line.data(), line.size(), maps) != nullptr) {
    if (std::regex_search(line.data(), driver) && found.find(line.data()) == std::string::npos) found += line.data();
  }
  std::fclose(maps);
  return found;
}

// What a window manager sends when the user closes a window.
void send_close_request(const std::string& display, unsigned long window) {
  Display* x = open_display(display);
  ASSERT_NE(x, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
}

struct Pressed {};
struct WorkerSaidHello {};

// A button in the middle, and a source that says hello and then blocks for ever, ignoring
// its stop request: closing must still end run().
struct WindowApp {
  using Message = std::variant<Pressed, WorkerSaidHello>;
  std::string state = "idle";
  testing::TestTheme look;
  std::shared_ptr<std::promise<void>> never = std::make_shared<std::promise<void>>();

  std::string title() const { return "Shell Test " + state; }
  void update(Message m) { state = std::holds_alternative<Pressed>(m) ? "pressed" : "hello"; }
  std::vector<Subscription> subscription() const {
    return {Subscription{subscription_id<WindowApp>(0), [never = never](std::stop_token, Post post) {
                           post(Message{WorkerSaidHello{}});
                           never->get_future().wait();
                         }}};
  }
  Element view() const {
    return container(button(text("Press"), Message{Pressed{}}, {.width = Length::fixed(200), .height = Length::fixed(100)}),
                     {.width = Length::fill(), .height = Length::fill(), .align_x = Align::Center,
                      .align_y = Align::Center});
  }
  const Theme& theme() const { return look; }
};

TEST(Window, OpensBorderlessCentredAtItsSizeAndEndsOnCloseRequest) {
  if (!on_path("Xvfb") || !on_path("xwininfo") || !on_path("xprop") || !on_path("xdotool")) {
    GTEST_SKIP() << "Xvfb, xwininfo, xprop or xdotool is not installed";
  }
  Xvfb server;
  ASSERT_TRUE(server.start()) << "Xvfb did not start";
  const std::string display = server.display();
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("SDL_VIDEODRIVER", "x11", 1);
  // A window manager would have made the Motif hints atom; SDL only uses it when it exists.
  // The connection stays open so the server keeps the atom.
  Display* window_manager = open_display(display);
  ASSERT_NE(window_manager, nullptr) << "cannot reach Xvfb on " << display;
  XInternAtom(window_manager, "_MOTIF_WM_HINTS", False);
  XSync(window_manager, False);

  // The checks run beside the event loop, which owns this (the main) thread.
  auto checks = std::async(std::launch::async, [&] {
    // The worker's first message has been handled when the title says so.
    const std::string info = wait_for_window(display, "Shell Test hello");
    EXPECT_FALSE(info.empty()) << "the window never showed the worker's message";
    if (info.empty()) return;
    EXPECT_EQ(field(info, "Width"), 700);
    EXPECT_EQ(field(info, "Height"), 450);
    EXPECT_EQ(field(info, "Absolute upper-left X"), (1280 - 700) / 2);
    EXPECT_EQ(field(info, "Absolute upper-left Y"), (800 - 450) / 2);

    std::smatch id;
    ASSERT_TRUE(std::regex_search(info, id, std::regex(R"(Window id: (0x[0-9a-f]+))")));
    const std::string window = id[1];
    const std::string hints = output_of("xprop -display " + display + " -id " + window);
    // Flags 0x2 (decorations given) with no decorations.
    EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << hints;
    EXPECT_NE(hints.find("program specified minimum size: 700 by 450"), std::string::npos) << hints;
    EXPECT_NE(hints.find("program specified maximum size: 700 by 450"), std::string::npos) << "not resizable";
    EXPECT_NE(hints.find("Icon (2 x 2)"), std::string::npos) << "the icon is set";

    // The window shows exactly the pixels that headless rendering draws, with the pointer away
    // from the button. Polled: the loop redraws at its next frame.
    output_of("xdotool mousemove --window " + window + " 5 5");
    const Image expected = render_to_image(WindowApp{}.view(), testing::TestTheme{}, Settings{});
    std::optional<std::pair<int, int>> differs = std::pair{-1, -1};
    for (int attempt = 0; attempt < 100 && differs; ++attempt) {
      differs = first_difference(window_manager, std::stoul(window, nullptr, 16), expected);
      if (differs) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(differs, std::nullopt) << "the window's pixels differ from the rendered screen";
    EXPECT_EQ(graphics_libraries_loaded(), "") << "a GPU interface was loaded to show the window";

    // A click in the middle of the window lands on the button.
    output_of("xdotool mousemove --window " + window + " 350 225 click 1");
    EXPECT_FALSE(wait_for_window(display, "Shell Test pressed").empty()) << "the press never reached update";

    send_close_request(display, std::stoul(window, nullptr, 16));
  });

  Settings settings;
  settings.icon = RgbaImage{2, 2, std::vector<unsigned char>(16, 0xFF)};
  auto result = run<WindowApp>(settings, [] { return WindowApp{}; });
  EXPECT_TRUE(result.has_value()) << (result ? "" : describe(result.error()));
  ASSERT_EQ(checks.wait_for(60s), std::future_status::ready);
  checks.get();
  XCloseDisplay(window_manager);
}

// Counts presses of its one button in the title, so the checks can tell one press from two.
struct CountingApp {
  using Message = std::variant<Pressed>;
  int presses = 0;
  testing::TestTheme look;

  std::string title() const { return "Presses " + std::to_string(presses); }
  void update(Message) { ++presses; }
  std::vector<Subscription> subscription() const { return {}; }
  Element view() const {
    return container(button(text("Press"), Message{Pressed{}}, {.width = Length::fixed(200), .height = Length::fixed(100)}),
                     {.width = Length::fill(), .height = Length::fill(), .align_x = Align::Center,
                      .align_y = Align::Center});
  }
  const Theme& theme() const { return look; }
};

struct WindowUnderTest {
  std::string display;
  std::string id;  // hex, as xwininfo prints it
};

// Runs `checks` beside the event loop of a CountingApp window on a fresh Xvfb, then closes it.
void with_counting_window(const std::function<void(const WindowUnderTest&)>& checks) {
  if (!on_path("Xvfb") || !on_path("xwininfo") || !on_path("xdotool")) {
    GTEST_SKIP() << "Xvfb, xwininfo or xdotool is not installed";
  }
  Xvfb server;
  ASSERT_TRUE(server.start()) << "Xvfb did not start";
  setenv("DISPLAY", server.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("SDL_VIDEODRIVER", "x11", 1);
  auto running = std::async(std::launch::async, [&] {
    const std::string info = wait_for_window(server.display(), "Presses 0");
    EXPECT_FALSE(info.empty()) << "the window never showed";
    std::smatch id;
    if (info.empty() || !std::regex_search(info, id, std::regex(R"(Window id: (0x[0-9a-f]+))"))) return;
    const WindowUnderTest window{server.display(), id[1]};
    checks(window);
    send_close_request(server.display(), std::stoul(window.id, nullptr, 16));
  });
  auto result = run<CountingApp>(Settings{}, [] { return CountingApp{}; });
  EXPECT_TRUE(result.has_value()) << (result ? "" : describe(result.error()));
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  running.get();
}

TEST(Window, EnterKeypadEnterAndSpacePressTheFocusedButtonAndTabKeepsIt) {
  with_counting_window([](const WindowUnderTest& window) {
    // Keys go where the pointer is on a server without a window manager; the pointer rests on
    // the background so no click or hover is involved.
    output_of("xdotool mousemove --window " + window.id + " 20 20");
    struct Case {
      std::string key;
      int presses_after;
    };
    const Case cases[] = {{"Tab", 0}, {"Return", 1}, {"shift+Tab", 1}, {"KP_Enter", 2},
                          {"space", 3}, {"Escape", 3}, {"ctrl+Return", 3}, {"Return", 4}};
    for (const Case& c : cases) {
      output_of("xdotool key " + c.key);
      // A key that presses nothing is followed by one that does, so the count below shows it.
      const std::string expected = "Presses " + std::to_string(c.presses_after);
      EXPECT_FALSE(wait_for_window(window.display, expected).empty()) << "after " << c.key << ": want " << expected;
    }
    const auto info = output_of("xwininfo -display " + window.display + " -id " + window.id);
    EXPECT_NE(info.find("Presses 4"), std::string::npos) << "no key pressed the button more than once";
  });
}

TEST(Window, DraggingTheBackgroundMovesTheWindowAndDraggingTheButtonDoesNot) {
  with_counting_window([](const WindowUnderTest& window) {
    const auto position = [&] {
      const std::string info = output_of("xwininfo -display " + window.display + " -id " + window.id);
      return std::pair{field(info, "Absolute upper-left X").value_or(-1), field(info, "Absolute upper-left Y").value_or(-1)};
    };
    const auto start = position();
    ASSERT_EQ(start, (std::pair<long, long>{(1280 - 700) / 2, (800 - 450) / 2}));

    // The background near the top-left corner, moved in steps as a hand would.
    output_of("xdotool mousemove --window " + window.id + " 30 30 mousedown 1 sleep 0.1 mousemove_relative 20 10 "
              "sleep 0.1 mousemove_relative 40 20 sleep 0.1 mousemove_relative -- -10 5 sleep 0.1 mouseup 1");
    std::pair<long, long> moved = start;
    for (int attempt = 0; attempt < 100 && moved != std::pair{start.first + 50, start.second + 35}; ++attempt) {
      std::this_thread::sleep_for(50ms);
      moved = position();
    }
    EXPECT_EQ(moved, (std::pair{start.first + 50, start.second + 35})) << "the window follows the pointer";

    // The button in the middle: pressing and moving off it neither moves the window nor presses.
    output_of("xdotool mousemove --window " + window.id + " 350 225 mousedown 1 sleep 0.1 mousemove_relative 60 0 "
              "sleep 0.1 mousemove_relative 200 150 sleep 0.1 mouseup 1");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(position(), moved) << "a drag that starts on the button does not move the window";
    const std::string title = output_of("xwininfo -display " + window.display + " -id " + window.id);
    EXPECT_NE(title.find("Presses 0"), std::string::npos) << "released away from the button: no press";
  });
}

// Collects what the log facility hands to the crash-report bridge.
struct BridgeProbe final : diagnostics::CrashReporter {
  std::mutex lock;
  std::vector<std::string> errors;       // "logger: message"
  std::vector<std::string> breadcrumbs;  // "category: message"
  void add_breadcrumb(diagnostics::Breadcrumb crumb) override {
    std::lock_guard guard(lock);
    breadcrumbs.push_back(crumb.category + ": " + crumb.message);
  }
  void capture_log_error(diagnostics::LogErrorReport report) override {
    std::lock_guard guard(lock);
    errors.push_back(report.logger + ": " + report.message);
  }
  void capture_failure(diagnostics::FailureReport) override {}
};

std::atomic<int> stdout_lines = 0;

TEST(Window, WithoutADisplayRunFailsAsAWindowErrorAndSdlLogsReachTheBridge) {
  test::reset_write_once_cells();
  ASSERT_TRUE(log::install().has_value());
  log::set_line_sink_for_testing([](std::string_view) { ++stdout_lines; });
  auto bridge = std::make_shared<BridgeProbe>();
  diagnostics::set_crash_reporter(bridge);

  setenv("DISPLAY", ":0.99999", 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  bool made = false;
  auto result = run<WindowApp>(Settings{}, [&made] {
    made = true;
    // While the shell runs, in categories whose SDL default would drop these levels.
    SDL_LogWarn(SDL_LOG_CATEGORY_VIDEO, "video warning %d", 7);
    SDL_LogInfo(SDL_LOG_CATEGORY_RENDER, "render note");
    return WindowApp{};
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().what, ShellError::What::Window);
  EXPECT_TRUE(made) << "the application is made before the window";
  EXPECT_NE(describe(result.error()).find("window"), std::string::npos);

  SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "probe %d", 42);
  diagnostics::set_crash_reporter(nullptr);
  EXPECT_THAT(bridge->errors, ::testing::Contains("sdl: probe 42"));
  EXPECT_THAT(bridge->breadcrumbs, ::testing::Contains("sdl: video warning 7"));
  EXPECT_THAT(bridge->breadcrumbs, ::testing::Contains("sdl: render note"));
  EXPECT_EQ(stdout_lines.load(), 0) << "the \"sdl\" target is not among the printed ones";
}

}  // namespace
}  // namespace kp::shell
