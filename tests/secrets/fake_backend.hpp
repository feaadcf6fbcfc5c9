#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "secrets/secret_backend.hpp"
#include "secrets/secret_store.hpp"

namespace velmo::testing {

// A backend that records every call and fails the calls it is told to. Values are plain strings:
// not for tests that watch wiping.
class FakeBackend : public secrets::SecretBackend {
 public:
  Result<std::optional<SecretString>> get(std::string_view key) override {
    auto value = read(key);
    // After the read: whoever saves the index meanwhile is overwritten unless index updates are serialised.
    if (key == "accounts") std::this_thread::sleep_for(index_read_delay);
    return value;
  }
  Result<void> set(std::string_view key, std::string_view value) override {
    const std::lock_guard lock(m_mutex);
    m_calls.push_back("set " + std::string(key));
    if (fail_set.count(std::string(key))) return Error{"backend cannot write " + std::string(key)};
    values[std::string(key)] = std::string(value);
    return {};
  }
  Result<void> remove(std::string_view key) override {
    const std::lock_guard lock(m_mutex);
    m_calls.push_back("remove " + std::string(key));
    if (fail_remove.count(std::string(key))) return Error{"backend cannot delete " + std::string(key)};
    values.erase(std::string(key));
    return {};
  }

  std::vector<std::string> calls() {
    const std::lock_guard lock(m_mutex);
    return m_calls;
  }
  void clear_calls() {
    const std::lock_guard lock(m_mutex);
    m_calls.clear();
  }

  // Set up before use; not guarded.
  std::map<std::string, std::string> values;
  std::set<std::string> fail_get, fail_set, fail_remove;
  std::chrono::milliseconds index_read_delay{0};  // widens the window between loading and saving the index

 private:
  Result<std::optional<SecretString>> read(std::string_view key) {
    const std::lock_guard lock(m_mutex);
    m_calls.push_back("get " + std::string(key));
    if (fail_get.count(std::string(key))) return Error{"backend cannot read " + std::string(key)};
    auto found = values.find(std::string(key));
    if (found == values.end()) return std::optional<SecretString>{};
    return std::optional<SecretString>(SecretString(found->second));
  }

  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// A store without a local folder (so no purge) whose credential store opens to `backend`, or fails
// with "no keyring" when `backend` is null (the store then needs a choice: not ready).
inline std::unique_ptr<secrets::SecretStore> store_on(std::shared_ptr<secrets::SecretBackend> backend) {
  return std::make_unique<secrets::SecretStore>(std::nullopt,
                                                [backend]() -> Result<std::shared_ptr<secrets::SecretBackend>> {
                                                  if (!backend) return Error{"no keyring"};
                                                  return backend;
                                                });
}

}  // namespace velmo::testing
