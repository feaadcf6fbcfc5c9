/*
 * Turns the interface's JSON into send structs, database rows into records, and records into the
 * JSON that is answered. JSON members and row columns are both read by position, so the name
 * arrays, the column list and the index numbers must change together. The first value that cannot
 * be read ends the function with its error, and no partly filled struct gets out.
 */
#include "outbox/send_records.hpp"

#include <array>

#include "base/record_reader.hpp"
#include "cache/connection.hpp"
#include "outbox/intent.hpp"

namespace velmo::outbox {
namespace {

// A name's position here is the index the readers below use and also its place in the array form,
// so reordering the names changes what each index reads.
constexpr std::array<std::string_view, 3> kFileMembers = {"filename", "type", "content"};
constexpr std::array<std::string_view, 4> kNewSendMembers = {"opId", "kind", "payload", "files"};
constexpr std::array<std::string_view, 8> kUpdateMembers = {"state",      "attempts", "nextAttemptAt", "lastError",
                                                            "lastStatus", "result",   "payload",       "dropFiles"};

}  // namespace

Result<SendFile> read_send_file(const Json& json) {
  const auto record = VELMO_TRY(RecordReader::open(json, kFileMembers, kFileMembers.size(), "a file"));
  SendFile file;
  file.filename = VELMO_TRY(record.text(0));
  file.type = VELMO_TRY(record.text(1));
  file.content = VELMO_TRY(record.text(2));
  return file;
}

Result<NewSend> read_new_send(const Json& json) {
  // The first three members are required; only "files" may be left out.
  const auto record = VELMO_TRY(RecordReader::open(json, kNewSendMembers, 3, "a send"));
  NewSend send;
  send.op_id = VELMO_TRY(record.text(0));
  send.kind = VELMO_TRY(record.text(1));
  send.payload = *VELMO_TRY(record.any(2));
  // An absent list leaves `files` empty, while any value that is not an array, null included, is
  // an error.
  if (const Json* files = record.find(3)) {
    if (!files->is_array()) return record.wrong_type(3, "a list of files");
    send.files = VELMO_TRY(read_list<SendFile>(*files, read_send_file, "files", "file"));
  }
  return send;
}

Result<SendUpdate> read_send_update(const Json& json) {
  const auto record = VELMO_TRY(RecordReader::open(json, kUpdateMembers, 1, "an update"));
  SendUpdate update;
  update.state = VELMO_TRY(record.text(0));
  update.attempts = VELMO_TRY(record.optional_integer(1));
  update.next_attempt_at = VELMO_TRY(record.optional_integer(2));
  update.last_error = VELMO_TRY(record.optional_text(3));
  update.last_status = VELMO_TRY(record.optional_integer(4));
  update.result = record.optional_any(5);
  update.payload = record.optional_any(6);
  update.drop_files = VELMO_TRY(record.boolean_or(7, false));
  return update;
}

Result<SendRecord> send_from_row(cache::Statement& row) {
  SendRecord record;
  record.op_id = VELMO_TRY(row.column_text(0));
  record.account_id = VELMO_TRY(row.column_text(1));
  record.kind = VELMO_TRY(row.column_text(2));
  // Text that does not parse becomes null instead of failing the row, so one damaged payload does
  // not stop the other sends from being read. A wrong storage class still fails.
  record.payload = json_from_text(VELMO_TRY(row.column_text(3))).value_or(Json(nullptr));
  record.state = VELMO_TRY(row.column_text(4));
  record.attempts = VELMO_TRY(row.column_int64(5));
  record.next_attempt_at = VELMO_TRY(row.column_int64(6));
  record.last_error = VELMO_TRY(row.column_optional_text(7));
  record.last_status = VELMO_TRY(row.column_optional_int64(8));
  record.result = json_from_text(VELMO_TRY(row.column_optional_text(9)));
  record.created_at = VELMO_TRY(row.column_int64(10));
  record.updated_at = VELMO_TRY(row.column_int64(11));
  // Index 12 lies past the columns of `sends` (0 to 11): the query has to supply the count itself.
  record.file_count = VELMO_TRY(row.column_int64(12));
  return record;
}

OrderedJson write_send_record(SendRecord record) {
  OrderedJson json = OrderedJson::object();
  json["opId"] = record.op_id;
  json["accountId"] = record.account_id;
  json["kind"] = record.kind;
  json["payload"] = OrderedJson(record.payload);
  json["state"] = record.state;
  json["attempts"] = record.attempts;
  json["nextAttemptAt"] = record.next_attempt_at;
  json["lastError"] = record.last_error ? OrderedJson(*record.last_error) : OrderedJson(nullptr);
  json["lastStatus"] = record.last_status ? OrderedJson(*record.last_status) : OrderedJson(nullptr);
  json["result"] = record.result ? OrderedJson(*record.result) : OrderedJson(nullptr);
  json["createdAt"] = record.created_at;
  json["updatedAt"] = record.updated_at;
  json["fileCount"] = record.file_count;
  // A list that was read but is empty still gives "files": []; the key is missing only when the
  // optional is unset. "fileCount" comes from the row and does not depend on this.
  if (record.files) {
    OrderedJson files = OrderedJson::array();
    for (auto& file : *record.files) {
      OrderedJson entry = OrderedJson::object();
      entry["filename"] = std::move(file.filename);
      entry["type"] = std::move(file.type);
      entry["content"] = std::move(file.content);
      files.push_back(std::move(entry));
    }
    json["files"] = std::move(files);
  }
  return json;
}

}  // namespace velmo::outbox
