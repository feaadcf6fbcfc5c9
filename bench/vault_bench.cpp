// Unlocking a vault (dominated by Argon2id at 64 MiB and 3 passes) and one get and one set on an
// unlocked vault holding five accounts. A set re-seals the whole map and replaces the file with a
// flush to disk, so its figure depends on the device under the temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "vault/vault_backend.hpp"

namespace {

namespace fs = std::filesystem;
namespace vault = velmo::vault;

const velmo::SecretString kPassphrase("benchmark passphrase");

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "velmo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_path = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  fs::path vault() const { return m_path / "secrets.vault"; }

 private:
  fs::path m_path;
};

// Five signed-in accounts as the store keeps them: three secrets each, the index and the lock.
std::unique_ptr<vault::VaultBackend> five_accounts(const fs::path& path) {
  auto created = vault::create_vault(path, kPassphrase);
  if (!created.ok()) std::abort();
  auto backend = std::make_unique<vault::VaultBackend>(created.release_value());
  std::string index = "[";
  for (int i = 0; i < 5; ++i) {
    const std::string id = "account" + std::to_string(i);
    index += (i ? ",\"" : "\"") + id + "\"";
    (void)backend->set("account." + id + ".refresh", std::string(600, 'r'));
    (void)backend->set("account." + id + ".session", std::string(900, 's'));
    (void)backend->set("account." + id + ".cache-key", std::string(64, 'c'));
  }
  (void)backend->set("accounts", index + "]");
  (void)backend->set("app.lock", R"({"enabled":true,"idleMinutes":15,"verifier":null})");
  return backend;
}

void BM_VaultUnlock(benchmark::State& state) {
  BenchFolder folder;
  { auto backend = five_accounts(folder.vault()); }
  for (auto _ : state) {
    auto opened = vault::open_vault(folder.vault(), kPassphrase);
    if (!opened.ok()) state.SkipWithError(opened.error().message.c_str());
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_VaultUnlock)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_VaultGet(benchmark::State& state) {
  BenchFolder folder;
  auto backend = five_accounts(folder.vault());
  for (auto _ : state) {
    auto value = backend->get("account.account3.session");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_VaultGet);

void BM_VaultSet(benchmark::State& state) {
  BenchFolder folder;
  auto backend = five_accounts(folder.vault());
  const std::string token(900, 't');
  for (auto _ : state) {
    if (!backend->set("account.account3.session", token).ok()) state.SkipWithError("set failed");
  }
}
BENCHMARK(BM_VaultSet)->Unit(benchmark::kMicrosecond);

}  // namespace
