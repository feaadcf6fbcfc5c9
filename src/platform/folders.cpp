/*
 * Builds each path from environment variables, accepting absolute values only, and creates
 * nothing. resolve_folders appends the application id to the config, data, cache and runtime
 * bases, while the download folder comes from a line of user-dirs.dirs in the config base. The
 * environment and that file are read afresh on each call.
 */
#include "platform/folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace velmo::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> base_folder(const char* variable, const char* below_home) {
  if (auto path = absolute_env(variable)) return path;
  if (auto home = absolute_env("HOME")) return *home / below_home;
  return std::nullopt;
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs ("$HOME/Downloads" form), else ~/Downloads.
std::optional<std::filesystem::path> downloads_folder() {
  const auto home = absolute_env("HOME");
  if (auto config = base_folder("XDG_CONFIG_HOME", ".config")) {
    std::ifstream dirs(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
      constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
      // The size test keeps the opening quote from counting as the closing one: the key is 18
      // characters, so a line needs at least 19, and 18 would make the length below wrap around.
      if (line.rfind(kKey, 0) != 0 || line.size() < kKey.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
      if (value.rfind("$HOME", 0) == 0) {
        if (!home) return std::nullopt;
        // Skips the five characters of "$HOME": with HOME=/home/ann, "$HOME/Downloads" becomes
        // "/home/ann/Downloads".
        value = home->string() + value.substr(5);
      }
      // An empty or relative value is passed over and reading goes on, so the first usable line
      // wins.
      if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
    }
  }
  if (home) return *home / "Downloads";
  return std::nullopt;
}

}  // namespace

Folders resolve_folders(std::string_view app_id) {
  auto join = [&](std::optional<std::filesystem::path> base) -> std::optional<std::filesystem::path> {
    if (!base) return std::nullopt;
    return *base / std::string(app_id);
  };
  Folders folders;
  folders.roaming = join(base_folder("XDG_CONFIG_HOME", ".config"));
  folders.local_data = join(base_folder("XDG_DATA_HOME", ".local/share"));
  folders.cache = join(base_folder("XDG_CACHE_HOME", ".cache"));
  folders.downloads = downloads_folder();
  auto runtime = absolute_env("XDG_RUNTIME_DIR");
  // The user id keeps users' folders apart in the shared /tmp; user 1000 gets /tmp/velmo-1000.
  if (!runtime) runtime = std::filesystem::path("/tmp") / ("velmo-" + std::to_string(::getuid()));
  folders.runtime = join(runtime);
  return folders;
}

}  // namespace velmo::platform
