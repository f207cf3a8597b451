/*
 * Reads and drives other programs' windows over a single X connection that lives as long as the
 * object; without one, the methods return an empty or false result. Queries walk the window tree
 * from the root, while input goes in as XTest events or as requests on a window id, usually one
 * that find returned. XTest events carry no window: the pointer position or the keyboard focus
 * decides who gets them, so the target must be in place first. watch_window_manager_requests has
 * to run before the program asks to be iconified, because the server delivers only events selected
 * by then.
 */
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vellora::test {

namespace {

// The header holds the connection as void*, which keeps Xlib's macros out of the files that
// include it.
Display* dpy(void* d) { return static_cast<Display*>(d); }

std::optional<pid_t> window_pid(Display* d, Window w) {
  // With True the atom is looked up, not created; None means no client has ever named it, so no
  // window can carry the property.
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      !data)
    return std::nullopt;
  // Xlib hands back 32-bit items as unsigned long, 8 bytes each on 64-bit Linux, hence the cast. A
  // property of another type leaves count at 0 and ends as -1, after data is freed.
  pid_t pid = count == 1 ? static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) : -1;
  XFree(data);
  if (pid < 0) return std::nullopt;
  return pid;
}

std::optional<std::string> window_title(Display* d, Window w) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return std::nullopt;
  std::string out = name;
  XFree(name);
  return out;
}

// An error handler that ignores windows going away while they are looked at.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

X11Probe::X11Probe() {
  display_ = XOpenDisplay(nullptr);
  // The handler applies to the whole process. Xlib's default one would end the program on the
  // first error, such as a window destroyed between being listed and being queried; with this one
  // the call just reports failure.
  XSetErrorHandler(ignore_errors);
}

X11Probe::~X11Probe() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::optional<WindowInfo> X11Probe::find(pid_t pid, const std::string& title) {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  XSync(d, False);
  std::optional<WindowInfo> found;
  // Depth first, so a window nested inside a frame is found too. It is a std::function because the
  // lambda calls itself by name.
  std::function<void(Window)> walk = [&](Window parent) {
    Window root, up, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, parent, &root, &up, &children, &n)) return;
    // Testing found here ends the loops of all recursion levels at the first match.
    for (unsigned int i = 0; i < n && !found; ++i) {
      Window w = children[i];
      auto t = window_title(d, w);
      auto p = window_pid(d, w);
      if (t && *t == title && p && *p == pid) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d, w, &attrs)) continue;
        WindowInfo info;
        info.id = w;
        info.title = *t;
        info.width = attrs.width;
        info.height = attrs.height;
        info.viewable = attrs.map_state == IsViewable;
        XSizeHints hints;
        long supplied = 0;
        // Hints without PMinSize carry no valid minimum, so the fields stay 0.
        if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
          info.min_width = hints.min_width;
          info.min_height = hints.min_height;
        }
        found = info;
      } else {
        walk(w);
      }
    }
    if (children) XFree(children);
  };
  walk(DefaultRootWindow(d));
  return found;
}

int X11Probe::popups() {
  if (!display_) return 0;
  Display* d = dpy(display_);
  XSync(d, False);
  Window root, up, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &up, &children, &n)) return 0;
  int count = 0;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
    // Both sides must exceed 10 pixels: an 11 x 11 window counts, a 10 x 200 one does not.
    if (attrs.override_redirect && attrs.map_state == IsViewable && attrs.width > 10 && attrs.height > 10)
      ++count;
  }
  if (children) XFree(children);
  return count;
}

std::vector<Rgb> X11Probe::capture(unsigned long id, int width, int height) {
  std::vector<Rgb> out;
  if (!display_) return out;
  Display* d = dpy(display_);
  // The server refuses a rectangle that reaches outside the window; that error is ignored and
  // shows up here as a null image.
  XImage* img = XGetImage(d, id, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!img) return out;
  out.reserve(static_cast<std::size_t>(width) * height);
  // Moves the mask down to bit 0, then scales the value to 0..255. Mask 0xf800 gives shift 11 and
  // mask 31, so a channel value of 16 becomes 16 * 255 / 31 = 131. A zero mask yields 0 without
  // dividing by zero.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<std::uint8_t>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      out.push_back({channel(p, img->red_mask), channel(p, img->green_mask),
                     channel(p, img->blue_mask)});
    }
  XDestroyImage(img);
  return out;
}

void X11Probe::watch_window_manager_requests() {
  if (!display_) return;
  Display* d = dpy(display_);
  // Clients send iconify requests to the root window, and this mask is enough to receive them. The
  // sync makes the selection effective before the caller goes on.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
}

