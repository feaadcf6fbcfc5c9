/*
 * Finds windows by title on the X display and types key chords into them, for tests that drive a
 * program from outside. Every public function opens its own display connection and closes it
 * before returning, so no state is kept between calls. All of them go through
 * for_each_shown_window, which looks at direct children of the root window only. A display that
 * can't be opened looks the same to the caller as a window that isn't there.
 */
#include "e2e/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <optional>
#include <vector>

namespace velmo::testing {

namespace {

// Calls `each(window, title)` for every shown top-level window.
template <class F>
void for_each_shown_window(Display* display, F each) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // The length of 1024 counts 32-bit units, so a title is cut after 4096 bytes. A window without
    // this property still gives Success but leaves data null, hence both checks.
    if (XGetWindowProperty(display, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
      each(children[i], std::string(reinterpret_cast<char*>(data), items));
      XFree(data);
    }
  }
  XFree(children);
}

// The walk doesn't stop at a match, so the last one wins. XQueryTree lists children from bottom to
// top, which makes that the topmost window with the title.
std::optional<Window> find_window(Display* display, std::string_view title) {
  std::optional<Window> found;
  for_each_shown_window(display, [&](Window w, const std::string& t) {
    if (t == title) found = w;
  });
  return found;
}

// Presses the `keys` in order and releases them in reverse, with the focus on the window.
bool type_chord(std::string_view title, std::initializer_list<const char*> keys) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const auto target = find_window(display, title);
  if (target) {
    XSetInputFocus(display, *target, RevertToParent, CurrentTime);
    // Waits until the server has handled the focus change, so the keys that follow go to the
    // target window.
    XSync(display, False);
    std::vector<KeyCode> codes;
    for (const char* key : keys) codes.push_back(XKeysymToKeycode(display, XStringToKeysym(key)));
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, 0);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, 0);
    XSync(display, False);
  }
  XCloseDisplay(display);
  // True means the window was found and the keys were sent, not that the program reacted to them.
  return target.has_value();
}

}  // namespace

bool press_ctrl_shift(std::string_view title, const char* key) {
  return type_chord(title, {"Control_L", "Shift_L", key});
}

bool press_ctrl(std::string_view title, const char* key) { return type_chord(title, {"Control_L", key}); }

std::optional<WindowBox> window_box(std::string_view title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<WindowBox> box;
  if (const auto target = find_window(display, title)) {
    XWindowAttributes attributes;
    Window child;
    int x = 0, y = 0;
    // The position in the attributes is relative to the parent window, so the window's own corner
    // (0, 0) is translated to root coordinates instead.
    if (XGetWindowAttributes(display, *target, &attributes) &&
        XTranslateCoordinates(display, *target, DefaultRootWindow(display), 0, 0, &x, &y, &child))
      box = WindowBox{x, y, attributes.width, attributes.height};
  }
  XCloseDisplay(display);
  return box;
}

std::vector<std::string> mapped_window_titles() {
  std::vector<std::string> titles;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return titles;
  for_each_shown_window(display, [&](Window, const std::string& title) { titles.push_back(title); });
  XCloseDisplay(display);
  return titles;
}

}  // namespace velmo::testing
