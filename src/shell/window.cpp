// The window and its event loop: SDL for the window, input and wake-ups, cairo for the pixels.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <SDL.h>
#include <cairo.h>

#include "diagnostics/log.hpp"
#include "shell/layout.hpp"
#include "shell/paint.hpp"
#include "shell/run.hpp"

namespace kp::shell::detail {

namespace {

constexpr std::string_view sdl_target = "sdl";
constexpr Uint64 frame_interval_ms = 16;  // at most one redraw per frame at 60 Hz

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

// Owns the SDL session and the window's objects; releases them in reverse order.
struct SdlSession {
  ~SdlSession() { SDL_Quit(); }
};

struct Surface {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int texture_width = 0, texture_height = 0;

  ~Surface() {
    if (texture != nullptr) SDL_DestroyTexture(texture);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
  }
};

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

std::expected<void, ShellError> open_window(const Settings& settings, const std::string& title, Surface& out) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return failure(ShellError::What::Window, sdl_error());
  Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI;
  if (settings.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (!settings.decorations) flags |= SDL_WINDOW_BORDERLESS;
  const int position = settings.centered ? static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(0))
                                         : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
  out.window = SDL_CreateWindow(title.c_str(), position, position, settings.width, settings.height, flags);
  if (out.window == nullptr) return failure(ShellError::What::Window, sdl_error());
  if (settings.icon) {
    if (auto set = set_icon(out.window, *settings.icon); !set) return set;
  }
  out.renderer = SDL_CreateRenderer(out.window, -1, 0);
  if (out.renderer == nullptr) return failure(ShellError::What::Graphics, sdl_error());
  return {};
}

class Loop {
 public:
  Loop(const Settings& settings, Program& program, Runtime& runtime, Surface& surface)
      : settings_(settings), program_(program), runtime_(runtime), surface_(surface), title_(program.title()) {}

  std::expected<void, ShellError> run() {
    relayout();
    if (auto drawn = draw(); !drawn) return drawn;
    SDL_ShowWindow(surface_.window);

    for (;;) {
      SDL_Event event;
      int got = 0;
      if (dirty_) {
        const Uint64 since = SDL_GetTicks64() - last_frame_;
        got = since >= frame_interval_ms ? SDL_PollEvent(&event)
                                         : SDL_WaitEventTimeout(&event, static_cast<int>(frame_interval_ms - since));
      } else {
        got = SDL_WaitEvent(&event);
        if (got == 0) return failure(ShellError::What::Window, "waiting for events failed: " + sdl_error());
      }
      if (got != 0) {
        handle(event);
        while (!quit_ && SDL_PollEvent(&event) != 0) handle(event);
      }
      if (quit_) return {};

      if (program_.run_batch()) {
        if (program_.title() != title_) {
          title_ = program_.title();
          SDL_SetWindowTitle(surface_.window, title_.c_str());
        }
        relayout();
      }
      if (dirty_ && SDL_GetTicks64() - last_frame_ >= frame_interval_ms) {
        if (auto drawn = draw(); !drawn) return drawn;
      }
    }
  }

