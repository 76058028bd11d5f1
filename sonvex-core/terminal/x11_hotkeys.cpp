// The system hotkey facility on X11: passive key grabs on the root window of
// a connection owned by the hotkey thread.
#include <fmt/format.h>
#include <poll.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "sonvex-core/terminal/hotkey.hpp"

// Xlib defines macros (None, Status, Bool, …) that clash with other headers; it
// comes last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace sonvex_core::terminal {
namespace {

// X reports a refused grab asynchronously, through the process-wide error
// handler, while XSync waits for the server; the handler records the code
// for the thread that is syncing.
thread_local int last_x_error = 0;

int record_x_error(Display*, XErrorEvent* event) {
  last_x_error = event->error_code;
  return 0;
}

// Without these, Xlib prints a message and ends the whole process when the X
// server goes away; with them the connection is only marked broken.
int quiet_io_error(Display*) { return 0; }
void keep_running_after_io_error(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

constexpr unsigned kRelevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// NumLock (Mod2) and CapsLock (Lock) must not stop a hotkey from firing, so
// each combination is grabbed with every state of the two.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x_modifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & modifier::kShift) mask |= ShiftMask;
  if (modifiers & modifier::kControl) mask |= ControlMask;
  if (modifiers & modifier::kAlt) mask |= Mod1Mask;
  if (modifiers & modifier::kSuper) mask |= Mod4Mask;
  return mask;
}

class X11HotkeyManager final : public HotkeyManager {
 public:
  explicit X11HotkeyManager(Display* display) : display_(display) {
    XSetIOErrorExitHandler(display_, keep_running_after_io_error, &broken_);
    // Key repeat then sends repeated presses without releases in between,
    // which poll() folds into one press.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
  }
  ~X11HotkeyManager() override {
    if (!broken_) {
      for (const auto& [key, id] : grabs_) {
        for (unsigned lock : kLockVariants)
          XUngrabKey(display_, key.first, key.second | lock, DefaultRootWindow(display_));
      }
      XSync(display_, False);
    }
    XCloseDisplay(display_);
  }
  X11HotkeyManager(const X11HotkeyManager&) = delete;
  X11HotkeyManager& operator=(const X11HotkeyManager&) = delete;

  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override {
    if (broken_) return std::unexpected(std::string("the X display connection was lost"));
    KeySym sym = XStringToKeysym(hotkey.x_keysym.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    if (code == 0) return std::unexpected(fmt::format("no key {} on this keyboard", hotkey.key));
    const std::pair<unsigned, unsigned> key{code, x_modifiers(hotkey.modifiers)};
    if (grabs_.contains(key)) {
      return std::unexpected(std::string("the combination is already registered"));
    }
    last_x_error = 0;
    for (unsigned lock : kLockVariants) {
      XGrabKey(display_, code, key.second | lock, DefaultRootWindow(display_), False, GrabModeAsync,
               GrabModeAsync);
    }
    XSync(display_, False);
    if (last_x_error != 0 || broken_) {
      int error = last_x_error;
      for (unsigned lock : kLockVariants)
        XUngrabKey(display_, code, key.second | lock, DefaultRootWindow(display_));
      XSync(display_, False);
      last_x_error = 0;
      if (error == BadAccess) {
        return std::unexpected(std::string("the combination is taken by another program"));
      }
      return std::unexpected(fmt::format("the X server refused the grab (error {})", error));
    }
    grabs_.emplace(key, hotkey.id);
    return {};
  }

  int event_fd() const override { return broken_ ? -1 : ConnectionNumber(display_); }

  void poll(std::vector<HotkeyEvent>& events) override {
    if (broken_ || server_gone()) return;
    while (!broken_ && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress) {
        const std::pair<unsigned, unsigned> key{event.xkey.keycode,
                                                event.xkey.state & kRelevantModifiers};
        auto grab = grabs_.find(key);
        if (grab != grabs_.end() && held_.emplace(grab->second, key.first).second) {
          events.push_back({grab->second, true});
        }
      } else if (event.type == KeyRelease) {
        // The modifiers may already be up; the key code alone ends the press.
        for (auto it = held_.begin(); it != held_.end();) {
          if (it->second != event.xkey.keycode) {
            ++it;
            continue;
          }
          events.push_back({it->first, false});
          it = held_.erase(it);
        }
      }
    }
  }

 private:
  // Notices a closed connection before Xlib does: Xlib's own error path
  // leaves the connection's lock in disorder.
  bool server_gone() {
    pollfd connection{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&connection, 1, 0) > 0 && (connection.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      broken_ = true;
    }
    return broken_;
  }

  Display* display_;
  bool broken_ = false;
  std::map<std::pair<unsigned, unsigned>, std::uint32_t> grabs_;  // (key code, modifiers) → id
  std::map<std::uint32_t, unsigned> held_;  // pressed, not yet released: id → key code
};

}  // namespace

std::expected<std::unique_ptr<HotkeyManager>, std::string> make_system_hotkey_manager() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::unexpected(std::string("no X display (DISPLAY is not set)"));
  install_error_handlers();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::unexpected(fmt::format("cannot open X display {}", name));
  return std::make_unique<X11HotkeyManager>(display);
}

}  // namespace sonvex_core::terminal
