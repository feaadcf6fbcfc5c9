#include "e2e/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmo::testing {

std::vector<std::string> mapped_window_titles() {
  std::vector<std::string> titles;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return titles;
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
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
        titles.emplace_back(reinterpret_cast<char*>(data), items);
        XFree(data);
      }
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return titles;
}

}  // namespace velmo::testing
