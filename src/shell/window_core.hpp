// The window's behaviour, written once for every backend: the event loop's turns (wait, batch,
// layout, frame), the pointer (hover, press, release), moving the window by its background, the
// keyboard focus, and when a frame is drawn. A backend (shell/linux/, shell/win32/) translates the
// system's events into calls on WindowCore and does what WindowBackend asks: wait, measure, move
// and draw. Coordinates are logical pixels unless they are the screen's.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "shell/accessibility.hpp"
#include "shell/frame_pacer.hpp"
#include "shell/high_contrast.hpp"
#include "shell/input.hpp"
#include "shell/layout.hpp"
#include "shell/run.hpp"
#include "shell/scene.hpp"

namespace kp::shell::detail {

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // Waits for the system's events, at most `limit` (nullopt: until one comes; zero: only those
  // already there), and hands each to the core. A wait the system reports as failed is a
  // ShellError (Window, "waiting for events failed: ..."), which ends the loop.
  virtual std::expected<void, ShellError> wait_events(std::optional<FramePacer::Clock::duration> limit) = 0;
  // Shows the window, its first frame drawn.
  virtual void show() = 0;
  // The window's inner size, and its device pixels per logical pixel (the one scale: frames,
  // bounds on the screen).
  virtual Size logical_size() const = 0;
  virtual float scale() const = 0;
  virtual void set_title(const std::string& title) = 0;
  // Where the system shows the window's progress outside it (the taskbar button), if anywhere.
  virtual void show_task_progress(const TaskProgress&) {}
  // For moving the window, in screen pixels: where the window and the pointer are as a press at
  // (x, y) begins a drag, where the pointer is now, and the window put at `position`.
  virtual DragStart drag_start(float x, float y) const = 0;
  virtual Point pointer_on_screen() const = 0;
  virtual void move_window(Point position) = 0;
  // The system's colours while it asks for high contrast; nothing otherwise. The core then draws
  // with them (high_contrast.hpp); a backend that sees the answer change calls exposed().
  virtual std::optional<SystemColors> high_contrast() const { return std::nullopt; }
  // Replays the scene on the window: false when it could not and the next frame should try again
  // (a lost graphics device).
  virtual std::expected<bool, ShellError> draw(const Scene& scene) = 0;

  // Screen readers: the backend's server for the system's interface, if it has one; the core then
  // hands it every new accessibility tree with what changed, its bounds on the screen (where the
  // window's inner area is, at scale()).
  virtual AccessibilitySink* accessibility() { return nullptr; }
  virtual Point inner_on_screen() const = 0;
};

class WindowCore {
 public:
  WindowCore(const Settings& settings, Program& program, Runtime& runtime, WindowBackend& backend);

  // Draws the first frame, shows the window, starts the application and runs the loop until a
  // close request. Each frame is painted once, into a scene (scene.hpp) that the backend replays;
  // one that is the scene on screen is not drawn again, unless the system lost the window's
  // pixels. How many were drawn is logged at the end.
  std::expected<void, ShellError> run();

  // The system's events, as the backend translates them.
  void messages_queued();  // the runtime's wake-up
  void quit();             // a termination request
  void session_ending();   // the system ends the session: sources stopped, settings' hook, quit
  void close_requested();  // the window's close button: the settings decide
  void resized();          // a new inner size or display scale
  void exposed();          // the system lost the window's pixels: they are drawn again
  void pointer_moved(float x, float y);
  void pointer_left();
  void button_down(float x, float y);  // the primary button
  void button_up(float x, float y);
  void pointer_cancelled();  // the system took the pointer away mid-press or mid-drag
  void key_down(Key key, bool shift, bool repeat);
  void moved();  // the window is somewhere else on the screen
  void focus_cues(bool shown);  // the system's word on showing the focus ring

  bool quitting() const { return quit_; }
  bool dragging() const { return drag_.active(); }

 private:
  std::optional<ButtonHit> hit_at(std::pair<float, float> point) const;
  void move_to(float x, float y);
  void follow_drag();
  std::expected<void, ShellError> loop();
  void show_focus();
  void relayout();
  void publish_accessibility();
  std::expected<void, ShellError> draw();

  const Settings& settings_;
  Program& program_;
  Runtime& runtime_;
  WindowBackend& backend_;
  std::string title_;
  LayoutNode layout_;
  Pointer pointer_;
  Focus focus_;
  FocusCues cues_;
  WindowDrag drag_;
  FramePacer pacer_;
  AccessibilityTracker accessibility_;
  std::optional<Scene> on_screen_;
  bool pixels_lost_ = true;  // nothing is on screen yet
  bool quit_ = false;
};

}  // namespace kp::shell::detail
