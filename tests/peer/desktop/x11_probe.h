// What the desktop tests ask of the X server: the program's windows, their
// size, size hints and state, their pixels, and the input a person gives
// (a close request from the window manager, a key press).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellora::test {

struct WindowInfo {
  unsigned long id = 0;
  std::string title;
  int width = 0;
  int height = 0;
  bool viewable = false;
  int min_width = 0;  // from the size hints; 0 when none
  int min_height = 0;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

class X11Probe {
 public:
  X11Probe();
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  bool connected() const { return display_ != nullptr; }

  // The top-level window of process pid with that title, if there is one.
  std::optional<WindowInfo> find(pid_t pid, const std::string& title);

  // How many pop-up windows (menus, tooltips: shown top-level windows that
  // bypass the window manager) are on screen.
  int popups();

  // The window's pixels, rows top to bottom; empty when it is not viewable.
  std::vector<Rgb> capture(unsigned long id, int width, int height);

  // From now on, takes the requests that clients send a window manager
  // (none runs here), so that take_iconify_request sees them.
  void watch_window_manager_requests();
  // Waits up to `limit` for window id to ask to be iconified, and does what
  // a window manager does then: unmaps it (its task bar entry would stay).
  // False when no such request came.
  bool take_iconify_request(unsigned long id, std::chrono::milliseconds limit);

  // What a window manager sends when the user clicks the close button.
  bool request_close(unsigned long id);

  // Resizes the window, as a user dragging its corner would (no window
  // manager holds it to its size hints here).
  bool resize(unsigned long id, int width, int height);
  // Gives the window the keyboard focus, as a click on its frame would.
  bool focus(unsigned long id);

  // A left click at a point of the screen.
  bool click(int x, int y);
  // A right click (button 3) at a point of the screen.
  bool right_click(int x, int y);

  // Presses the left button at one point of the screen, moves to another in
  // small steps, as a hand does, and releases it there.
  bool drag(int from_x, int from_y, int to_x, int to_y);

  // Focuses the window and presses Ctrl with the key (an X keysym name).
  bool press_ctrl(unsigned long id, const char* key);

  // Presses and releases one key (an X keysym name) in the focused window.
  bool press_key(const char* key);

  // Types printable ASCII text key by key, with Shift where the keyboard
  // map needs it, as a person at the keyboard would.
  bool type_text(const std::string& text);

 private:
  void* display_ = nullptr;  // Display*
};

}  // namespace vellora::test
