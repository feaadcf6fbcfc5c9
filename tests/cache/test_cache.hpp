/*
 * Gives each cache test its own temporary folder, registry and in-memory key store, so that tests
 * share no files or keys. Opening through CacheEnvironment passes the registry and the fake store
 * to the real cache code; the tests then change keys or make the store fail between openings.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "cache/account_cache.hpp"
#include "cache/cache_key_source.hpp"
#include "cache/caches.hpp"
#include "support/temp_dir.hpp"

namespace velmo::test {

// Keeps keys in memory; each operation can be made to fail.
class FakeKeySource : public cache::CacheKeySource {
 public:
  Result<void> ready() override {
    std::lock_guard lock(m_mutex);
    if (!m_ready) return Error{"secret storage is not ready"};
    return {};
  }
  Result<std::optional<SecretString>> read(std::string_view account_id) override {
    std::lock_guard lock(m_mutex);
    // Counted before the readiness check, so a refused read shows as well; store counts failed
    // attempts in the same way.
    ++reads;
    if (!m_ready) return Error{"secret storage is not ready"};
    const auto found = m_keys.find(std::string(account_id));
    // No key is a success with an empty optional, distinct from the error of a store that is not
    // ready.
    if (found == m_keys.end()) return std::optional<SecretString>();
    return std::optional<SecretString>(SecretString(found->second));
  }
  Result<void> store(std::string_view account_id, const SecretString& key) override {
    std::lock_guard lock(m_mutex);
    ++stores;
    if (m_store_error) return Error{*m_store_error};
    m_keys[std::string(account_id)] = std::string(key.view());
    return {};
  }

  void set_ready(bool ready) {
    std::lock_guard lock(m_mutex);
    m_ready = ready;
  }
  // Later stores fail with this text and keep the old key; nullopt lets them work again.
  void fail_stores_with(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_store_error = std::move(text);
  }
  std::optional<std::string> key(const std::string& account_id) {
    std::lock_guard lock(m_mutex);
    const auto found = m_keys.find(account_id);
    if (found == m_keys.end()) return std::nullopt;
    return found->second;
  }
  // Passing nullopt removes the key, as if it had been lost.
  void set_key(const std::string& account_id, std::optional<std::string> key) {
    std::lock_guard lock(m_mutex);
    if (key)
      m_keys[account_id] = *key;
    else
      m_keys.erase(account_id);
  }

  // Changed under the lock but read directly by the tests, so read them when no other thread is
  // opening an account.
  int reads = 0;
  int stores = 0;

 private:
  std::mutex m_mutex;
  bool m_ready = true;
  std::optional<std::string> m_store_error;
  std::map<std::string, std::string> m_keys;
};

// An answer written as text, read back as a value whose members keep the text's order.
inline Result<OrderedJson> as_tree(Result<JsonText> answer) {
  if (!answer.ok()) return answer.release_error();
  return OrderedJson::parse(answer.value().view());
}

// A registry over a fresh folder with an in-memory key store.
struct CacheEnvironment {
  // Only sets the path; the folder is not created here, so tests can see whether an opening made
  // it.
  CacheEnvironment() { caches.folder = folder.path() / "cache"; }
  std::filesystem::path database(const std::string& account_id) const {
    return *caches.folder / ("velmo-" + account_id + ".db");
  }
  Result<Json> open(const std::string& account_id) { return cache::cache_open(caches, keys, account_id); }

  // Declared first and so destroyed last: the registry goes before the folder its databases lie
  // in.
  velmo::testing::TempDir folder;
  cache::Caches caches;
  FakeKeySource keys;
};

}  // namespace velmo::test
