// The Linux window: SDL for the window, input and wake-ups, cairo for the pixels; the event loop
// and what the input does are the core's (shell/window_core.hpp).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <SDL.h>
#include <glib.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>

#include "diagnostics/log.hpp"
#include "platform/platform.hpp"
#include "shell/run.hpp"
#include "shell/linux/atk_bridge.hpp"
#include "shell/linux/canvas_cairo.hpp"
#include "shell/linux/desktop_look.hpp"
#include "shell/window_core.hpp"

namespace kp::shell::detail {

namespace {

constexpr std::string_view sdl_target = "sdl";

log::Level level_of(SDL_LogPriority priority) {
  switch (priority) {
    case SDL_LOG_PRIORITY_VERBOSE: return log::Level::Trace;
    case SDL_LOG_PRIORITY_DEBUG: return log::Level::Debug;
    case SDL_LOG_PRIORITY_INFO: return log::Level::Info;
    case SDL_LOG_PRIORITY_WARN: return log::Level::Warn;
    default: return log::Level::Error;
  }
}

// SDL's own messages go to our log facility, never to standard output.
void route_sdl_log(void*, int, SDL_LogPriority priority, const char* message) {
  log::emit(level_of(priority), sdl_target, message != nullptr ? message : "");
}

std::unexpected<ShellError> failure(ShellError::What what, std::string detail) {
  return std::unexpected(ShellError{what, std::move(detail)});
}

std::string sdl_error() { return SDL_GetError(); }

// The shell's keys; with Ctrl, Alt or the system key held they stay the system's.
Key key_of(const SDL_Keysym& keysym) {
  const bool chord = (keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) != 0;
  switch (keysym.sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return chord ? Key::Other : Key::Enter;
    case SDLK_SPACE: return chord ? Key::Other : Key::Space;
    case SDLK_TAB: return chord ? Key::Other : Key::Tab;
    case SDLK_UP:
    case SDLK_DOWN:
    case SDLK_LEFT:
    case SDLK_RIGHT: return chord ? Key::Other : Key::Arrow;
    default: return Key::Other;
  }
}

// Owns the SDL session and the window's objects; releases them in reverse order.
struct SdlSession {
  ~SdlSession() { SDL_Quit(); }
};

struct Surface {
  SDL_Window* window = nullptr;
  SDL_Surface* frame = nullptr;  // only when the window's pixels are not cairo's format

  ~Surface() {
    if (frame != nullptr) SDL_FreeSurface(frame);
    if (window == nullptr) return;
    // SDL (2.26) wakes its own event wait by sending the window an event through a second X
    // connection, and hiding the window can send one more. One that the server handles after
    // the window is gone ends the process with an X error, so the hidden window (which no
    // wake-up targets any more) stays a moment while the server catches up.
    SDL_HideWindow(window);
    for (int round = 0; round < 10; ++round) {
      SDL_PumpEvents();
      SDL_Delay(5);
    }
    SDL_DestroyWindow(window);
  }
};

// cairo's ARGB32 is 32-bit words in native byte order with alpha on top: SDL's ARGB8888, and
// RGB888 too, whose top byte the window ignores (every frame is opaque).
bool cairo_can_draw_on(const SDL_Surface* surface) {
  return surface->format->format == SDL_PIXELFORMAT_ARGB8888 || surface->format->format == SDL_PIXELFORMAT_RGB888;
}

std::expected<void, ShellError> set_icon(SDL_Window* window, const RgbaImage& icon) {
  const auto expected_bytes = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.pixels.size() != expected_bytes) {
    return failure(ShellError::What::Window, "the icon's pixel data does not match its size");
  }
  // SDL copies the pixels when it sets the icon, so borrowing them here is enough.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<unsigned char*>(icon.pixels.data()), icon.width,
                                                            icon.height, 32, icon.width * 4, SDL_PIXELFORMAT_RGBA32);
  if (surface == nullptr) return failure(ShellError::What::Window, "the icon could not be built: " + sdl_error());
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
  return {};
}

