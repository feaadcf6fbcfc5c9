// The store's commands against the same SQL run directly on the database library: SQLCipher keyed
// with the same raw key, and the system's plain SQLite (store_reference.hpp, each statement
// prepared once per call and no JSON work). Every iteration runs the program, then SQLCipher, then
// plain SQLite on files of their own; the time shown is the program's, and the counters
// vs_sqlcipher and vs_sqlite are the program's median time over each reference's median.
//
//   bench/store_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <variant>

#include "base/verify.hpp"
#include "cache/account_database.hpp"
#include "cache/cache_db.hpp"
#include "cache/query_cache.hpp"
#include "cache/schema.hpp"
#include "outbox/intents.hpp"
#include "outbox/sends.hpp"

// The same header is read twice under two names, which gives sqlcipher::Store and sqlite::Store
// with matching members and row types.
#define VELMO_REFERENCE sqlcipher
#include "store_reference.hpp"
#undef VELMO_REFERENCE
// The #undef before this line is needed, because defining a macro again with another value is an
// error.
#define VELMO_REFERENCE sqlite
#include "store_reference.hpp"
#undef VELMO_REFERENCE

namespace velmo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The references build their tables from the program's own scripts, 1 before 2. A further script
// would have to be added to this list before the references had its tables.
std::vector<std::string> scripts() { return {std::string(cache::schema_script(1)), std::string(cache::schema_script(2))}; }

// Returns at most 16 bytes. A shorter file gives a shorter string and one that cannot be opened
// gives an empty one, since the string is cut to what was really read.
std::string first_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes(16, '\0');
  file.read(bytes.data(), 16);
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

// The program's database "a1" and the two references, in one fresh folder removed at the end.
class Stores {
 public:
  Stores() {
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
    // string and is read again afterwards as the folder.
    std::string pattern = "/tmp/velmo-store-bench-XXXXXX";
    VELMO_VERIFY(mkdtemp(pattern.data()) != nullptr);
    m_folder = pattern;
    m_caches.folder = m_folder;
    const SecretString key = cache::new_cache_key();
    auto opened = cache::open_cache_db(m_folder / "velmo-a1.db", key);
    VELMO_VERIFY(std::holds_alternative<cache::Connection>(opened));
    m_caches.open["a1"] = std::make_shared<cache::AccountDatabase>(std::get<cache::Connection>(std::move(opened)));
    // SQLCipher gets the key that the program's database was opened with, so neither side has a
    // cheaper key setup or cipher.
    const std::string hex(key.view());
    cipher = std::make_unique<sqlcipher::Store>((m_folder / "sqlcipher.db").string(), &hex, scripts());
    plain = std::make_unique<sqlite::Store>((m_folder / "sqlite.db").string(), nullptr, scripts());
    // Each reference is served by its own library: the names are the same in both.
    VELMO_VERIFY(!cipher->cipher_version().empty());
    VELMO_VERIFY(plain->cipher_version().empty());
    // The length 16 is given because the file header is 15 characters and a NUL byte. Built from
    // the literal alone, the string would stop at 15 and never match.
    VELMO_VERIFY(first_bytes(m_folder / "sqlite.db") == std::string("SQLite format 3\0", 16));
    // SQLCipher keeps a random salt in the first 16 bytes, where a plain database has its readable
    // header.
    VELMO_VERIFY(first_bytes(m_folder / "sqlcipher.db") != std::string("SQLite format 3\0", 16));
  }
  // The databases are closed before their folder is removed. Left to the members' own destruction,
  // the references would close only after their files were gone.
  ~Stores() {
    cipher.reset();
    plain.reset();
    cache::close_account_cache(m_caches, "a1");
    std::filesystem::remove_all(m_folder);
  }
  cache::Caches& caches() { return m_caches; }

  std::unique_ptr<sqlcipher::Store> cipher;
  std::unique_ptr<sqlite::Store> plain;

 private:
  std::filesystem::path m_folder;
  // Holds the program's open database under "a1", the account name that the program's commands in
  // these benchmarks are given.
  cache::Caches m_caches;
};

