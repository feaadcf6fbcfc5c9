/*
 * Puts a badge on a window's icon and announces a count to desktop launchers, two paths that do
 * not depend on each other. For the icon, show_window_badge() has composite_badge() blend the
 * overlay into the lower right of the icon, wraps the pixels in a pixbuf and gives it to GTK. For
 * the count, send_launcher_count() emits a signal on the session bus that names the application by
 * its desktop file. Pictures are RGBA with 4 bytes a pixel, and fits() checks their size before
 * pixels are read.
 */
#include "framework/window_badge.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>

#include "base/gobject_ptr.hpp"

namespace velmo::framework {
namespace {

// Widening before multiplying keeps large dimensions from overflowing int. A 16 by 16 picture must
// hold exactly 1024 bytes.
bool fits(const std::vector<std::uint8_t>& rgba, int width, int height) {
  return width > 0 && height > 0 &&
         rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

GObjectPtr<GdkPixbuf> pixbuf_of(const config::Icon& icon) {
  if (!fits(icon.rgba, icon.width, icon.height)) return nullptr;
  // g_bytes_new() copies the pixels and the pixbuf keeps a reference to that copy, so the icon may
  // go away afterwards.
  const GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
}

}  // namespace

config::Icon composite_badge(const std::optional<config::Icon>& icon, const BadgeOverlay& overlay) {
  // An unusable overlay leaves the icon as it is, or gives an empty one when there is none. An
  // unusable icon gives the overlay alone, at its own size.
  if (!fits(overlay.rgba, overlay.width, overlay.height)) return icon.value_or(config::Icon{});
  if (!icon || !fits(icon->rgba, icon->width, icon->height))
    return config::Icon{overlay.rgba, overlay.width, overlay.height};
  config::Icon out = *icon;
  // A 32 by 32 icon gets a badge of side 16 at (16, 16). At 64 by 16 the side is 32 and top is
  // held at 0, so the loop ends at row 16 and the lower half of the badge is cut off.
  const int side = std::max(1, out.width / 2);
  const int left = out.width - side, top = std::max(0, out.height - side);
  for (int y = 0; y < side && top + y < out.height; ++y) {
    for (int x = 0; x < side; ++x) {
      // Nearest source pixel: the badge is a flat disc and digits, which scale cleanly.
      const int sx = x * overlay.width / side, sy = y * overlay.height / side;
      const std::uint8_t* s = &overlay.rgba[(static_cast<std::size_t>(sy) * overlay.width + sx) * 4];
      std::uint8_t* d = &out.rgba[(static_cast<std::size_t>(top + y) * out.width + left + x) * 4];
      const float sa = s[3] / 255.0f, da = d[3] / 255.0f;
      // Source-over blending with straight alpha. Badge value 200 at alpha 0.2 over an opaque 100
      // gives 200 * 0.2 + 100 * 0.8 = 120.
      const float a = sa + da * (1.0f - sa);
      for (int c = 0; c < 3; ++c) {
        // Where both pixels are fully transparent, a is 0 and the division must be skipped.
        const float v = a > 0.0f ? (s[c] * sa + d[c] * da * (1.0f - sa)) / a : 0.0f;
        d[c] = static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
      d[3] = static_cast<std::uint8_t>(std::clamp(a * 255.0f + 0.5f, 0.0f, 255.0f));
    }
  }
  return out;
}

std::string launcher_app_uri(std::string_view app_id) {
  return "application://" + std::string(app_id) + ".desktop";
}

Result<void> send_launcher_count(GDBusConnection* bus, std::string_view app_id, std::uint64_t count) {
  if (bus == nullptr) return Error{"no session bus"};
  std::string path = "/com/canonical/unity/launcherentry/";
  // D-Bus allows only ASCII letters, digits and underscores in a path element, so "my-app" becomes
  // "my_app"; the URI keeps the id unchanged.
  for (char c : app_id) path += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(static_cast<gint64>(count)));
  // A count of 0 is still sent, so that the launcher hides a number shown earlier.
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  const auto uri = launcher_app_uri(app_id);
  GError* raw = nullptr;
  // g_variant_new() consumes the builder, and the call takes over the floating value. Success
  // means the signal was queued, not that a launcher received it.
  const bool sent = g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                                  "Update", g_variant_new("(sa{sv})", uri.c_str(), &properties), &raw);
  GErrorPtr error(raw);
  if (!sent) return Error{error ? error->message : "the signal was not sent"};
  return {};
}

Result<void> show_window_badge(GtkWidget* window, const std::optional<config::Icon>& icon,
                               const BadgeOverlay& overlay) {
  if (overlay.rgba.empty()) {
    // No icon of its own: the window shows the application's default icon again.
    gtk_window_set_icon(GTK_WINDOW(window), nullptr);
    return {};
  }
  auto pixbuf = pixbuf_of(composite_badge(icon, overlay));
  // Reached when neither picture has a usable size; with a good icon and a bad overlay, the plain
  // icon is shown.
  if (!pixbuf) return Error{"the badge picture has the wrong size"};
  gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
  return {};
}

}  // namespace velmo::framework
