/*
 * Reads queued actions from JSON, checks them, and writes stored rows back out as JSON. The
 * readers only establish the form; checked_payload_text enforces the limits and yields the text to
 * store. On the way out, write_intent_from_row copies a row straight into a JsonWriter.
 */
#include "outbox/intent.hpp"

#include <array>

#include "base/record_reader.hpp"
#include "cache/connection.hpp"

namespace velmo::outbox {
namespace {

// These positions are the array form's order and the indexes read_intent uses.
constexpr std::array<std::string_view, 6> kIntentMembers = {"opId", "type", "entityId", "asOf", "payload", "createdAt"};

}  // namespace

bool is_valid_op_id(std::string_view op_id) {
  if (op_id.empty() || op_id.size() > 255) return false;
  for (const char c : op_id) {
    const auto byte = static_cast<unsigned char>(c);
    // Admits '!' (33) to '~' (126), so spaces, control characters and every byte of a multi-byte
    // UTF-8 character are rejected.
    if (byte < 33 || byte > 126) return false;
  }
  return true;
}

Result<Intent> read_intent(const Json& json) {
  const auto record = VELMO_TRY(RecordReader::open(json, kIntentMembers, kIntentMembers.size(), "an intent"));
  Intent intent;
  intent.op_id = VELMO_TRY(record.text(0));
  intent.type = VELMO_TRY(record.text(1));
  intent.entity_id = VELMO_TRY(record.text(2));
  intent.as_of = VELMO_TRY(record.optional_integer(3));
  intent.payload = record.optional_any(4);
  intent.created_at = VELMO_TRY(record.integer(5));
  return intent;
}

Result<std::vector<Intent>> read_intents(const Json& json) {
  return read_list<Intent>(json, read_intent, "intents", "intent");
}

Result<std::optional<std::string>> checked_payload_text(const Intent& intent) {
  if (!is_valid_op_id(intent.op_id)) return Error{std::string(kInvalidIntent)};
  if (intent.type.empty() || intent.type.size() > kMaxIntentTypeBytes) return Error{std::string(kInvalidIntent)};
  if (intent.entity_id.size() > kMaxEntityIdBytes) return Error{std::string(kInvalidIntent)};
  if (!intent.payload) return std::optional<std::string>();
  // The limit applies to the compact text, so blanks between tokens in the caller's JSON do not
  // count. Returning this same text lets callers store exactly what was measured.
  std::string text = write_compact_json(*intent.payload);
  if (text.size() > kMaxPayloadBytes) return Error{std::string(kInvalidIntent)};
  return std::optional<std::string>(std::move(text));
}

Result<void> validate_intent(const Intent& intent) {
  VELMO_TRY(checked_payload_text(intent));
  return {};
}

std::optional<Json> json_from_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_json(*text);
}

Result<void> write_intent_from_row(JsonWriter& out, cache::Statement& row) {
  // All six columns are read before the first write, so a bad column adds nothing of this intent
  // to the output. The text views belong to the row and must be used before the statement steps or
  // resets.
  const auto op_id = VELMO_TRY(row.column_text_view(0));
  const auto type = VELMO_TRY(row.column_text_view(1));
  const auto entity_id = VELMO_TRY(row.column_text_view(2));
  const auto as_of = VELMO_TRY(row.column_optional_int64(3));
  const auto payload_text = VELMO_TRY(row.column_optional_text_view(4));
  const auto created_at = VELMO_TRY(row.column_int64(5));
  out.begin_object().key("opId").string(op_id).key("type").string(type).key("entityId").string(entity_id);
  out.key("asOf").optional_integer(as_of).key("payload");
  // A NULL column and a text that is not JSON both end as no payload, so one bad payload does not
  // fail the whole list.
  const auto payload = payload_text ? StoredJson::read(*payload_text) : std::nullopt;
  if (payload)
    out.stored(*payload);
  else
    out.null();
  out.key("createdAt").integer(created_at).end_object();
  return {};
}

}  // namespace velmo::outbox
