// The window's behaviour as the core has it, driven through a scripted backend: sequences of the
// system's events and what comes of them (messages posted, the pointer's hover and press, the
// keyboard focus, the window moved, frames drawn).
#include "shell/window_core.hpp"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "test_theme.hpp"

namespace kp::shell::detail {
namespace {

using testing::TestTheme;

// Two buttons 100 × 40 stacked at the window's top-left, posting 1 and 2; below them, background.
Element two_buttons() {
  const auto button_of = [](int message) {
    return button(text(std::to_string(message)), message,
                  ButtonOptions{.width = Length::fixed(100), .height = Length::fixed(40)});
  };
  return column({button_of(1), button_of(2)}, ColumnOptions{.width = Length::fill(), .height = Length::fill()});
}

// The application: a fixed view, and the messages its batches bring, in order.
class ScriptedProgram final : public Program {
 public:
  ScriptedProgram(Runtime& runtime, Element view) : runtime_(runtime), view_(std::move(view)) {}
  void preview() override {}
  void start() override {}
  bool run_batch() override {
    const auto batch = runtime_.take_batch();
    for (const std::any& message : batch) received.push_back(std::any_cast<int>(message));
    if (on_batch) on_batch(*this);
    return !batch.empty();
  }
  const std::string& title() const override { return title_; }
  const Element& view() const override { return view_; }
  const Theme& theme() const override { return theme_; }
  TaskProgress task_progress() const override { return {}; }

  void set_view(Element view) { view_ = std::move(view); }

  std::vector<int> received;
  std::function<void(ScriptedProgram&)> on_batch;

 private:
  Runtime& runtime_;
  Element view_;
  std::string title_ = "test";
  TestTheme theme_;
};

// The system's events, as a backend hands them to the core.
struct Move { float x, y; };
struct Down { float x, y; };
struct Up { float x, y; };
struct Leave {};
struct Cancel {};
struct Press { Key key; bool shift = false; bool repeat = false; };
struct Expose {};
struct Cues { bool shown; };
struct Screen { int x, y; };  // where the pointer is on the screen from now on (no event of its own)
struct Post { int message; };  // a worker's message for the application
using Event = std::variant<Move, Down, Up, Leave, Cancel, Press, Expose, Cues, Screen, Post>;

void deliver(WindowCore& core, const Event& event) {
  std::visit([&](const auto& e) {
    using E = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<E, Move>) core.pointer_moved(e.x, e.y);
    if constexpr (std::is_same_v<E, Down>) core.button_down(e.x, e.y);
    if constexpr (std::is_same_v<E, Up>) core.button_up(e.x, e.y);
    if constexpr (std::is_same_v<E, Leave>) core.pointer_left();
    if constexpr (std::is_same_v<E, Cancel>) core.pointer_cancelled();
    if constexpr (std::is_same_v<E, Press>) core.key_down(e.key, e.shift, e.repeat);
    if constexpr (std::is_same_v<E, Expose>) core.exposed();
    if constexpr (std::is_same_v<E, Cues>) core.focus_cues(e.shown);
  }, event);
}

// What the core saw drawn after one step of the script, read from the last scene: which of the
// two buttons shows hovered (TestTheme's green), pressed (blue) or the focus ring (a stroke in the
// window's text colour, 4 pixels outside the button).
struct Drawn {
  int frames = 0;
  std::optional<WidgetPath> hovered, pressed, focused;
  Color background{};  // what the scene clears to
};

std::optional<WidgetPath> button_with(const Rect& bounds, float grow) {
  for (std::size_t i = 0; i < 2; ++i) {
    const Rect button{0, 40.0f * static_cast<float>(i), 100, 40};
    if (bounds == Rect{button.x - grow, button.y - grow, button.width + 2 * grow, button.height + 2 * grow}) {
      return WidgetPath{i};
    }
  }
  return std::nullopt;
}

void read_scene(const Scene& scene, Drawn& drawn) {
  drawn.hovered = drawn.pressed = drawn.focused = std::nullopt;
  for (const Scene::Step& step : scene.steps()) {
    if (const auto* clear = std::get_if<Scene::Clear>(&step)) drawn.background = clear->colour;
    const auto* quad = std::get_if<Scene::Quad>(&step);
    if (quad == nullptr) continue;
    if (!quad->stroke && quad->colour == testing::green) drawn.hovered = button_with(quad->bounds, 0);
    if (!quad->stroke && quad->colour == testing::blue) drawn.pressed = button_with(quad->bounds, 0);
    if (quad->stroke && quad->colour == testing::green) {
      const float grow = 2 + *quad->stroke / 2;  // the ring's offset and half its width
      drawn.focused = button_with(quad->bounds, grow);
    }
  }
}

// A 200 × 200 window whose events come from a script, one step each time the loop has nothing
// left to do (everything drawn, nothing queued), so that each step's outcome is settled.
class ScriptedWindow final : public WindowBackend {
 public:
  ScriptedWindow(std::vector<std::vector<Event>> steps, std::atomic<bool>& woken, float scale = 1)
      : steps_(std::move(steps)), woken_(woken), scale_(scale) {}
  void attach(WindowCore& core, Runtime& runtime) {
    core_ = &core;
    runtime_ = &runtime;
  }