// SetIterationTime expects seconds as a double.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy because sorting reorders it. An even count averages the middle two: 4, 1, 3, 2
// gives 2.5. The list must not be empty, as n = 0 would index before its start.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs the three sides in turn each iteration; `setup` (untimed) runs before each side.
void alternate(benchmark::State& state, const std::function<void()>& program, const std::function<void()>& cipher,
               const std::function<void()>& plain, const std::function<void(int)>& setup = {}) {
  // These lists start empty on each call of the benchmark function, so the medians cover the
  // iterations of one run only.
  std::vector<double> ours, with_cipher, with_plain;
  // The setup runs before the clock is read, so its cost never enters a figure. Side 0 is the
  // program, 1 SQLCipher and 2 plain SQLite; setup functions rely on these numbers.
  auto timed = [&](int side, const std::function<void()>& run) {
    if (setup) setup(side);
    const auto start = Clock::now();
    run();
    return seconds(Clock::now() - start);
  };
  // Taking the sides in turn inside one iteration spreads a slow spell of the machine over all
  // three, where running them one after another in bulk would charge it to one side.
  for (auto _ : state) {
    const double t = timed(0, program);
    with_cipher.push_back(timed(1, cipher));
    with_plain.push_back(timed(2, plain));
    ours.push_back(t);
    // Only the program's time is reported. The references lengthen the run but not the figure
    // shown.
    state.SetIterationTime(t);
  }
  // Both medians are in seconds, so the unit cancels out. A program median of 120 µs against 100
  // µs for SQLCipher gives vs_sqlcipher = 1.2; above 1 the program is the slower.
  const double m = median(ours);
  state.counters["vs_sqlcipher"] = m / median(with_cipher);
  state.counters["vs_sqlite"] = m / median(with_plain);
}

// A cached query result as the interface keeps it: a page of threads, about 1.7 KiB of text with
// non-ASCII letters, escapes, integers and a fraction.
Json query_value(int n) {
  // The number goes into the ids, so query_value(7) holds thread-7-0 to thread-7-4 and no two
  // queries have the same text.
  Json items = Json::array();
  for (int i = 0; i < 5; ++i)
    items.push_back(Json{{"id", "thread-" + std::to_string(n) + "-" + std::to_string(i)},
                         {"subject", "Re: Café plans for \"Friday\"\nsee below"},
                         {"preview", "Salut, on se retrouve à 19 h ? Dis-moi si ça te va — Zoë"},
                         {"from", {{"name", "Zoë Müller"}, {"address", "zoe@example.test"}}},
                         {"labels", {"inbox", "important"}},
                         {"unread", i % 2 == 0},
                         {"size", 12345 + i},
                         {"score", 0.25 * i},
                         {"createdAt", 1700000000000 + i}});
  return Json{{"items", items}, {"total", 5}, {"cursor", nullptr}};
}

// Keys are distinct and updated_at rises by one per entry: three queries get 1000, 1001 and 1002.
// Entry 0 is therefore the oldest, which gives the trim a definite order to delete in.
std::vector<cache::CachedQuery> queries(int count) {
  std::vector<cache::CachedQuery> out;
  for (int i = 0; i < count; ++i) out.push_back({"threads:inbox:" + std::to_string(i), query_value(i), 1000 + i});
  return out;
}

// The two QueryRow types have the same fields but are separate types, so the rows are built once
// for each. The JSON is turned into text here, outside the timing, while the program's save has to
// do it within its timed call.
template <class Rows>
Rows reference_queries(const std::vector<cache::CachedQuery>& put) {
  Rows rows;
  for (const auto& q : put) rows.push_back({q.key, to_compact_json(q.value), q.updated_at});
  return rows;
}

// The first iteration inserts the rows. Later ones meet the same keys and replace the values, so
// with many iterations the median is that of updating existing rows.
void BM_QueriesSave(benchmark::State& state) {
  Stores stores;
  const auto put = queries(static_cast<int>(state.range(0)));
  const auto cipher_rows = reference_queries<std::vector<sqlcipher::QueryRow>>(put);
  const auto plain_rows = reference_queries<std::vector<sqlite::QueryRow>>(put);
  alternate(
      state, [&] { VELMO_VERIFY(cache::cache_queries_save(stores.caches(), "a1", put, {}).ok()); },
      [&] { stores.cipher->queries_save(cipher_rows, {}); }, [&] { stores.plain->queries_save(plain_rows, {}); });
}

