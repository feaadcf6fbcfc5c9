// The query-cache commands on an encrypted account database and, for comparison, on the same
// library with no key (SQLCipher then writes plain SQLite files), so the cost of encryption shows
// as the ratio of the two rows of each benchmark.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <map>
#include <memory>

#include "base/verify.hpp"
#include "cache/account_cache.hpp"
#include "cache/account_database.hpp"
#include "cache/cache_db.hpp"
#include "cache/query_cache.hpp"
#include "cache/schema.hpp"

namespace velmo::cache {
namespace {

class MemoryKeys : public CacheKeySource {
 public:
  Result<void> ready() override { return {}; }
  Result<std::optional<SecretString>> read(std::string_view account_id) override {
    const auto found = m_keys.find(std::string(account_id));
    if (found == m_keys.end()) return std::optional<SecretString>();
    return std::optional<SecretString>(found->second.clone());
  }
  Result<void> store(std::string_view account_id, const SecretString& key) override {
    m_keys.insert_or_assign(std::string(account_id), key.clone());
    return {};
  }

 private:
  std::map<std::string, SecretString> m_keys;
};

enum class Encryption { Off = 0, On = 1 };

// One account database in a fresh folder, removed at the end.
class Bench {
 public:
  explicit Bench(Encryption encryption) {
    std::string pattern = "/tmp/velmo-bench-XXXXXX";
    VELMO_VERIFY(mkdtemp(pattern.data()) != nullptr);
    m_folder = pattern;
    m_caches.folder = m_folder;
    if (encryption == Encryption::On) {
      VELMO_VERIFY(cache_open(m_caches, m_keys, "a1").ok());
      return;
    }
    auto connection = Connection::open(m_folder / "velmo-a1.db").release_value();
    VELMO_VERIFY(apply_connection_settings(connection).ok());
    VELMO_VERIFY(!migrate_cache(connection).has_value());
    m_caches.open["a1"] = std::make_shared<AccountDatabase>(std::move(connection));
  }
  ~Bench() {
    close_account_cache(m_caches, "a1");
    std::filesystem::remove_all(m_folder);
  }
  Caches& caches() { return m_caches; }

 private:
  std::filesystem::path m_folder;
  Caches m_caches;
  MemoryKeys m_keys;
};

std::vector<CachedQuery> entries(int count) {
  std::vector<CachedQuery> out;
  const std::string pad(4096 - 2, 'v');  // 4 KiB of JSON text with its quotes
  for (int i = 0; i < count; ++i) out.push_back(CachedQuery{"query:" + std::to_string(i), pad, 1000 + i});
  return out;
}

void BM_CacheQueriesSave(benchmark::State& state) {
  Bench bench(static_cast<Encryption>(state.range(0)));
  const auto put = entries(1000);
  for (auto _ : state) VELMO_VERIFY(cache_queries_save(bench.caches(), "a1", put, {}).ok());
  state.SetBytesProcessed(state.iterations() * 1000 * 4096);
}

void BM_CacheQueriesLoad(benchmark::State& state) {
  Bench bench(static_cast<Encryption>(state.range(0)));
  VELMO_VERIFY(cache_queries_save(bench.caches(), "a1", entries(1000), {}).ok());
  for (auto _ : state) {
    auto loaded = cache_queries_load(bench.caches(), "a1");
    VELMO_VERIFY(loaded.ok());
    benchmark::DoNotOptimize(loaded);
  }
}

// Each trim drops the older half of 1000 entries by the size cap; the refill is not timed.
void BM_CacheTrim(benchmark::State& state) {
  Bench bench(static_cast<Encryption>(state.range(0)));
  const auto put = entries(1000);
  const std::int64_t half = 500 * (4096 + 9);
  for (auto _ : state) {
    state.PauseTiming();
    VELMO_VERIFY(cache_queries_save(bench.caches(), "a1", put, {}).ok());
    state.ResumeTiming();
    auto removed = cache_trim(bench.caches(), "a1", 0, half);
    VELMO_VERIFY(removed.ok() && removed.value().get<std::int64_t>() > 0);
  }
}

BENCHMARK(BM_CacheQueriesSave)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheQueriesLoad)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheTrim)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmo::cache