// The desktop's display scale, read once from the display the window opens on: SDL 2 on X11
// scales nothing itself.
float desktop_scale() {
  const char* gdk_scale = std::getenv("GDK_SCALE");
  std::string resources;
  if (Display* x = XOpenDisplay(nullptr); x != nullptr) {
    if (const char* text = XResourceManagerString(x); text != nullptr) resources = text;
    XCloseDisplay(x);
  }
  return linux_desktop::display_scale(gdk_scale, resources);
}

std::expected<void, ShellError> open_window(const Settings& settings, const std::string& title, float scale,
                                            Surface& out) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return failure(ShellError::What::Window, sdl_error());
  // Borderless and fixed in size, as on Windows.
  const Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_BORDERLESS;
  const int position = settings.centered ? static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(0))
                                         : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
  // The logical size at the display's scale, in the window system's pixels.
  const int width = static_cast<int>(std::lround(static_cast<float>(settings.width) * scale));
  const int height = static_cast<int>(std::lround(static_cast<float>(settings.height) * scale));
  out.window = SDL_CreateWindow(title.c_str(), position, position, width, height, flags);
  if (out.window == nullptr) return failure(ShellError::What::Window, sdl_error());
  if (settings.icon) {
    if (auto set = set_icon(out.window, *settings.icon); !set) return set;
  }
  // The window's own pixel surface, without a renderer: cairo draws every frame in memory, so a
  // GPU interface would only copy it, and loading OpenGL or Direct3D costs tens of MiB.
  if (SDL_GetWindowSurface(out.window) == nullptr) return failure(ShellError::What::Graphics, sdl_error());
  // Where a second start of the program finds the window to bring to the front.
  SDL_SysWMinfo system{};
  SDL_VERSION(&system.version);
  if (SDL_GetWindowWMInfo(out.window, &system) == SDL_TRUE && system.subsystem == SDL_SYSWM_X11) {
    platform::publish_instance_window(static_cast<std::uint64_t>(system.info.x11.window));
  }
  return {};
}

// A hang-up (the terminal or the session that started the program goes) ends the program as a
// termination request does: SDL turns SIGTERM into its quit event, which the core takes as one.
extern "C" void hang_up_as_termination(int) { std::raise(SIGTERM); }

// The SDL window as the core's backend: SDL's events become the core's, and cairo paints the
// frames into the window's own pixel surface.
class SdlWindow final : public WindowBackend {
 public:
  // `post` queues a message for the application from any thread: screen readers' presses.
  SdlWindow(Surface& surface, float scale, Uint32 wake_type, std::function<void(std::any)> post)
      : surface_(surface),
        scale_(scale),
        contrast_type_(SDL_RegisterEvents(1)),
        wake_type_(wake_type),
        accessible_(linux_desktop::AtkBridge::start(std::move(post))) {
    // The desktop's high contrast switched on or off while the window is open: the answer comes
    // in the window's queue, as the system's own events do.
    if (contrast_type_ != static_cast<Uint32>(-1)) {
      contrast_watch_ = std::make_unique<linux_desktop::HighContrastWatch>([type = contrast_type_](std::optional<SystemColors> now) {
        SDL_Event event{};
        event.type = type;
        event.user.data1 = new std::optional<SystemColors>(now);
        if (SDL_PushEvent(&event) <= 0) delete static_cast<std::optional<SystemColors>*>(event.user.data1);
      });
      contrast_ = contrast_watch_->initial();
    } else {
      contrast_ = linux_desktop::desktop_high_contrast();
    }
    // The X events themselves, for the keys a screen reader is offered first.
    if (accessible_) SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  }

  ~SdlWindow() override {
    contrast_watch_.reset();  // nothing more comes; what came and was not handled goes
    SDL_Event event;
    while (contrast_type_ != static_cast<Uint32>(-1) &&
           SDL_PeepEvents(&event, 1, SDL_GETEVENT, contrast_type_, contrast_type_) > 0) {
      delete static_cast<std::optional<SystemColors>*>(event.user.data1);
    }
  }

