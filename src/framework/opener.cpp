/*
 * Hands a URI to GIO's default-application launcher and turns a failure into the Result's error.
 */
#include "framework/opener.hpp"

#include <gio/gio.h>

#include <string>

#include "base/gobject_ptr.hpp"

namespace velmo::framework {

Result<void> open_with_default_program(std::string_view uri) {
  // GIO needs a terminated C string, which a string_view does not promise.
  const std::string text(uri);
  GError* raw = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw);
  GErrorPtr error(raw);
  if (launched) return {};
  return Error{error ? error->message : "no program opens it"};
}

}  // namespace velmo::framework