  std::expected<void, ShellError> wait_events(std::optional<FramePacer::Clock::duration> limit) override {
    if (woken_.exchange(false)) core_->messages_queued();
    if (limit) {
      if (*limit > FramePacer::Clock::duration::zero()) std::this_thread::sleep_for(*limit);
      return {};
    }
    if (next_ > 0) after.push_back(current_);
    if (next_ == steps_.size()) {
      core_->quit();
      return {};
    }
    current_.frames = 0;
    for (const Event& event : steps_[next_++]) {
      if (const auto* screen = std::get_if<Screen>(&event)) {
        pointer_ = {screen->x, screen->y};
      } else if (const auto* post = std::get_if<Post>(&event)) {
        runtime_->post(post->message);
      } else {
        deliver(*core_, event);
      }
    }
    if (woken_.exchange(false)) core_->messages_queued();
    return {};
  }
  void show() override {}
  Size logical_size() const override { return {200, 200}; }
  float scale() const override { return scale_; }
  void set_title(const std::string&) override {}
  DragStart drag_start(float x, float y) const override {
    return {window_, {window_.x + static_cast<int>(x), window_.y + static_cast<int>(y)}};
  }
  Point pointer_on_screen() const override { return pointer_; }
  Point inner_on_screen() const override { return window_; }
  void move_window(Point position) override {
    window_ = position;
    moves.push_back(position);
  }
  std::expected<bool, ShellError> draw(const Scene& scene) override {
    ++current_.frames;
    read_scene(scene, current_);
    return true;
  }
  std::optional<SystemColors> high_contrast() const override { return contrast; }

  std::optional<SystemColors> contrast;  // what the system reports

  std::vector<Drawn> after;  // one per step
  std::vector<Point> moves;

