/*
 * Finds shown top-level windows by their exact title through Xlib, then types into them, measures
 * them or copies out their icons. Each public call opens its own display connection and closes it
 * before returning, so nothing is shared between calls. for_each_shown_window walks the windows
 * and find_window picks one of them. type_chord and read_window hold the connection open around
 * the work on that window.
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
  // Only direct children of the root are listed, from the bottom of the stack to the top.
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1024 reads at most 4096 bytes of title. A window without
    // _NET_WM_NAME leaves data null and is passed over; WM_NAME is not consulted.
    if (XGetWindowProperty(display, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
      each(children[i], std::string(reinterpret_cast<char*>(data), items));
      XFree(data);
    }
  }
  XFree(children);
}

std::optional<Window> find_window(Display* display, std::string_view title) {
  std::optional<Window> found;
  for_each_shown_window(display, [&](Window w, const std::string& t) {
    // The walk goes on after a match, so of several windows with one title the topmost wins.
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
    // The round trip makes the server handle the focus change before the first fake key is sent.
    XSync(display, False);
    std::vector<KeyCode> codes;
    for (const char* key : keys) codes.push_back(XKeysymToKeycode(display, XStringToKeysym(key)));
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, 0);
    // Ctrl+Shift+n goes down as Control, Shift, n and comes up as n, Shift, Control, so the
    // modifiers are held for the whole key press.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, 0);
    XSync(display, False);
  }
  XCloseDisplay(display);
  // True tells that a window was found, not that it acted on the keys.
  return target.has_value();
}

}  // namespace

bool press_ctrl_shift(std::string_view title, const char* key) {
  return type_chord(title, {"Control_L", "Shift_L", key});
}

bool press_ctrl(std::string_view title, const char* key) { return type_chord(title, {"Control_L", key}); }

namespace {

// What `read(display, window)` gives for the shown window titled `title`; nothing without one.
template <class F>
auto read_window(std::string_view title, F read) -> decltype(read(nullptr, Window{})) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  // `read` is not called inside decltype. Its result must be an optional, since nullopt is
  // returned when no display opens.
  decltype(read(nullptr, Window{})) value;
  if (const auto target = find_window(display, title)) value = read(display, *target);
  XCloseDisplay(display);
  return value;
}

}  // namespace

std::optional<WindowBox> window_box(std::string_view title) {
  return read_window(title, [](Display* display, Window target) -> std::optional<WindowBox> {
    XWindowAttributes attributes;
    Window child;
    // The attributes give a position relative to the parent, so the window's own corner (0, 0) is
    // translated to root coordinates instead.
    int x = 0, y = 0;
    if (!XGetWindowAttributes(display, target, &attributes) ||
        !XTranslateCoordinates(display, target, DefaultRootWindow(display), 0, 0, &x, &y, &child))
      return std::nullopt;
    return WindowBox{x, y, attributes.width, attributes.height};
  });
}

std::optional<WindowIcon> window_icon(std::string_view title) {
  return read_window(title, [](Display* display, Window target) {
    std::optional<WindowIcon> largest;
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Format 32 comes back as longs: width, height, then one ARGB pixel per long, icon after icon.
    if (XGetWindowProperty(display, target, XInternAtom(display, "_NET_WM_ICON", False), 0, 1L << 24, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long at = 0; at + 2 <= items;) {
        const unsigned long width = values[at], height = values[at + 1];
        // Both sides are capped at 4096, so an area is at most 16,777,216 and fits the int product
        // below. A bad entry ends the walk, because the next header can't be located without its
        // size; the largest icon so far is kept.
        if (width == 0 || height == 0 || width > 4096 || height > 4096 || items - at - 2 < width * height) break;
        if (!largest || width * height > static_cast<unsigned long>(largest->width * largest->height)) {
          WindowIcon icon{static_cast<int>(width), static_cast<int>(height), {}};
          icon.rgba.reserve(width * height * 4);
          for (unsigned long i = 0; i < width * height; ++i) {
            const unsigned long argb = values[at + 2 + i];
            // 0x80FF4020 becomes the bytes FF, 40, 20, 80: red, green, blue, then alpha.
            for (const int shift : {16, 8, 0, 24}) icon.rgba.push_back(static_cast<std::uint8_t>(argb >> shift));
          }
          largest = std::move(icon);
        }
        // A 16 by 16 icon takes 2 + 256 = 258 longs.
        at += 2 + width * height;
      }
    }
    // Freed outside the branch above, since data can also be set when the format is not 32.
    if (data != nullptr) XFree(data);
    return largest;
  });
}

std::vector<std::string> mapped_window_titles() {
  std::vector<std::string> titles;
  Display* display = XOpenDisplay(nullptr);
  // An empty list can mean that no display could be opened, as well as that no titled window is
  // shown.
  if (display == nullptr) return titles;
  for_each_shown_window(display, [&](Window, const std::string& title) { titles.push_back(title); });
  XCloseDisplay(display);
  return titles;
}

}  // namespace velmo::testing
