// The outbox and contact commands at their limits on an encrypted account database: a send of
// 50 files and 64 MiB (put and claim), a save of 5000 intents, and a search over 10,000 contacts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <variant>

#include "base/verify.hpp"
#include "cache/account_database.hpp"
#include "cache/cache_db.hpp"
#include "outbox/contacts.hpp"
#include "outbox/intents.hpp"
#include "outbox/sends.hpp"

namespace velmo::outbox {
namespace {

// One encrypted account database "a1" in a fresh folder, removed at the end.
class Bench {
 public:
  Bench() {
    // mkdtemp replaces the X characters in place, so the string itself then holds the folder's
    // name.
    std::string pattern = "/tmp/velmo-bench-XXXXXX";
    VELMO_VERIFY(mkdtemp(pattern.data()) != nullptr);
    m_folder = pattern;
    m_caches.folder = m_folder;
    // The key is made for this one database and not kept, so the file can be used only through the
    // connection opened here.
    auto opened = cache::open_cache_db(m_folder / "velmo-a1.db", cache::new_cache_key());
    VELMO_VERIFY(std::holds_alternative<cache::Connection>(opened));
    // Registered under "a1" by hand, the id that the commands below pass to find their database.
    m_caches.open["a1"] = std::make_shared<cache::AccountDatabase>(std::get<cache::Connection>(std::move(opened)));
  }
  // The database is closed before its folder is deleted, so no open connection is left on removed
  // files.
  ~Bench() {
    cache::close_account_cache(m_caches, "a1");
    std::filesystem::remove_all(m_folder);
  }
  cache::Caches& caches() { return m_caches; }

 private:
  std::filesystem::path m_folder;
  cache::Caches m_caches;
};

// Sets the state alone and leaves the other fields of the update at their defaults.
SendUpdate update_to(std::string state) {
  SendUpdate update;
  update.state = std::move(state);
  return update;
}

NewSend largest_send(std::string op_id) {
  NewSend send{std::move(op_id), "new", Json{{"to", {"someone@example.test"}}, {"subject", "files"}}, {}};
  // The division rounds down and the last file takes the remainder, so the sizes add up to exactly
  // the limit. With 64 MiB and 50 files, 67108864 / 50 gives 1342177 bytes for each of the first
  // 49 files and 1342191 for the last.
  const std::size_t each = kMaxSendContentBytes / kMaxSendFiles;
  for (std::size_t i = 0; i < kMaxSendFiles; ++i) {
    const std::size_t size = i + 1 < kMaxSendFiles ? each : kMaxSendContentBytes - each * (kMaxSendFiles - 1);
    send.files.push_back({"file-" + std::to_string(i) + ".bin", "application/octet-stream", std::string(size, 'Q')});
  }
  return send;
}

// Each put stores a new send; removing it again is not timed.
void BM_OutboxSendPut(benchmark::State& state) {
  Bench bench;
  // Built before the loop so that filling the file contents is not timed.
  NewSend send = largest_send("s");
  for (auto _ : state) {
    VELMO_VERIFY(outbox_send_put(bench.caches(), "a1", send).ok());
    state.PauseTiming();
    // Each put uses the id "s" again, so the stored send has to go before the next one.
    VELMO_VERIFY(outbox_send_update(bench.caches(), "a1", "s", update_to("gone")).ok());
    state.ResumeTiming();
  }
  // Counts the file contents only, not the message fields or file names.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMaxSendContentBytes));
}

// Each claim hands out the whole send; putting it back to "queued" is not timed.
void BM_OutboxSendClaim(benchmark::State& state) {
  Bench bench;
  VELMO_VERIFY(outbox_send_put(bench.caches(), "a1", largest_send("s")).ok());
  for (auto _ : state) {
    auto claimed = outbox_send_claim(bench.caches(), "a1", "s");
    VELMO_VERIFY(claimed.ok() && claimed.value()["files"].size() == kMaxSendFiles);
    benchmark::DoNotOptimize(claimed);
    state.PauseTiming();
    // Frees the claimed contents while the clock is stopped; otherwise they would be freed at the
    // end of the loop body, after timing has resumed.
    claimed = OrderedJson();
    VELMO_VERIFY(outbox_send_update(bench.caches(), "a1", "s", update_to("queued")).ok());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMaxSendContentBytes));
}

void BM_OutboxIntentsSave(benchmark::State& state) {
  Bench bench;
  std::vector<Intent> intents;
  // Adding i to a twelve-digit number keeps the last group of the id at twelve digits and makes
  // each id unique: i = 7 ends in 100000000007. The same list is saved in each iteration.
  for (std::size_t i = 0; i < kMaxQueuedIntents; ++i)
    intents.push_back(Intent{"0b6f5c1e-9d0a-4c8e-8f7b-" + std::to_string(100000000000 + i), "mark-read",
                             "thread-" + std::to_string(i), 1700000000000, Json{{"read", true}, {"ids", {i}}},
                             1700000000000 + static_cast<std::int64_t>(i)});
  for (auto _ : state) VELMO_VERIFY(outbox_intents_save(bench.caches(), "a1", intents).ok());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMaxQueuedIntents));
}

// 10,000 contacts, a tenth of them with names outside ASCII; the argument picks the typed text.
void BM_CacheContactsSearch(benchmark::State& state) {
  Bench bench;
  const char* const first[] = {"Ann", "Bob", "Chloé", "David", "Émile", "Fatima", "Grace", "Hugo", "Ines", "Jörg"};
  const char* const last[] = {"Lee", "Martin", "Nguyen", "Olsen", "Petit", "Quinn", "Rossi", "Smith", "Tanaka", "Weiß"};
  std::vector<CachedContact> batch;
  for (int i = 0; i < 10000; ++i) {
    // The last digit of i picks the first name and the tens digit the last name, so 27 gives "Hugo
    // Nguyen". The 100 pairs come up 100 times each; the address stays unique because it contains
    // i.
    const std::string name = std::string(first[i % 10]) + " " + last[(i / 10) % 10];
    batch.push_back(CachedContact{"user" + std::to_string(i) + "@example" + std::to_string(i % 37) + ".test", name,
                                  i % 97, "2024-01-" + std::to_string(10 + i % 20)});
    // Contacts go in only as full batches, so a total that is not a multiple of kMaxContactsPut
    // would leave the rest unstored.
    if (batch.size() == kMaxContactsPut) {
      VELMO_VERIFY(cache_contacts_put(bench.caches(), "a1", batch).ok());
      batch.clear();
    }
  }
  // A lower-case piece of a last name, an upper-case piece of a first name with a letter outside
  // ASCII, and the start of an address. They fit 1000, 1000 and 111 contacts (user12, user120 to
  // 129, user1200 to 1299), so each search can fill its limit of 20.
  const char* const typed[] = {"smi", "ÉMI", "user12"};
  const char* text = typed[state.range(0)];
  state.SetLabel(text);
  for (auto _ : state) {
    auto found = cache_contacts_search(bench.caches(), "a1", text, 20);
    VELMO_VERIFY(found.ok() && found.value().size() == 20);
    benchmark::DoNotOptimize(found);
  }
}

// The count is fixed at 8, so a run stores 8 times the full content limit, 512 MiB at 64 MiB a
// send.
BENCHMARK(BM_OutboxSendPut)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_OutboxSendClaim)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_OutboxIntentsSave)->Unit(benchmark::kMillisecond);
// The arguments 0 to 2 are indexes into `typed`, so a new text there needs a wider range here.
BENCHMARK(BM_CacheContactsSearch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmo::outbox