  void attach(WindowCore& core) { core_ = &core; }

  std::expected<void, ShellError> wait_events(std::optional<FramePacer::Clock::duration> limit) override {
    SDL_Event event;
    int got = 0;
    if (!limit) {
      got = SDL_WaitEvent(&event);
      if (got == 0) return failure(ShellError::What::Window, "waiting for events failed: " + sdl_error());
    } else if (*limit <= FramePacer::Clock::duration::zero()) {
      got = SDL_PollEvent(&event);
    } else {
      // Rounded up, so the wait never ends just short of the frame and spins. SDL 2 answers a
      // timed wait's failure as it answers the time running out, so only the untimed wait above
      // can report one.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
      got = SDL_WaitEventTimeout(&event, static_cast<int>(ms));
    }
    if (got != 0) {
      handle(event);
      while (!core_->quitting() && SDL_PollEvent(&event) != 0) handle(event);
    }
    return {};
  }

  void show() override {
    SDL_ShowWindow(surface_.window);
    if (accessible_) accessible_->window_shown();
  }

  // SDL's window size is in the window system's units: pixels on X11, where the desktop's scale is
  // ours to apply; scaled points where the system scales (Wayland), whose factor the surface shows.
  Size logical_size() const override {
    int width = 0, height = 0;
    SDL_GetWindowSize(surface_.window, &width, &height);
    return Size{static_cast<float>(width) / scale_, static_cast<float>(height) / scale_};
  }

  float scale() const override {
    const SDL_Surface* target = SDL_GetWindowSurface(surface_.window);
    int units = 0, height = 0;
    SDL_GetWindowSize(surface_.window, &units, &height);
    const float system = target != nullptr && units > 0 ? static_cast<float>(target->w) / static_cast<float>(units) : 1.0F;
    return system * scale_;
  }

  void set_title(const std::string& title) override { SDL_SetWindowTitle(surface_.window, title.c_str()); }

  // Where the press was, not where the pointer is by now: the window has not moved yet, so the
  // press's own coordinates place it on the screen exactly.
  DragStart drag_start(float x, float y) const override {
    const Point window = inner_on_screen();
    return {window, {window.x + static_cast<int>(std::lround(x * scale_)), window.y + static_cast<int>(std::lround(y * scale_))}};
  }

  Point pointer_on_screen() const override {
    Point pointer;
    SDL_GetGlobalMouseState(&pointer.x, &pointer.y);
    return pointer;
  }

  void move_window(Point position) override { SDL_SetWindowPosition(surface_.window, position.x, position.y); }

  std::expected<bool, ShellError> draw(const Scene& scene) override {
    // Asked every frame: a resized window has a new surface.
    SDL_Surface* target = SDL_GetWindowSurface(surface_.window);
    if (target == nullptr || target->w <= 0 || target->h <= 0) {
      return failure(ShellError::What::Graphics, "no window surface: " + sdl_error());
    }
    SDL_Surface* canvas = target;
    if (!cairo_can_draw_on(target)) {
      if (auto made = frame_like(target); !made) return std::unexpected(made.error());
      canvas = surface_.frame;
    }
    if (SDL_MUSTLOCK(canvas) && SDL_LockSurface(canvas) != 0) return failure(ShellError::What::Graphics, sdl_error());
    draw_scene(static_cast<unsigned char*>(canvas->pixels), canvas->w, canvas->h, canvas->pitch, scene);
    if (SDL_MUSTLOCK(canvas)) SDL_UnlockSurface(canvas);
    if (canvas != target && SDL_BlitSurface(canvas, nullptr, target, nullptr) != 0) {
      return failure(ShellError::What::Graphics, sdl_error());
    }
    if (SDL_UpdateWindowSurface(surface_.window) != 0) return failure(ShellError::What::Graphics, sdl_error());
    return true;
  }