 private:
  void handle(const SDL_Event& event) {
    switch (event.type) {
      case SDL_QUIT:  // a termination signal
        quit_ = true;
        break;
      case SDL_WINDOWEVENT:
        switch (event.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            if (settings_.exit_on_close) quit_ = true;
            break;
          case SDL_WINDOWEVENT_SIZE_CHANGED:
            relayout();
            break;
          case SDL_WINDOWEVENT_LEAVE:
            pointer_.cursor.reset();
            dirty_ = true;
            break;
          default:
            dirty_ = true;  // exposed, shown, moved to another display: draw again
            break;
        }
        break;
      case SDL_MOUSEMOTION:
        move_to(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y));
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (event.button.button != SDL_BUTTON_LEFT) break;
        move_to(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
        if (auto hit = hit_at(*pointer_.cursor)) pointer_.pressed = hit->path;
        dirty_ = true;
        break;
      case SDL_MOUSEBUTTONUP:
        if (event.button.button != SDL_BUTTON_LEFT) break;
        move_to(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
        if (auto hit = hit_at(*pointer_.cursor); hit && pointer_.pressed == hit->path && hit->button->on_press.has_value()) {
          runtime_.post(hit->button->on_press);
        }
        pointer_.pressed.reset();
        dirty_ = true;
        break;
      case SDL_DROPFILE:
      case SDL_DROPTEXT:
        SDL_free(event.drop.file);  // drops are accepted and ignored
        break;
      default:
        break;  // the wake-up event only ends the wait; the batch is taken after the events
    }
  }

  std::optional<ButtonHit> hit_at(std::pair<float, float> point) const {
    return button_at(program_.view(), layout_, point.first, point.second);
  }

  void move_to(float x, float y) {
    const std::optional<ButtonHit> before = pointer_.cursor ? hit_at(*pointer_.cursor) : std::nullopt;
    pointer_.cursor = std::make_pair(x, y);
    const std::optional<ButtonHit> after = hit_at(*pointer_.cursor);
    const bool changed = before.has_value() != after.has_value() || (before && after && before->path != after->path);
    if (changed || pointer_.pressed) dirty_ = true;
  }

  void relayout() {
    int width = 0, height = 0;
    SDL_GetWindowSize(surface_.window, &width, &height);
    layout_ = layout(program_.view(), Size{static_cast<float>(width), static_cast<float>(height)},
                     settings_.default_text_size);
    dirty_ = true;
  }

  std::expected<void, ShellError> draw() {
    int logical_width = 0, logical_height = 0, width = 0, height = 0;
    SDL_GetWindowSize(surface_.window, &logical_width, &logical_height);
    if (SDL_GetRendererOutputSize(surface_.renderer, &width, &height) != 0 || width <= 0 || height <= 0) {
      return failure(ShellError::What::Graphics, "no drawable size: " + sdl_error());
    }
    if (surface_.texture == nullptr || width != surface_.texture_width || height != surface_.texture_height) {
      if (surface_.texture != nullptr) SDL_DestroyTexture(surface_.texture);
      surface_.texture =
          SDL_CreateTexture(surface_.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
      if (surface_.texture == nullptr) return failure(ShellError::What::Graphics, sdl_error());
      SDL_SetTextureBlendMode(surface_.texture, SDL_BLENDMODE_NONE);
      surface_.texture_width = width;
      surface_.texture_height = height;
    }

    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(surface_.texture, nullptr, &pixels, &pitch) != 0) {
      return failure(ShellError::What::Graphics, sdl_error());
    }
    // SDL's ARGB8888 is cairo's ARGB32: 32-bit words in native byte order.
    cairo_surface_t* target = cairo_image_surface_create_for_data(static_cast<unsigned char*>(pixels),
                                                                  CAIRO_FORMAT_ARGB32, width, height, pitch);
    cairo_t* cr = cairo_create(target);
    const double scale = logical_width > 0 ? static_cast<double>(width) / logical_width : 1.0;
    cairo_scale(cr, scale, scale);
    paint(cr, program_.view(), layout_, program_.theme(), pointer_, settings_.default_text_size,
          settings_.antialiasing);
    cairo_destroy(cr);
    cairo_surface_finish(target);
    cairo_surface_destroy(target);
    SDL_UnlockTexture(surface_.texture);

    SDL_RenderClear(surface_.renderer);
    SDL_RenderCopy(surface_.renderer, surface_.texture, nullptr, nullptr);
    SDL_RenderPresent(surface_.renderer);
    last_frame_ = SDL_GetTicks64();
    dirty_ = false;
    return {};
  }

  const Settings& settings_;
  Program& program_;
  Runtime& runtime_;
  Surface& surface_;
  std::string title_;
  LayoutNode layout_;
  Pointer pointer_;
  bool dirty_ = true;
  bool quit_ = false;
  Uint64 last_frame_ = 0;
};

}  // namespace

std::expected<void, ShellError> run_program(const Settings& settings, const ProgramFactory& make_program) {
  SDL_LogSetOutputFunction(&route_sdl_log, nullptr);
  // Every category at every level: the facility decides what becomes a breadcrumb or a report.
  SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
  // Logical pixels on high-density displays; the window's own close request decides, not SDL.
  SDL_SetHint(SDL_HINT_WINDOWS_DPI_AWARENESS, "permonitorv2");
  SDL_SetHint(SDL_HINT_WINDOWS_DPI_SCALING, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");

  // The task runtime: its queue wakes the event loop through an SDL event of our own.
  if (SDL_Init(SDL_INIT_EVENTS) != 0) return failure(ShellError::What::Executor, sdl_error());
  SdlSession session;
  const Uint32 wake_type = SDL_RegisterEvents(1);
  if (wake_type == static_cast<Uint32>(-1)) return failure(ShellError::What::Executor, "no SDL event type is left");
  Runtime runtime([wake_type] {
    SDL_Event event{};
    event.type = wake_type;
    SDL_PushEvent(&event);
  });
  SDL_EventState(SDL_DROPFILE, settings.drop_files ? SDL_ENABLE : SDL_DISABLE);
  SDL_EventState(SDL_DROPTEXT, settings.drop_files ? SDL_ENABLE : SDL_DISABLE);

  const std::unique_ptr<Program> program = make_program(runtime);

  std::expected<void, ShellError> result;
  {
    Surface surface;
    result = open_window(settings, program->title(), surface);
    if (result) {
      program->start();
      Loop loop(settings, *program, runtime, surface);
      result = loop.run();
    }
    // Workers are stopped before the window goes; one that does not end promptly is abandoned.
    runtime.shutdown();
  }
  return result;
}

}  // namespace kp::shell::detail
