#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmo::platform {

// The application's per-user folders, each the XDG base folder joined with the application
// identifier. Absent when neither the XDG variable nor HOME gives an absolute path. Nothing is
// created here.
struct Folders {
  std::optional<std::filesystem::path> roaming;     // $XDG_CONFIG_HOME/<app id>
  std::optional<std::filesystem::path> local_data;  // $XDG_DATA_HOME/<app id>
  std::optional<std::filesystem::path> cache;       // $XDG_CACHE_HOME/<app id>
  std::optional<std::filesystem::path> downloads;   // the XDG download folder, not per application
  std::optional<std::filesystem::path> runtime;     // $XDG_RUNTIME_DIR/<app id>
};

Folders resolve_folders(std::string_view app_id);

}  // namespace velmo::platform
