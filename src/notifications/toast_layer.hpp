#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velmo::notifications {

// What is set on a notification before it is shown.
struct Toast {
  std::string summary;
  std::string body;  // at most three lines, "\n" between them; may be empty
  std::string app_name;
  std::optional<std::string> app_id;  // the desktop entry it is attributed to; none in a build tree
};

// The first answer of the user to a shown notification.
enum class ToastResponse {
  Clicked,  // the default action: the notification itself was clicked
  Other,    // dismissed, expired, or another action
  Gone,     // the notification server can no longer answer (it left, the bus closed)
};

// A notification on screen.
class ShownToast {
 public:
  virtual ~ShownToast() = default;
  // Blocks, with no time limit, until the user's first answer.
  virtual ToastResponse wait() = 0;
};

// The desktop's notification service.
class ToastLayer {
 public:
  virtual ~ToastLayer() = default;
  // Shows `toast`; the error text is the service's or the bus's reason. Blocks briefly; any thread.
  virtual Result<std::unique_ptr<ShownToast>> show(const Toast& toast) = 0;
};

}  // namespace velmo::notifications
