#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"

namespace velmo::cache {
class Statement;
}

namespace velmo::outbox {

// One queued user action. The store checks its form and size and gives its fields no meaning.
struct Intent {
  std::string op_id;
  std::string type;
  std::string entity_id;
  std::optional<std::int64_t> as_of;
  std::optional<Json> payload;  // JSON null reads as none
  std::int64_t created_at = 0;
};

inline constexpr std::size_t kMaxIntentTypeBytes = 64;
inline constexpr std::size_t kMaxEntityIdBytes = 65536;
inline constexpr std::size_t kMaxPayloadBytes = 2097152;
inline constexpr std::string_view kInvalidIntent = "invalid intent";

// 1 to 255 bytes, each from 33 to 126: printable ASCII without space. Names intents and sends.
bool is_valid_op_id(std::string_view op_id);

// Reads {"opId","type","entityId","asOf"?,"payload"?,"createdAt"} (other members ignored) or an
// array of exactly these six values. "asOf" and "payload" may be null.
Result<Intent> read_intent(const Json& json);
// A JSON array of intents; the error names the index of the first bad one.
Result<std::vector<Intent>> read_intents(const Json& json);

// "invalid intent" unless the op id is valid, the type 1 to 64 bytes, the entity id at most 65536
// bytes and the payload's compact text at most 2 MiB.
Result<void> validate_intent(const Intent& intent);
// validate_intent, answering the payload's compact text (none for no payload) for storing it.
Result<std::optional<std::string>> checked_payload_text(const Intent& intent);

// None for NULL and for a text that is not one whole JSON value.
std::optional<Json> json_from_text(const std::optional<std::string>& text);

// Reads columns 0 to 5 (op_id, type, entity_id, as_of, payload, created_at) of the current row, in
// this order, and writes the intent as {"opId","type","entityId","asOf","payload","createdAt"}, none
// as null and a payload that is not JSON as null. A value of the wrong storage class is the
// connection's "Invalid column type" failure, with `out` left part-written.
Result<void> write_intent_from_row(JsonWriter& out, cache::Statement& row);

}  // namespace velmo::outbox
