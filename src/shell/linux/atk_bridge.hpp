// The window's accessibility tree served to screen readers on Linux: ATK objects over the
// latest snapshot of the tree, put on the accessibility bus by the AT-SPI bridge. Everything
// ATK and the bridge do runs on a thread of its own, waiting in its own GLib main loop; the
// window's thread only hands snapshots over, and actions come back as messages in the shell's
// queue. Without an accessibility bus (a headless run) no thread starts and nothing changes.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/accessibility.hpp"

namespace kp::shell::linux_desktop {

// A key as the X server reported it, in the terms ATK hands screen readers (GDK's, which are X's).
struct KeyEvent {
  bool press = true;
  unsigned state = 0;    // the modifiers held, X's mask
  unsigned keysym = 0;   // X keysym
  unsigned keycode = 0;  // the hardware code
  std::string text{};    // a printable character, else the keysym's name ("KP_Enter")
  std::uint32_t time = 0;
};

class AtkBridge final : public AccessibilitySink {
 public:
  // The bridge for this process (there can be only one), or nothing when the session has no
  // bus to offer it on. `act` posts a button's message into the shell's queue as a click does;
  // it is called on the bridge's thread.
  static std::unique_ptr<AtkBridge> start(std::function<void(std::any)> act);
  ~AtkBridge() override;
  AtkBridge(const AtkBridge&) = delete;
  AtkBridge& operator=(const AtkBridge&) = delete;

  // From the window's thread: a new snapshot and the events that led to it.
  void update(const AccessibilityUpdate& update) override;
  // From the window's thread: the window is on the screen. Only then does the application have
  // its frame, so a reader's first look finds it showing, with its first snapshot (readers keep
  // what they saw first).
  void window_shown();
  // From the window's thread: the window gained or lost the keyboard focus.
  void window_focus(bool focused);
  // From the window's thread: hands a key to the screen readers' key listeners before the window
  // sees it, and waits for their word, at most `limit`. True: a reader took the key, and the
  // window must not act on it.
  bool offer_key(const KeyEvent& key, std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

  struct Shared;

 private:
  explicit AtkBridge(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace kp::shell::linux_desktop
