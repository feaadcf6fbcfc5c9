/*
 * Stores outgoing messages with their files and moves them through their states. A put stores a
 * send as 'queued', a claim turns 'queued' or 'failed' into 'sending' and hands out the full
 * record, and an update records the outcome. Take removes a send and returns it, while recover
 * puts sends left in 'sending' back into the queue. Arguments are checked and timestamps taken
 * before `run_ordered`; commands that need several statements run them in one transaction. The
 * file table is reached by op id alone, so the account is checked on `sends` first.
 */
#include "outbox/sends.hpp"

#include <array>
#include <optional>
#include <string>

#include "base/encoding.hpp"
#include "cache/connection.hpp"
#include "outbox/intent.hpp"
#include "outbox/ordered_job.hpp"

namespace velmo::outbox {
namespace {

// The order must match the column numbers in `send_from_row`. The subquery supplies the last one,
// the file count, so a list can report attachments without loading their contents.
#define VELMO_SEND_COLUMNS                                                                                            \
  "op_id, account_id, kind, payload, state, attempts, next_attempt_at, last_error, last_status, result, created_at, " \
  "updated_at,\n     (SELECT count(*) FROM send_files f WHERE f.op_id = sends.op_id)"

// ?5 fills both times, so a new send starts with equal ones. Attempts and next attempt time are
// not named and take the table's defaults.
constexpr std::string_view kInsertSend =
    "INSERT INTO sends (op_id, account_id, kind, payload, state, created_at, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, 'queued', ?5, ?5)";
constexpr std::string_view kInsertFile =
    "INSERT INTO send_files (op_id, position, filename, type, content) VALUES (?1, ?2, ?3, ?4, ?5)";
// The op id breaks ties between sends created in the same millisecond, which keeps the order
// stable.
constexpr std::string_view kListSends =
    "SELECT " VELMO_SEND_COLUMNS " FROM sends WHERE account_id = ?1 ORDER BY created_at, op_id";
constexpr std::string_view kLoadSend = "SELECT " VELMO_SEND_COLUMNS " FROM sends WHERE op_id = ?1 AND account_id = ?2";
constexpr std::string_view kLoadFiles =
    "SELECT filename, type, content FROM send_files WHERE op_id = ?1 ORDER BY position";
// The state test sits inside the UPDATE, so checking and claiming are one step. A second claim
// finds 'sending', matches no row and changes nothing.
constexpr std::string_view kClaim =
    "UPDATE sends SET state = 'sending', updated_at = ?3\n"
    "                 WHERE op_id = ?1 AND account_id = ?2 AND state IN ('queued', 'failed')";
constexpr std::string_view kExists = "SELECT 1 FROM sends WHERE op_id = ?1 AND account_id = ?2";
// A NULL parameter keeps the stored value where `coalesce` is used, but clears `last_error` and
// `last_status`. With attempts 2 and an old error stored, an update giving just the state 'sent'
// keeps the 2 and removes the error. There is no account test here, so `kExists` has to run first.
constexpr std::string_view kUpdate =
    "UPDATE sends SET state = ?2,\n"
    "                   attempts = coalesce(?3, attempts),\n"
    "                   next_attempt_at = coalesce(?4, next_attempt_at),\n"
    "                   last_error = ?5, last_status = ?6,\n"
    "                   result = coalesce(?7, result),\n"
    "                   payload = coalesce(?8, payload),\n"
    "                   updated_at = ?9\n"
    "                 WHERE op_id = ?1";
constexpr std::string_view kDeleteFiles = "DELETE FROM send_files WHERE op_id = ?1";
constexpr std::string_view kDeleteSend = "DELETE FROM sends WHERE op_id = ?1";
// Touches 'sending' rows alone; failed, paused and sent ones keep their state.
constexpr std::string_view kRecover =
    "UPDATE sends SET state = 'queued', updated_at = ?2 WHERE account_id = ?1 AND state = 'sending'";

#undef VELMO_SEND_COLUMNS

constexpr std::array<std::string_view, 4> kKinds = {"new", "reply", "forward", "forward-thread"};
// "gone" is accepted as a word but not stored: the update command answers it by deleting the send.
constexpr std::array<std::string_view, 6> kUpdateStates = {"queued", "sending", "sent", "failed", "paused", "gone"};
constexpr std::string_view kTooLarge = "the message is too large";

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (const auto candidate : words)
    if (word == candidate) return true;
  return false;
}

// Applies to the file name and type; both must be non-empty.
bool valid_file_text(const std::string& text) {
  return !text.empty() && text.size() <= kMaxFileTextBytes;
}

// Sums the content sizes as stored text, without decoding them. Empty content is allowed, and an
// empty list passes.
Result<void> check_files(const std::vector<SendFile>& files) {
  if (files.size() > kMaxSendFiles) return Error{"invalid attachments"};
  std::size_t total = 0;
  for (const auto& file : files) {
    total += file.content.size();
    // The running total is tested per file, so the loop stops at the first file that passes the
    // limit.
    if (total > kMaxSendContentBytes || !valid_file_text(file.filename) || !valid_file_text(file.type))
      return Error{"invalid attachments"};
  }
  return {};
}

std::int64_t now() {
  return static_cast<std::int64_t>(now_millis());
}

// Runs a statement whose one parameter is the op id (?1).
Result<void> run_for_send(cache::Connection& connection, std::string_view sql, std::string_view op_id) {
  auto statement = VELMO_TRY(connection.prepare(sql));
  VELMO_TRY(statement.bind_text(1, op_id));
  return statement.run();
}

// Gives none both for an unknown op id and for one that belongs to another account.
Result<std::optional<SendRecord>> load_send(cache::Connection& connection, std::string_view account_id,
                                            std::string_view op_id) {
  auto statement = VELMO_TRY(connection.prepare(kLoadSend));
  VELMO_TRY(statement.bind_text(1, op_id));
  VELMO_TRY(statement.bind_text(2, account_id));
  if (!VELMO_TRY(statement.step())) return std::optional<SendRecord>();
  return std::optional<SendRecord>(VELMO_TRY(send_from_row(statement)));
}

// Does not test the account, so callers first find the send through `load_send`. The position
// order restores the order in which the files were put.
Result<std::vector<SendFile>> load_send_files(cache::Connection& connection, std::string_view op_id) {
  auto statement = VELMO_TRY(connection.prepare(kLoadFiles));
  VELMO_TRY(statement.bind_text(1, op_id));
  std::vector<SendFile> files;
  while (VELMO_TRY(statement.step())) {
    SendFile file;
    file.filename = VELMO_TRY(statement.column_text(0));
    file.type = VELMO_TRY(statement.column_text(1));
    file.content = VELMO_TRY(statement.column_text(2));
    files.push_back(std::move(file));
  }
  return files;
}

// Two separate deletes, so the caller must hold a transaction for them to succeed or fail
// together.
Result<void> remove_send(cache::Connection& connection, std::string_view op_id) {
  VELMO_TRY(run_for_send(connection, kDeleteFiles, op_id));  // files first: nothing links them to the send
  return run_for_send(connection, kDeleteSend, op_id);
}

}  // namespace