// The stores are filled once, before the timing. Loading changes nothing, so each iteration reads
// the same N rows.
void BM_QueriesLoad(benchmark::State& state) {
  Stores stores;
  const auto put = queries(static_cast<int>(state.range(0)));
  VELMO_VERIFY(cache::cache_queries_save(stores.caches(), "a1", put, {}).ok());
  stores.cipher->queries_save(reference_queries<std::vector<sqlcipher::QueryRow>>(put), {});
  stores.plain->queries_save(reference_queries<std::vector<sqlite::QueryRow>>(put), {});
  alternate(
      state,
      [&] {
        auto loaded = cache::cache_queries_load(stores.caches(), "a1");
        VELMO_VERIFY(loaded.ok());
        // Keeps the compiler from dropping a result that nobody reads. The result is also freed
        // inside the timed call, on all three sides.
        benchmark::DoNotOptimize(loaded);
      },
      [&] { benchmark::DoNotOptimize(stores.cipher->queries_load()); },
      [&] { benchmark::DoNotOptimize(stores.plain->queries_load()); });
}

// Each trim drops the older half of the entries by the size cap; the refill is not timed.
void BM_Trim(benchmark::State& state) {
  Stores stores;
  const auto put = queries(static_cast<int>(state.range(0)));
  const auto cipher_rows = reference_queries<std::vector<sqlcipher::QueryRow>>(put);
  const auto plain_rows = reference_queries<std::vector<sqlite::QueryRow>>(put);
  std::int64_t total = 0;
  for (const auto& row : cipher_rows) total += static_cast<std::int64_t>(row.key.size() + row.text.size());
  // With 10 entries of nearly equal size the cap leaves room for about five, so the older five go.
  // A single entry gets cap 0 and is removed.
  const std::int64_t cap = put.size() > 1 ? total / 2 : 0;
  // The age limit of 0 removes nothing, because updated_at starts at 1000. The size cap does all
  // the deleting.
  alternate(
      state, [&] { VELMO_VERIFY(cache::cache_trim(stores.caches(), "a1", 0, cap).ok()); },
      [&] { benchmark::DoNotOptimize(stores.cipher->trim(0, cap)); },
      [&] { benchmark::DoNotOptimize(stores.plain->trim(0, cap)); },
      [&](int side) {
        // Each side is refilled with the full list just before its own trim: entries that survived
        // the last trim are overwritten and the deleted ones come back. The first call fills the
        // empty store.
        if (side == 0) VELMO_VERIFY(cache::cache_queries_save(stores.caches(), "a1", put, {}).ok());
        if (side == 1) stores.cipher->queries_save(cipher_rows, {});
        if (side == 2) stores.plain->queries_save(plain_rows, {});
      });
}

// Every third intent has an as_of (42, 45, 48 for i = 0, 3, 6) and the others have none, so both a
// number and a NULL are stored. Adding i to a 12-digit number keeps each op_id at 36 characters.
std::vector<outbox::Intent> intents(int count) {
  std::vector<outbox::Intent> out;
  for (int i = 0; i < count; ++i) {
    Json payload{{"threadId", "thread-" + std::to_string(i)}, {"labelIds", {"inbox", "starred"}}, {"read", true}};
    out.push_back({"0f8e2a3c-1b4d-4e5f-9a6b-" + std::to_string(100000000000 + i), "mark-read",
                   "thread-" + std::to_string(i), i % 3 == 0 ? std::optional<std::int64_t>(42 + i) : std::nullopt,
                   std::move(payload), 1700000000000 + i});
  }
  return out;
}

// An absent as_of or payload stays absent and is not turned into 0 or empty text, so the reference
// stores NULL for it.
template <class Rows>
Rows reference_intents(const std::vector<outbox::Intent>& list) {
  Rows rows;
  for (const auto& i : list)
    rows.push_back({i.op_id, i.type, i.entity_id, i.as_of,
                    i.payload ? std::optional<std::string>(to_compact_json(*i.payload)) : std::nullopt, i.created_at});
  return rows;
}

// A save replaces the account's whole queue, so the same list can be saved in each iteration
// without setup. From the second iteration on, the work includes deleting the N old rows.
void BM_IntentsSave(benchmark::State& state) {
  Stores stores;
  const auto list = intents(static_cast<int>(state.range(0)));
  const auto cipher_rows = reference_intents<std::vector<sqlcipher::IntentRow>>(list);
  const auto plain_rows = reference_intents<std::vector<sqlite::IntentRow>>(list);
  alternate(
      state, [&] { VELMO_VERIFY(outbox::outbox_intents_save(stores.caches(), "a1", list).ok()); },
      [&] { stores.cipher->intents_save("a1", cipher_rows); }, [&] { stores.plain->intents_save("a1", plain_rows); });
}

