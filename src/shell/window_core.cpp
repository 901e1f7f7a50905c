#include "shell/window_core.hpp"

#include <atomic>
#include <string>

#include "diagnostics/log.hpp"

namespace kp::shell::detail {

namespace {

constexpr auto frame_interval = std::chrono::milliseconds(16);  // at most one frame per 16 ms: 60 Hz

// The frames the process's window has drawn; a process has one window at a time.
std::atomic<long> frames_drawn{0};

}  // namespace

WindowCore::WindowCore(const Settings& settings, Program& program, Runtime& runtime, WindowBackend& backend)
    : settings_(settings),
      program_(program),
      runtime_(runtime),
      backend_(backend),
      title_(program.title()),
      pacer_(frame_interval) {
  frames_drawn = 0;
}

std::expected<void, ShellError> WindowCore::run() {
  auto result = loop();
  log_frames_drawn();
  return result;
}

std::expected<void, ShellError> WindowCore::loop() {
  program_.preview();
  relayout();
  if (auto drawn = draw(); !drawn) return drawn;
  backend_.show();
  // The first cycle once the window shows its first frame (which parses and draws the logo).
  program_.start();
  relayout();

  for (;;) {
    if (auto waited = backend_.wait_events(pacer_.wait_limit(FramePacer::Clock::now())); !waited) return waited;
    if (quit_) return {};
    if (!pacer_.frame_due(FramePacer::Clock::now())) continue;

    // Everything queued since the last frame is one batch: one view, one layout, one redraw.
    if (pacer_.take_messages() && program_.run_batch()) {
      if (program_.title() != title_) {
        title_ = program_.title();
        backend_.set_title(title_);
      }
      relayout();
    }
    if (pacer_.dirty()) {
      if (auto drawn = draw(); !drawn) return drawn;
    }
  }
}

void WindowCore::messages_queued() { pacer_.messages_queued(); }

void WindowCore::quit() { quit_ = true; }

void WindowCore::session_ending() {
  runtime_.reconcile({});  // the stream stops at its current wait point, as on a close
  quit_ = true;
  if (settings_.session_ending) settings_.session_ending();
}

void WindowCore::close_requested() {
  if (settings_.exit_on_close) quit_ = true;
}

void WindowCore::resized() {
  pixels_lost_ = true;  // a new size is a new surface
  relayout();
}

void WindowCore::exposed() {
  pixels_lost_ = true;
  pacer_.invalidate();
}

void WindowCore::pointer_moved(float x, float y) {
  if (drag_.active()) {
    follow_drag();
    return;
  }
  move_to(x, y);
}

void WindowCore::pointer_left() {
  pointer_.cursor.reset();
  pacer_.invalidate();
}

void WindowCore::button_down(float x, float y) {
  move_to(x, y);
  if (auto hit = hit_at(*pointer_.cursor)) {
    pointer_.pressed = hit->path;
  } else if (drags_window_at(program_.view(), layout_, x, y)) {
    drag_.begin(backend_.drag_start(pointer_.cursor->first, pointer_.cursor->second));
  }
  pacer_.invalidate();
}

void WindowCore::button_up(float x, float y) {
  if (drag_.active()) {
    follow_drag();
    drag_.end();
    return;
  }
  move_to(x, y);
  if (auto hit = hit_at(*pointer_.cursor); hit && pointer_.pressed == hit->path && hit->button->on_press.has_value()) {
    runtime_.post(hit->button->on_press);
  }
  pointer_.pressed.reset();
  pacer_.invalidate();
}

void WindowCore::pointer_cancelled() {
  drag_.end();
  pointer_.pressed.reset();
  pacer_.invalidate();
}

void WindowCore::key_down(Key key, bool shift, bool repeat) {
  const bool cue = cues_.key_down(key);
  const Focus::Outcome outcome = focus_.key_down(program_.view(), key, shift, repeat);
  if (outcome.message) runtime_.post(std::move(*outcome.message));
  if (outcome.redraw) publish_accessibility();  // the focus is on another button
  if (cue || outcome.redraw) show_focus();
}

void WindowCore::moved() { publish_accessibility(); }

void WindowCore::focus_cues(bool shown) {
  if (cues_.system_says(shown)) show_focus();
}

void WindowCore::show_focus() {
  pointer_.focused = cues_.shown() ? focus_.path() : std::nullopt;
  pacer_.invalidate();
}

std::optional<ButtonHit> WindowCore::hit_at(std::pair<float, float> point) const {
  return button_at(program_.view(), layout_, point.first, point.second);
}

void WindowCore::move_to(float x, float y) {
  const std::optional<ButtonHit> before = pointer_.cursor ? hit_at(*pointer_.cursor) : std::nullopt;
  pointer_.cursor = std::make_pair(x, y);
  const std::optional<ButtonHit> after = hit_at(*pointer_.cursor);
  const bool changed = before.has_value() != after.has_value() || (before && after && before->path != after->path);
  if (changed || pointer_.pressed) pacer_.invalidate();
}

// The window follows the pointer by hand rather than through the system's move loop: a bare X
// server has no window manager to do it, and Windows' move loop is modal, so the shell's own
// loop, and with it the progress, would stop for as long as the window is held.
void WindowCore::follow_drag() {
  if (auto to = drag_.moved_to(backend_.pointer_on_screen())) backend_.move_window(*to);
}

void WindowCore::relayout() {
  layout_ = layout(program_.view(), backend_.logical_size(), settings_.default_text_size);
  focus_.follow(program_.view());
  backend_.show_task_progress(program_.task_progress());
  show_focus();
  publish_accessibility();
}

// The tree follows the keyboard focus whether or not the ring shows: a screen reader is told
// where the keyboard is from the start.
void WindowCore::publish_accessibility() {
  AccessibilitySink* sink = backend_.accessibility();
  if (sink == nullptr) return;
  const Point origin = backend_.inner_on_screen();
  auto tree = accessibility_tree(title_, program_.view(), layout_, focus_.path(),
                                 ScreenPlacement{origin.x, origin.y, backend_.scale()});
  if (auto update = accessibility_.next(std::move(tree))) sink->update(*update);
}

std::expected<void, ShellError> WindowCore::draw() {
  // High contrast on: the system's colours over the application's shapes.
  const std::optional<SystemColors> contrast = backend_.high_contrast();
  const std::optional<HighContrastTheme> contrast_theme =
      contrast ? std::optional<HighContrastTheme>(std::in_place, program_.theme(), *contrast) : std::nullopt;
  const Theme& theme = contrast_theme ? static_cast<const Theme&>(*contrast_theme) : program_.theme();
  Scene scene = Scene::of(program_.view(), layout_, theme, pointer_, settings_.default_text_size,
                          backend_.logical_size(), backend_.scale());
  // The frame's turn is taken all the same, so the batches keep their pace.
  if (!pixels_lost_ && on_screen_ == scene) {
    pacer_.frame_drawn(FramePacer::Clock::now());
    return {};
  }
  auto drawn = backend_.draw(scene);
  if (!drawn) return std::unexpected(drawn.error());
  if (!*drawn) {
    pixels_lost_ = true;
    return {};
  }
  on_screen_ = std::move(scene);
  pixels_lost_ = false;
  ++frames_drawn;
  pacer_.frame_drawn(FramePacer::Clock::now());
  return {};
}

}  // namespace kp::shell::detail

namespace kp::shell {

// Read by the benchmark: how many frames a run cost.
void log_frames_drawn() {
  log::debug("kestrelpix_installer::shell", "Frames drawn: " + std::to_string(detail::frames_drawn.load()));
}

}  // namespace kp::shell
