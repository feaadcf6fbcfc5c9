/*
 * Launches a URI through GIO and turns a failure into a Result error.
 */
#include "framework/opener.hpp"

#include <gio/gio.h>

#include <string>

namespace velmo::framework {

Result<void> open_with_default_program(std::string_view uri) {
  const std::string text(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
  // Copies the message, because freeing the GError frees its text too.
  std::string reason = error != nullptr ? error->message : "no program opens it";
  if (error != nullptr) g_error_free(error);
  return Error{std::move(reason)};
}

}  // namespace velmo::framework
