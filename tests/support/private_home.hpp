#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace velmo::testing {

using Variables = std::vector<std::pair<std::string, std::string>>;

// HOME and the XDG folders as a fake home under `root` has them, each folder made and private.
inline Variables private_home_folders(const std::filesystem::path& root) {
  Variables variables;
  for (const auto& [name, sub] : {std::pair{"HOME", ""},
                                  {"XDG_CONFIG_HOME", "config"},
                                  {"XDG_DATA_HOME", "data"},
                                  {"XDG_CACHE_HOME", "cache"},
                                  {"XDG_RUNTIME_DIR", "run"}}) {
    const auto folder = *sub == '\0' ? root : root / sub;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    variables.emplace_back(name, folder.string());
  }
  return variables;
}

// Points HOME and the XDG folders at private folders under `root`, so that WebKit and the
// program write nowhere else.
inline void use_private_home(const std::filesystem::path& root) {
  for (const auto& [name, value] : private_home_folders(root)) ::setenv(name.c_str(), value.c_str(), 1);
}

// Points HOME at `root` and clears the XDG folders, so that they default under HOME as in a
// session that sets none.
inline void use_home_only(const std::filesystem::path& root) {
  ::setenv("HOME", root.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
}

// This process's environment with `overrides` set, as the "NAME=value" texts of a child process.
inline std::vector<std::string> environment_with(const Variables& overrides) {
  std::vector<std::string> texts;
  for (const auto& [name, value] : overrides) texts.push_back(name + "=" + value);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](const auto& variable) {
      return text.size() > variable.first.size() && text.starts_with(variable.first) &&
             text[variable.first.size()] == '=';
    });
    if (!overridden) texts.emplace_back(text);
  }
  return texts;
}

// The environment of a child process in a fake home under `root` (made here), with `extra` set too.
inline std::vector<std::string> private_home_environment(const std::filesystem::path& root, Variables extra = {}) {
  auto variables = private_home_folders(root);
  variables.insert(variables.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return environment_with(variables);
}

// The null-terminated array posix_spawn takes; it points into `texts`, which must outlive it.
inline std::vector<char*> environment_pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace velmo::testing