Result<OrderedJson> outbox_send_put(cache::Caches& caches, std::string_view account_id, const NewSend& send) {
  if (!is_valid_op_id(send.op_id) || !is_one_of(send.kind, kKinds)) return Error{"invalid send"};
  // The limit is measured on the compact text, which is exactly what gets stored.
  const std::string payload = to_compact_json(send.payload);
  if (payload.size() > kMaxPayloadBytes) return Error{std::string(kTooLarge)};
  VELMO_TRY(check_files(send.files));
  // Taken before the job, so time spent waiting for the cache does not shift it.
  const std::int64_t created_at = now();

  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    // Send and files go in together; a failing file insert returns before the commit and leaves no
    // send without its attachments.
    auto transaction = VELMO_TRY(cache::Transaction::begin(connection));
    {
      auto statement = VELMO_TRY(connection.prepare(kInsertSend));
      VELMO_TRY(statement.bind_text(1, send.op_id));
      VELMO_TRY(statement.bind_text(2, account_id));
      VELMO_TRY(statement.bind_text(3, send.kind));
      VELMO_TRY(statement.bind_text(4, payload));
      VELMO_TRY(statement.bind_int64(5, created_at));
      VELMO_TRY(statement.run());
    }
    if (!send.files.empty()) {
      auto statement = VELMO_TRY(connection.prepare(kInsertFile));
      for (std::size_t i = 0; i < send.files.size(); ++i) {
        const SendFile& file = send.files[i];
        VELMO_TRY(statement.reset());
        VELMO_TRY(statement.bind_text(1, send.op_id));
        // The index is stored because the rows are later sorted by it to give the files back in
        // order.
        VELMO_TRY(statement.bind_int64(2, static_cast<std::int64_t>(i)));
        VELMO_TRY(statement.bind_text(3, file.filename));
        VELMO_TRY(statement.bind_text(4, file.type));
        VELMO_TRY(statement.bind_text(5, file.content));
        VELMO_TRY(statement.run());
      }
    }
    VELMO_TRY(transaction.commit());
    return OrderedJson(nullptr);
  });
}

Result<OrderedJson> outbox_send_list(cache::Caches& caches, std::string_view account_id) {
  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto statement = VELMO_TRY(connection.prepare(kListSends));
    VELMO_TRY(statement.bind_text(1, account_id));
    OrderedJson sends = OrderedJson::array();
    while (VELMO_TRY(statement.step())) sends.push_back(write_send_record(VELMO_TRY(send_from_row(statement))));
    return sends;
  });
}

