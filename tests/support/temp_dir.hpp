/*
 * Owns a uniquely named temporary folder for the lifetime of one object. The constructor creates
 * it or throws, and the destructor removes it while ignoring errors.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velmo::testing {

// A fresh private folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    m_path = pattern;
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // Gives the owner full access first, because entries inside a read-only folder could not be
    // removed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_path, ignored))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return m_path / child; }

 private:
  std::filesystem::path m_path;
};

}  // namespace velmo::testing