bool X11Probe::take_iconify_request(unsigned long id, std::chrono::milliseconds limit) {
  if (!display_) return false;
  Display* d = dpy(display_);
  const Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Events that do not match are dropped, including requests from other windows. The queue is
    // drained before the deadline is checked, so a limit of 0 still sees what has already arrived.
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ClientMessage && ev.xclient.window == id &&
          ev.xclient.message_type == change_state && ev.xclient.data.l[0] == IconicState) {
        XUnmapWindow(d, id);
        XSync(d, False);
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool X11Probe::request_close(unsigned long id) {
  if (!display_) return false;
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With NoEventMask the event goes to the client that created the window, whatever it selected.
  // True means the message was sent, not that the window closed.
  bool ok = XSendEvent(d, id, False, NoEventMask, &ev) != 0;
  XFlush(d);
  return ok;
}

bool X11Probe::resize(unsigned long id, int width, int height) {
  if (!display_) return false;
  Display* d = dpy(display_);
  XResizeWindow(d, id, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
  return true;
}

bool X11Probe::focus(unsigned long id) {
  if (!display_) return false;
  Display* d = dpy(display_);
  XRaiseWindow(d, id);
  XSetInputFocus(d, id, RevertToParent, CurrentTime);
  XSync(d, False);
  return true;
}

namespace {

bool press_button(void* display, unsigned int button, int x, int y) {
  if (!display) return false;
  Display* d = dpy(display);
  int ev, err, major, minor;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) return false;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  // The pointer must have arrived before the button goes down, since the press lands wherever it
  // is.
  XSync(d, False);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
  return true;
}

}  // namespace

bool X11Probe::click(int x, int y) { return press_button(display_, 1, x, y); }

bool X11Probe::right_click(int x, int y) { return press_button(display_, 3, x, y); }

bool X11Probe::drag(int from_x, int from_y, int to_x, int to_y) {
  if (!display_) return false;
  Display* d = dpy(display_);
  int ev, err, major, minor;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) return false;
  // The pause lets the programs under the pointer handle each step as separate motion.
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  move(from_x, from_y);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Multiplying before dividing keeps short drags accurate: over 30 pixels, step 20 is at 30 * 20
  // / 40 = 15, and step 40 lands exactly on the end point.
  const int steps = 40;
  for (int i = 1; i <= steps; ++i)
    move(from_x + (to_x - from_x) * i / steps, from_y + (to_y - from_y) * i / steps);
  // A little motion at the end, so the target sees the pointer over itself.
  move(to_x + 1, to_y);
  move(to_x, to_y);
  // Holds the button while the target answers the last motion; the release is the drop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return true;
}

bool X11Probe::press_ctrl(unsigned long id, const char* key) {
  if (!display_) return false;
  Display* d = dpy(display_);
  int ev, err, major, minor;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) return false;
  // Focus comes first because the fake keys go to the focused window.
  XRaiseWindow(d, id);
  XSetInputFocus(d, id, RevertToParent, CurrentTime);
  XSync(d, False);
  KeyCode ctrl = XKeysymToKeycode(d, XStringToKeysym("Control_L"));
  KeyCode k = XKeysymToKeycode(d, XStringToKeysym(key));
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XSync(d, False);
  return true;
}

bool X11Probe::press_key(const char* key) {
  if (!display_) return false;
  Display* d = dpy(display_);
  KeyCode k = XKeysymToKeycode(d, XStringToKeysym(key));
  // 0 means no key on the keyboard map produces this keysym; nothing is pressed then.
  if (!k) return false;
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XSync(d, False);
  return true;
}

bool X11Probe::type_text(const std::string& text) {
  if (!display_) return false;
  Display* d = dpy(display_);
  KeyCode shift = XKeysymToKeycode(d, XStringToKeysym("Shift_L"));
  for (char c : text) {
    // Printable ASCII keysyms equal their character codes.
    KeySym sym = static_cast<unsigned char>(c);
    KeyCode k = XKeysymToKeycode(d, sym);
    // Characters before this one have already been typed when it gives up.
    if (!k) return false;
    // Compares with the key's unshifted symbol: for 'A' that is 'a', so Shift is held; for 'a'
    // they match and it is not.
    bool shifted = XkbKeycodeToKeysym(d, k, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, k, True, CurrentTime);
    XTestFakeKeyEvent(d, k, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XSync(d, False);
  }
  return true;
}

}  // namespace vellora::test