// As with the queries, one untimed save fills each store and the timed loads leave it unchanged.
void BM_IntentsLoad(benchmark::State& state) {
  Stores stores;
  const auto list = intents(static_cast<int>(state.range(0)));
  VELMO_VERIFY(outbox::outbox_intents_save(stores.caches(), "a1", list).ok());
  stores.cipher->intents_save("a1", reference_intents<std::vector<sqlcipher::IntentRow>>(list));
  stores.plain->intents_save("a1", reference_intents<std::vector<sqlite::IntentRow>>(list));
  alternate(
      state,
      [&] {
        auto loaded = outbox::outbox_intents_load(stores.caches(), "a1");
        VELMO_VERIFY(loaded.ok());
        benchmark::DoNotOptimize(loaded);
      },
      [&] { benchmark::DoNotOptimize(stores.cipher->intents_load("a1")); },
      [&] { benchmark::DoNotOptimize(stores.plain->intents_load("a1")); });
}

// A send with min(N, 50) files of 4 KiB; removing it again is not timed.
void BM_SendPut(benchmark::State& state) {
  Stores stores;
  // The file limit makes N = 100 and N = 1000 store the same number of files, so those two sizes
  // measure the same work.
  const std::size_t files = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), outbox::kMaxSendFiles);
  outbox::NewSend send{"s", "new", Json{{"to", {"someone@example.test"}}, {"subject", "files"}}, {}};
  std::vector<sqlcipher::FileRow> cipher_files;
  std::vector<sqlite::FileRow> plain_files;
  for (std::size_t i = 0; i < files; ++i) {
    outbox::SendFile file{"file-" + std::to_string(i) + ".txt", "text/plain", std::string(4096, 'Q')};
    // The references copy the file first, since the move into send.files below leaves its strings
    // without their content.
    cipher_files.push_back({file.filename, file.type, file.content});
    plain_files.push_back({file.filename, file.type, file.content});
    send.files.push_back(std::move(file));
  }
  // The references get the payload as finished text, written once outside the timing.
  const std::string payload = to_compact_json(send.payload);
  outbox::SendUpdate gone;
  gone.state = "gone";
  // One flag per side, set once that side has its first put behind it or about to run.
  bool stored[3] = {false, false, false};
  alternate(
      state, [&] { VELMO_VERIFY(outbox::outbox_send_put(stores.caches(), "a1", send).ok()); },
      [&] { stores.cipher->send_put("s", "a1", "new", payload, 1700000000000, cipher_files); },
      [&] { stores.plain->send_put("s", "a1", "new", payload, 1700000000000, plain_files); },
      [&](int side) {
        // On a side's first call there is no send to remove, so only the flag is set. Later calls
        // remove the send, because each put uses the op_id "s" again.
        if (!stored[side]) return void(stored[side] = true);
        if (side == 0) VELMO_VERIFY(outbox::outbox_send_update(stores.caches(), "a1", "s", gone).ok());
        if (side == 1) stores.cipher->send_remove("s");
        if (side == 2) stores.plain->send_remove("s");
      });
}

// The JSON work of the query cache alone, per value: the save's writing and the load's check.
void BM_QueryValueWrite(benchmark::State& state) {
  // Bytes processed are iterations times the text's length, from which the library works out a
  // throughput: 1000 iterations over 1700 bytes count as 1.7 million.
  const Json value = query_value(7);
  for (auto _ : state) benchmark::DoNotOptimize(write_compact_json(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * to_compact_json(value).size()));
}

// The text is written once before the loop, so that only the check is measured.
void BM_QueryValueCheck(benchmark::State& state) {
  const std::string text = to_compact_json(query_value(7));
  for (auto _ : state) VELMO_VERIFY(CompactJson::check(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// These two time the loop itself and do not go through alternate(), so they are registered without
// manual time.
BENCHMARK(BM_QueryValueWrite);
BENCHMARK(BM_QueryValueCheck);

// Manual time is required for whatever runs through alternate(). Without it the library would
// measure the whole loop body, with both references and the setup in it.
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("N")->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_QueriesSave)->Apply(sizes);
BENCHMARK(BM_QueriesLoad)->Apply(sizes);
BENCHMARK(BM_IntentsSave)->Apply(sizes);
BENCHMARK(BM_IntentsLoad)->Apply(sizes);
BENCHMARK(BM_Trim)->Apply(sizes);
BENCHMARK(BM_SendPut)->Apply(sizes);

}  // namespace
}  // namespace velmo::bench