  std::optional<SystemColors> high_contrast() const override { return contrast_; }

  AccessibilitySink* accessibility() override { return accessible_.get(); }

  // The window is borderless: its position is its inner area's.
  Point inner_on_screen() const override {
    Point origin;
    SDL_GetWindowPosition(surface_.window, &origin.x, &origin.y);
    return origin;
  }

 private:
  void handle(const SDL_Event& event) {
    switch (event.type) {
      case SDL_QUIT:  // a termination signal
        core_->quit();
        break;
      case SDL_WINDOWEVENT:
        switch (event.window.event) {
          case SDL_WINDOWEVENT_CLOSE: core_->close_requested(); break;
          case SDL_WINDOWEVENT_SIZE_CHANGED: core_->resized(); break;
          case SDL_WINDOWEVENT_LEAVE: core_->pointer_left(); break;
          case SDL_WINDOWEVENT_MOVED:
            core_->moved();
            core_->exposed();
            break;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
          case SDL_WINDOWEVENT_FOCUS_LOST:
            if (accessible_) accessible_->window_focus(event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED);
            core_->exposed();
            break;
          default: core_->exposed(); break;  // exposed, shown, moved to another display: draw again
        }
        break;
      case SDL_MOUSEMOTION:
        core_->pointer_moved(logical(event.motion.x), logical(event.motion.y));
        break;
      case SDL_SYSWMEVENT:
        offer_to_screen_reader(*event.syswm.msg);
        break;
      case SDL_KEYDOWN:
        // The X event of this key came first (SDL_SYSWMEVENT); a screen reader may have taken it.
        if (std::exchange(reader_took_key_, false)) break;
        core_->key_down(key_of(event.key.keysym), (event.key.keysym.mod & KMOD_SHIFT) != 0, event.key.repeat != 0);
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (event.button.button == SDL_BUTTON_LEFT) {
          core_->button_down(logical(event.button.x), logical(event.button.y));
        }
        break;
      case SDL_MOUSEBUTTONUP:
        if (event.button.button == SDL_BUTTON_LEFT) {
          core_->button_up(logical(event.button.x), logical(event.button.y));
        }
        break;
      case SDL_DROPFILE:
      case SDL_DROPTEXT:
        SDL_free(event.drop.file);  // drops are accepted and ignored
        break;
      default:
        // The runtime's wake-up: the queue has turned non-empty. The batch waits for the frame.
        if (event.type == wake_type_) core_->messages_queued();
        if (event.type == contrast_type_) {
          const std::unique_ptr<std::optional<SystemColors>> now(static_cast<std::optional<SystemColors>*>(event.user.data1));
          if (*now != contrast_) {
            contrast_ = *now;
            core_->exposed();  // drawn again with the other colours
          }
        }
        break;
    }
  }

  float logical(Sint32 units) const { return static_cast<float>(units) / scale_; }

  // Screen readers see every key before the window does, as toolkits let them: their own
  // commands (Orca's KP_Enter, "where am I") are theirs, and a key they take does nothing here.
  void offer_to_screen_reader(const SDL_SysWMmsg& message) {
    if (!accessible_ || message.subsystem != SDL_SYSWM_X11) return;
    XEvent x = message.msg.x11.event;
    if (x.type != KeyPress && x.type != KeyRelease) return;
    char buffer[16] = {};
    KeySym keysym = NoSymbol;
    const int length = XLookupString(&x.xkey, buffer, sizeof buffer - 1, &keysym, nullptr);
    linux_desktop::KeyEvent key{.press = x.type == KeyPress,
                      .state = x.xkey.state,
                      .keysym = static_cast<unsigned>(keysym),
                      .keycode = x.xkey.keycode,
                      .time = static_cast<std::uint32_t>(x.xkey.time)};
    const bool printable = length == 1 && static_cast<unsigned char>(buffer[0]) > 0x20 && buffer[0] != 0x7f;
    if (printable || (length > 0 && (x.xkey.state & ControlMask) != 0)) {
      key.text.assign(buffer, static_cast<std::size_t>(length));
    } else if (const char* name = XKeysymToString(keysym); name != nullptr) {
      key.text = name;
    }
    const bool taken = accessible_->offer_key(key);
    if (key.press) reader_took_key_ = taken;
  }