Result<OrderedJson> outbox_send_claim(cache::Caches& caches, std::string_view account_id, std::string_view op_id) {
  const std::int64_t claimed_at = now();
  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto transaction = VELMO_TRY(cache::Transaction::begin(connection));
    {
      auto statement = VELMO_TRY(connection.prepare(kClaim));
      VELMO_TRY(statement.bind_text(1, op_id));
      VELMO_TRY(statement.bind_text(2, account_id));
      VELMO_TRY(statement.bind_int64(3, claimed_at));
      VELMO_TRY(statement.run());
    }
    OrderedJson answer(nullptr);
    // The count belongs to the latest write, so it is read before another one runs. 0 means the
    // send is unknown, belongs to another account or is in a state that cannot be claimed, and the
    // answer stays null.
    if (connection.changes() == 1) {
      // Loaded after the UPDATE, so the answer already shows 'sending' and the claim time.
      auto send = VELMO_TRY(load_send(connection, account_id, op_id));
      if (send) {
        // A send handed out without its files would be delivered without its attachments; failing
        // rolls the claim back, so the send stays claimable.
        send->files = VELMO_TRY(load_send_files(connection, op_id));
        answer = write_send_record(std::move(*send));
      }
    }
    VELMO_TRY(transaction.commit());
    return answer;
  });
}

Result<OrderedJson> outbox_send_update(cache::Caches& caches, std::string_view account_id, std::string_view op_id,
                                       const SendUpdate& update) {
  if (!is_one_of(update.state, kUpdateStates)) return Error{"invalid state"};
  // Stays unset when the update has no result, which binds NULL and keeps the stored one.
  std::optional<std::string> result;
  if (update.result) result = to_compact_json(*update.result);
  std::optional<std::string> payload;
  if (update.payload) {
    payload = to_compact_json(*update.payload);
    // The same limit as for a put, so an update cannot grow a payload past it.
    if (payload->size() > kMaxPayloadBytes) return Error{std::string(kTooLarge)};
  }
  const std::int64_t updated_at = now();

  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto transaction = VELMO_TRY(cache::Transaction::begin(connection));
    {
      auto statement = VELMO_TRY(connection.prepare(kExists));
      VELMO_TRY(statement.bind_text(1, op_id));
      VELMO_TRY(statement.bind_text(2, account_id));
      // An unknown send is no error: the answer is null, the same as after a successful update.
      if (!VELMO_TRY(statement.step())) {
        VELMO_TRY(transaction.commit());
        return OrderedJson(nullptr);
      }
    }
    // Removal ignores the other fields of the update, and the files go regardless of `drop_files`.
    if (update.state == "gone") {
      VELMO_TRY(remove_send(connection, op_id));
    } else {
      auto statement = VELMO_TRY(connection.prepare(kUpdate));
      VELMO_TRY(statement.bind_text(1, op_id));
      VELMO_TRY(statement.bind_text(2, update.state));
      VELMO_TRY(statement.bind_optional_int64(3, update.attempts));
      VELMO_TRY(statement.bind_optional_int64(4, update.next_attempt_at));
      VELMO_TRY(statement.bind_optional_text(5, update.last_error));
      VELMO_TRY(statement.bind_optional_int64(6, update.last_status));
      VELMO_TRY(statement.bind_optional_text(7, result));
      VELMO_TRY(statement.bind_optional_text(8, payload));
      VELMO_TRY(statement.bind_int64(9, updated_at));
      VELMO_TRY(statement.run());
      // In the same transaction as the new state, so the files are not lost if the update fails.
      if (update.drop_files) VELMO_TRY(run_for_send(connection, kDeleteFiles, op_id));
    }
    VELMO_TRY(transaction.commit());
    return OrderedJson(nullptr);
  });
}

Result<OrderedJson> outbox_send_take(cache::Caches& caches, std::string_view account_id, std::string_view op_id) {
  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto transaction = VELMO_TRY(cache::Transaction::begin(connection));
    auto send = VELMO_TRY(load_send(connection, account_id, op_id));
    // A send in 'sending' has been claimed, so taking it is refused with the same null as for an
    // unknown one. Other states can be taken.
    if (!send || send->state == "sending") {
      VELMO_TRY(transaction.commit());
      return OrderedJson(nullptr);
    }
    // The files must be read before `remove_send` deletes them; the answer is then built from
    // memory.
    send->files = VELMO_TRY(load_send_files(connection, op_id));
    VELMO_TRY(remove_send(connection, op_id));
    // The record is returned after the commit succeeds, so a failed removal does not hand out a
    // send that is still stored.
    VELMO_TRY(transaction.commit());
    return write_send_record(std::move(*send));
  });
}

// Does not look at how long a send has been 'sending', so one that is still being delivered would
// become claimable again. Call it when no delivery is running for the account.
Result<OrderedJson> outbox_send_recover(cache::Caches& caches, std::string_view account_id) {
  const std::int64_t recovered_at = now();
  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto statement = VELMO_TRY(connection.prepare(kRecover));
    VELMO_TRY(statement.bind_text(1, account_id));
    VELMO_TRY(statement.bind_int64(2, recovered_at));
    VELMO_TRY(statement.run());
    // Answers how many sends were put back, 0 when none were in 'sending'.
    return OrderedJson(connection.changes());
  });
}

}  // namespace velmo::outbox
