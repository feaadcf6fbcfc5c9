// The store's SQL run directly on the database library, as the yardstick of store_bench: the same
// statements, pragmas, open flags and schema as the program, each statement prepared once per call
// and no JSON work at all. Compiled twice, against SQLCipher and against the system's plain SQLite,
// each time in its own namespace (VELMO_REFERENCE), so this header has no include guard.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::bench::VELMO_REFERENCE {

struct QueryRow {
  std::string key;
  std::string text;
  std::int64_t updated_at = 0;
};

struct IntentRow {
  std::string op_id;
  std::string type;
  std::string entity_id;
  std::optional<std::int64_t> as_of;
  std::optional<std::string> payload;
  std::int64_t created_at = 0;
};

struct FileRow {
  std::string filename;
  std::string type;
  std::string content;
};

// One database. Aborts on any failure: a benchmark has no way to go on.
class Store {
 public:
  // Opens (creates) `path` with the program's flags and busy timeout, keys it with the 64 hex
  // digits of `hex_key` when given (raw, as the program does), checks the key with the same first
  // read, sets the same pragmas and runs `scripts` (the migration scripts) once.
  Store(const std::string& path, const std::string* hex_key, const std::vector<std::string>& scripts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // PRAGMA cipher_version, empty when the library does not encrypt.
  std::string cipher_version();

  void queries_save(const std::vector<QueryRow>& put, const std::vector<std::string>& remove);
  std::vector<QueryRow> queries_load();
  std::int64_t trim(std::int64_t older_than, std::int64_t cap_bytes);
  void intents_save(std::string_view account_id, const std::vector<IntentRow>& intents);
  std::vector<IntentRow> intents_load(std::string_view account_id);
  void send_put(std::string_view op_id, std::string_view account_id, std::string_view kind, std::string_view payload,
                std::int64_t created_at, const std::vector<FileRow>& files);
  void send_remove(std::string_view op_id);

 private:
  struct sqlite3* m_db = nullptr;
};

}  // namespace velmo::bench::VELMO_REFERENCE