  // A frame in cairo's format of the target's size, converted on the blit to the window.
  std::expected<void, ShellError> frame_like(const SDL_Surface* target) {
    SDL_Surface*& frame = surface_.frame;
    if (frame != nullptr && frame->w == target->w && frame->h == target->h) return {};
    if (frame != nullptr) SDL_FreeSurface(frame);
    frame = SDL_CreateRGBSurfaceWithFormat(0, target->w, target->h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (frame == nullptr) return failure(ShellError::What::Graphics, sdl_error());
    SDL_SetSurfaceBlendMode(frame, SDL_BLENDMODE_NONE);
    return {};
  }

  Surface& surface_;
  float scale_;                             // the desktop's display scale
  std::optional<SystemColors> contrast_;    // while the desktop asks for high contrast
  Uint32 contrast_type_;                    // the event that brings its change
  std::unique_ptr<linux_desktop::HighContrastWatch> contrast_watch_;
  Uint32 wake_type_;
  WindowCore* core_ = nullptr;
  std::unique_ptr<linux_desktop::AtkBridge> accessible_;  // nothing without an accessibility bus
  bool reader_took_key_ = false;                // the next key press is a screen reader's
};

}  // namespace

std::expected<void, ShellError> run_program(const Settings& settings, const ProgramFactory& make_program) {
  SDL_LogSetOutputFunction(&route_sdl_log, nullptr);
  // Every category at every level: the facility decides what becomes a breadcrumb or a report.
  SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
  // The window's own close request decides, not SDL.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Before any window exists: otherwise SDL backs the window surface with an accelerated
  // renderer and loads OpenGL or Direct3D after all.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // A real display only: without one SDL 2.26 falls back to its offscreen driver, and the
  // program would run on with a window nobody sees. SDL_VIDEODRIVER still overrides this.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");

  // The task runtime: its queue wakes the event loop through an SDL event of our own.
  if (SDL_Init(SDL_INIT_EVENTS) != 0) return failure(ShellError::What::Executor, sdl_error());
  SdlSession session;
  // Only where nobody chose otherwise: nohup's SIG_IGN stays.
  if (auto previous = std::signal(SIGHUP, &hang_up_as_termination); previous != SIG_DFL) std::signal(SIGHUP, previous);
  const Uint32 wake_type = SDL_RegisterEvents(1);
  if (wake_type == static_cast<Uint32>(-1)) return failure(ShellError::What::Executor, "no SDL event type is left");
  Runtime runtime([wake_type] {
    SDL_Event event{};
    event.type = wake_type;
    SDL_PushEvent(&event);
  });

  const std::unique_ptr<Program> program = make_program(runtime);

  std::expected<void, ShellError> result;
  {
    Surface surface;
    const float scale = desktop_scale();
    result = open_window(settings, program->title(), scale, surface);
    if (result) {
      SdlWindow window(surface, scale, wake_type, [&runtime](std::any message) { runtime.post(std::move(message)); });
      WindowCore core(settings, *program, runtime, window);
      window.attach(core);
      result = core.run();
    }
    // Workers are stopped before the window goes; one that does not end promptly is abandoned.
    runtime.shutdown();
  }
  return result;
}

}  // namespace kp::shell::detail

namespace kp::shell {

void prepare_process() {
  // Screen readers reach our objects over the accessibility bus itself, not over a socket of our
  // own, which a process that ends with _Exit would leave behind in the runtime folder.
  g_setenv("ATSPI_DISABLE_P2P", "1", FALSE);
}

}  // namespace kp::shell