 private:
  std::vector<std::vector<Event>> steps_;
  std::size_t next_ = 0;
  Drawn current_;
  std::atomic<bool>& woken_;
  float scale_;
  WindowCore* core_ = nullptr;
  Runtime* runtime_ = nullptr;
  Point window_{300, 200};
  Point pointer_{};
};

struct Outcome {
  std::vector<int> received;
  std::vector<Drawn> after;
  std::vector<Point> moves;
};

Outcome run_script(std::vector<std::vector<Event>> steps, Element view = two_buttons(),
                   std::function<void(ScriptedProgram&)> on_batch = {}, float scale = 1,
                   std::optional<SystemColors> contrast = {}) {
  std::atomic<bool> woken{false};
  Runtime runtime([&woken] { woken = true; });
  ScriptedProgram program(runtime, std::move(view));
  program.on_batch = std::move(on_batch);
  ScriptedWindow window(std::move(steps), woken, scale);
  window.contrast = contrast;
  const Settings settings;
  WindowCore core(settings, program, runtime, window);
  window.attach(core, runtime);
  EXPECT_TRUE(core.run().has_value());
  runtime.shutdown();
  return {program.received, window.after, window.moves};
}

const WidgetPath first{0}, second{1};

TEST(WindowCore, PointerAndKeysBecomeMessagesPressesAndFocus) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<int> messages;
    std::optional<WidgetPath> pressed;  // after the events
    std::optional<WidgetPath> focused;  // where the focus ring is drawn
  };
  const Case cases[] = {
      // The mouse alone: no focus ring.
      {"a click on a button posts its message", {Down{50, 20}, Up{50, 20}}, {1}, {}, {}},
      {"a click on the second button posts its own", {Down{50, 60}, Up{50, 60}}, {2}, {}, {}},
      {"a held press shows pressed and posts nothing yet", {Down{50, 20}}, {}, first, {}},
      {"a press released off the button posts nothing", {Down{50, 20}, Up{150, 150}}, {}, {}, {}},
      {"a press released on another button posts nothing", {Down{50, 20}, Up{50, 60}}, {}, {}, {}},
      {"a press that the system cancels posts nothing", {Down{50, 20}, Cancel{}, Up{50, 20}}, {}, {}, {}},
      {"a click on the background posts nothing", {Down{150, 150}, Up{150, 150}}, {}, {}, {}},
      // The keyboard: the ring shows from its first use on, where the focus is.
      {"Tab moves the focus on", {Press{Key::Tab}}, {}, {}, second},
      {"Tab rounds back to the first", {Press{Key::Tab}, Press{Key::Tab}}, {}, {}, first},
      {"Shift+Tab goes backwards", {Press{Key::Tab, true}}, {}, {}, second},
      {"Enter presses the focused button", {Press{Key::Enter}}, {1}, {}, first},
      {"Space after Tab presses the second", {Press{Key::Tab}, Press{Key::Space}}, {2}, {}, second},
      {"a held key presses once", {Press{Key::Enter}, Press{Key::Enter, false, true}}, {1}, {}, first},
      {"an arrow shows the ring and moves nothing", {Press{Key::Arrow}}, {}, {}, first},
      {"other keys do nothing", {Press{Key::Other}}, {}, {}, {}},
      {"the mouse after the keyboard keeps the ring", {Press{Key::Tab}, Down{50, 20}, Up{50, 20}}, {1}, {}, second},
      // The system's word (Windows' keyboard cues).
      {"the system shows the ring from the start", {Cues{true}}, {}, {}, first},
      {"the system hides it again", {Press{Key::Tab}, Cues{false}}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_script({c.events});
    EXPECT_EQ(run.received, c.messages);
    ASSERT_EQ(run.after.size(), 1u);
    EXPECT_EQ(run.after[0].pressed, c.pressed);
    EXPECT_EQ(run.after[0].focused, c.focused);
  }
}

TEST(WindowCore, RedrawsWhenTheHoverOrThePressLookChangesOnly) {
  // Each step: the pointer's events, and whether a frame follows.
  const std::vector<std::vector<Event>> steps = {
      {Move{150, 150}},  // onto the background, from nowhere: no button looks different
      {Move{160, 150}},  // still the background: nothing changes
      {Move{50, 20}},    // onto the first button: its hover look
      {Move{60, 25}},    // within it
      {Move{50, 60}},    // onto the second
      {Down{50, 60}},    // pressed
      {Move{55, 60}},    // moving while pressed, within the button: the same picture
      {Up{55, 60}},      // released
      {Leave{}},         // out of the window
      {Expose{}},        // the system asks for the pixels again
  };
  const std::vector<int> frames = {0, 0, 1, 0, 1, 1, 0, 1, 1, 1};
  const Outcome run = run_script(steps);
  ASSERT_EQ(run.after.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(run.after[i].frames, frames[i]);
  }
  EXPECT_EQ(run.after[2].hovered, first);
  EXPECT_EQ(run.after[5].pressed, second);
  EXPECT_EQ(run.after[8].hovered, std::nullopt);
  EXPECT_EQ(run.received, (std::vector<int>{2}));
}

