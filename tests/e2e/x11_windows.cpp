#include "e2e/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <optional>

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
    if (XGetWindowProperty(display, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
      each(children[i], std::string(reinterpret_cast<char*>(data), items));
      XFree(data);
    }
  }
  XFree(children);
}

}  // namespace

bool press_ctrl_shift(std::string_view title, const char* key) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  std::optional<Window> target;
  for_each_shown_window(display, [&](Window w, const std::string& t) {
    if (t == title) target = w;
  });
  if (target) {
    XSetInputFocus(display, *target, RevertToParent, CurrentTime);
    XSync(display, False);
    const KeyCode control = XKeysymToKeycode(display, XStringToKeysym("Control_L"));
    const KeyCode shift = XKeysymToKeycode(display, XStringToKeysym("Shift_L"));
    const KeyCode letter = XKeysymToKeycode(display, XStringToKeysym(key));
    for (KeyCode code : {control, shift, letter}) XTestFakeKeyEvent(display, code, True, 0);
    for (KeyCode code : {letter, shift, control}) XTestFakeKeyEvent(display, code, False, 0);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return target.has_value();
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
