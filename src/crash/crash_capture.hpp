// Capture of crashes: fatal signals on any thread and uncaught C++ exceptions become a report
// file in the outbox, written with async-signal-safe work only, sent on the next start. The
// handler's half is per platform (capture_posix.cpp, capture_win32.cpp); the scopes it writes are
// published here beforehand, already serialised, because a crashing process can no longer build
// them.
#pragma once

#include <exception>
#include <string>

#include "platform/path.hpp"

namespace kp::crash::capture {

// Everything the handler writes besides the crash itself, prepared while the process is sound.
struct Preparation {
  platform::Path partial;   // written first ...
  platform::Path complete;  // ... then renamed to this
  std::string base;         // platform, environment, sdk and contexts (JSON)
  std::string images;       // modules loaded at install time (JSON array)
};

// Installs the handlers. False when they are installed already or the platform has none.
bool install(Preparation preparation);
// Restores the dispositions and terminate handler found at install time.
void uninstall();

// Gives the calling thread an alternate signal stack, so that a stack overflow on it is still
// captured. Idempotent; released when the thread ends.
void prepare_thread();

// The scope (serialised) that a crash report of the calling thread carries; the main thread's
// scope serves the threads that have none of their own.
void publish_main_scope(std::string json);
void publish_thread_scope(std::string json);

namespace detail {
// For the handler only: the calling thread's published scope, else the main one; may be null.
const std::string* published_scope() noexcept;
// For the handler only: from now on published scopes are never freed.
void freeze_published_scopes() noexcept;

// For the terminate handler, while the process is still sound: notes the type (mangled) and
// message of the exception in flight, which the crash handler's report then carries.
void record_current_exception() noexcept;
// For the crash handler: what was noted, or null for the type when nothing was.
const char* recorded_exception_type() noexcept;
const char* recorded_exception_value() noexcept;

// The terminate handler's work: records the exception, then hands over to `previous` (unless it
// is null or `self`), which aborts; the abort is what the crash handler reports.
[[noreturn]] void terminate_after_recording(std::terminate_handler previous, std::terminate_handler self) noexcept;
}  // namespace detail

}  // namespace kp::crash::capture
