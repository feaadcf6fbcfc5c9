#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace velmo::cache {
class Statement;
}

namespace velmo::outbox {

// One attachment of a send. `content` is the interface's text (base64 from the built-in
// interface), stored and answered unchanged.
struct SendFile {
  std::string filename;
  std::string type;
  std::string content;
};

// A message to queue: the argument "send" of `outbox_send_put`.
struct NewSend {
  std::string op_id;
  std::string kind;
  Json payload;  // any JSON value, null included
  std::vector<SendFile> files;
};

// The outcome of an attempt: the argument "update" of `outbox_send_update`. Absent values keep the
// stored ones, except `last_error` and `last_status`, whose absence clears them.
struct SendUpdate {
  std::string state;
  std::optional<std::int64_t> attempts;
  std::optional<std::int64_t> next_attempt_at;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_status;
  std::optional<Json> result;   // JSON null reads as none
  std::optional<Json> payload;  // JSON null reads as none
  bool drop_files = false;
};

// A stored send as the commands answer it; `files` only where they were read.
struct SendRecord {
  std::string op_id;
  std::string account_id;
  std::string kind;
  Json payload;  // null when the stored text no longer parses
  std::string state;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_status;
  std::optional<Json> result;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t file_count = 0;
  std::optional<std::vector<SendFile>> files;
};

// {"filename","type","content"} or an array of exactly these three texts.
Result<SendFile> read_send_file(const Json& json);
// {"opId","kind","payload","files"?} or an array of three or four values; "files" may be absent
// but not null.
Result<NewSend> read_new_send(const Json& json);
// {"state","attempts"?,"nextAttemptAt"?,"lastError"?,"lastStatus"?,"result"?,"payload"?,
// "dropFiles"?} or an array of one to eight values in that order. "state" must be a text and
// "dropFiles", when present, true or false; the others may be null.
Result<SendUpdate> read_send_update(const Json& json);

// Reads a row of the send column list: the twelve columns of `sends`, then the file count. A value
// of the wrong storage class is the connection's "Invalid column type" failure.
Result<SendRecord> send_from_row(cache::Statement& row);

// The record's fourteen keys in order; "files" is left out when the files were not read. Takes the
// record so that file contents move rather than copy.
OrderedJson write_send_record(SendRecord record);

}  // namespace velmo::outbox
