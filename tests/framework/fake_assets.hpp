/*
 * Implements the asset table interface in memory. The strings are owned by storage containers,
 * while parallel containers of string views back the spans that the getters return. Each add
 * changes the storage and then rebuilds all the views, so a span taken earlier must not be used
 * after a further add.
 */
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/context.hpp"

namespace velmo::framework::testing {

// A hand-made asset table: files by key with their MIME types and the digests the policy allows.
class FakeAssets final : public config::AssetTable {
 public:
  void add(std::string key, std::string mime, std::string body) {
    // The key is copied here because the next line moves it away. Add each key once: a second add
    // replaces the file, but the key is then listed twice.
    m_keys_storage.push_back(key);
    m_files[std::move(key)] = {std::move(mime), std::move(body)};
    rebuild_views();
  }
  void add_digest(std::string digest) {
    m_digest_storage.push_back(std::move(digest));
    rebuild_views();
  }
  void add_inline_digest(std::string page, std::string digest) {
    m_inline_storage[page].push_back(std::move(digest));
    rebuild_views();
  }

  std::optional<std::string> get(std::string_view key) const override {
    const auto it = m_files.find(std::string(key));
    if (it == m_files.end()) return std::nullopt;
    return it->second.second;
  }
  std::optional<std::string_view> mime_type(std::string_view key) const override {
    const auto it = m_files.find(std::string(key));
    if (it == m_files.end()) return std::nullopt;
    // The view points into the string held by the map, so it lasts until the same key is added
    // again or the table is destroyed.
    return std::string_view(it->second.first);
  }
  std::span<const std::string_view> digests() const override { return m_digests; }
  std::span<const std::string_view> inline_digests(std::string_view page) const override {
    const auto it = m_inline.find(std::string(page));
    if (it == m_inline.end()) return {};
    return it->second;
  }
  std::span<const std::string_view> keys() const override { return m_keys; }

 private:
  // The views are made anew and not just extended. A storage vector that grows moves its strings,
  // and a short string usually keeps its characters inside the object, so old views would point at
  // freed memory.
  void rebuild_views() {
    m_keys.assign(m_keys_storage.begin(), m_keys_storage.end());
    m_digests.assign(m_digest_storage.begin(), m_digest_storage.end());
    m_inline.clear();
    for (const auto& [page, list] : m_inline_storage) m_inline[page].assign(list.begin(), list.end());
  }

  std::map<std::string, std::pair<std::string, std::string>> m_files;  // key → (MIME type, body)
  std::vector<std::string> m_keys_storage, m_digest_storage;
  std::map<std::string, std::vector<std::string>> m_inline_storage;
  std::vector<std::string_view> m_keys, m_digests;
  std::map<std::string, std::vector<std::string_view>> m_inline;
};

}  // namespace velmo::framework::testing