TEST(WindowCore, DraggingTheBackgroundMovesTheWindowAndAButtonPressDoesNot) {
  // The window at (300, 200): a press on the background at (150, 150) is the screen's (450, 350).
  const Outcome run = run_script({
      {Screen{450, 350}, Down{150, 150}},
      {Screen{460, 355}, Move{160, 155}},
      {Screen{500, 400}, Up{200, 200}},  // the release moves it a last time
      {Screen{520, 420}, Move{220, 220}},
      {Screen{350, 220}, Down{50, 20}},  // a press on a button moves nothing
      {Screen{360, 230}, Move{60, 30}},
      {Up{60, 30}},
  });
  EXPECT_EQ(run.moves, (std::vector<Point>{{310, 205}, {350, 250}}));
  EXPECT_EQ(run.received, (std::vector<int>{1}));
}

TEST(WindowCore, ACancelledDragMovesNoMore) {
  const Outcome run = run_script({{Screen{450, 350}, Down{150, 150}}, {Cancel{}}, {Screen{470, 370}, Move{170, 170}}});
  EXPECT_TRUE(run.moves.empty());
}

TEST(WindowCore, DrawsAFrameOnlyWhenWhatItShowsChangesByADevicePixel) {
  // A bar across the 200-pixel window, 0 to 1000: one unit is a fifth of a logical pixel.
  const auto bar = [](float value) { return progress_bar(0, 1000, value); };
  const auto show_last = [&](ScriptedProgram& program) { program.set_view(bar(static_cast<float>(program.received.back()))); };
  struct Case {
    float scale;
    std::vector<int> values;  // one progress message a step
    std::vector<int> frames;  // frames drawn after each
  };
  const Case cases[] = {
      // 100, 100.2, 100.4 logical pixels: one device pixel; then 101; the same again.
      {1, {500, 501, 502, 505, 505}, {1, 0, 0, 1, 0}},
      // At twice the density 100.4 is 200.8 device pixels, a pixel more than 200.
      {2, {500, 501, 502, 505, 505}, {1, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    std::vector<std::vector<Event>> steps;
    for (int value : c.values) steps.push_back({Post{value}});
    const Outcome run = run_script(steps, bar(0), show_last, c.scale);
    EXPECT_EQ(run.received, c.values);
    ASSERT_EQ(run.after.size(), c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(run.after[i].frames, c.frames[i]) << "step " << i;
  }
  // A burst of messages that change nothing drawn draws nothing, however many there are; the
  // system's loss of the pixels draws them again all the same.
  std::vector<std::vector<Event>> burst;
  for (int i = 0; i < 20; ++i) burst.push_back({Post{500 + (i % 2)}});
  burst.push_back({Expose{}});
  const Outcome run = run_script(burst, bar(500), show_last);
  ASSERT_EQ(run.after.size(), burst.size());
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(run.after[i].frames, 0) << "message " << i;
  EXPECT_EQ(run.after.back().frames, 1);
}

TEST(WindowCore, DrawsWithTheSystemsColoursWhileTheBackendReportsHighContrast) {
  const SystemColors scheme{.window = testing::white, .window_text = testing::black, .button_face = testing::grey,
                            .button_text = testing::black, .highlight = testing::blue,
                            .highlight_text = testing::white, .hot_light = testing::yellow};
  const Outcome plain = run_script({{Expose{}}});
  const Outcome contrast = run_script({{Expose{}}}, two_buttons(), {}, 1, scheme);
  ASSERT_EQ(plain.after.size(), 1u);
  ASSERT_EQ(contrast.after.size(), 1u);
  EXPECT_EQ(plain.after[0].background, testing::black);  // the application's own
  EXPECT_EQ(contrast.after[0].background, testing::white);
}

}  // namespace
}  // namespace kp::shell::detail
