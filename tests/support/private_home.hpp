#pragma once

#include <stdlib.h>

#include <filesystem>
#include <utility>

namespace velmo::testing {

// Points HOME and the XDG folders at private folders under `root`, so that WebKit and the
// program write nowhere else.
inline void use_private_home(const std::filesystem::path& root) {
  for (const auto& [name, sub] : {std::pair{"HOME", ""},
                                  {"XDG_CONFIG_HOME", "config"},
                                  {"XDG_DATA_HOME", "data"},
                                  {"XDG_CACHE_HOME", "cache"},
                                  {"XDG_RUNTIME_DIR", "run"}}) {
    const auto folder = root / sub;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ::setenv(name, folder.c_str(), 1);
  }
}

}  // namespace velmo::testing
