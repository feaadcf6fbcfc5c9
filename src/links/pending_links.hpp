#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/page_queue.hpp"
#include "base/result.hpp"

namespace velmo::links {

// Deep links waiting for the interface, delivered or queued as base/page_queue.hpp says.
struct PendingLinks {
  std::mutex mutex;
  std::vector<std::string> links;  // oldest first
  bool ui_ready = false;           // the interface listens for "links://open"
};

inline constexpr std::size_t kMaxDeepLinkBytes = 65536;

// A "mailto" or "velmomail" URL, by its scheme alone (ASCII case ignored), at most 64 KiB.
bool is_deep_link(std::string_view text);

// The deep links among `args` after the first (the program path), trimmed of white space, in order.
std::vector<std::string> links_from_args(std::span<const std::string> args);

// Sends the event "links://open" to the interface (label "main") with `payload`.
using LinkEmitter = std::function<Result<void>(const Json& payload)>;

// Emits the links when the interface is ready, else (or when the emit fails) queues them.
void deliver_links(PendingLinks& pending, std::vector<std::string> links, const LinkEmitter& emit);

// The whole queue, oldest first; from now on links are sent as events until the next page load.
std::vector<std::string> take_pending_links(PendingLinks& pending);

}  // namespace velmo::links
