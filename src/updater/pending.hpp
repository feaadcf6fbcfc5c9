#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "url/url.hpp"

namespace velmo::updater {

// An update the manifest offered: what the installer needs to fetch and verify it.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  url::Url url;  // https
  std::string signature;
};

// The update found by the latest check that found one, until `update_install` takes it.
struct Pending {
  std::mutex mutex;
  std::optional<Update> update;
};

}  // namespace velmo::updater
