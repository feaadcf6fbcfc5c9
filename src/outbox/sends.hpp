#pragma once

#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cache/caches.hpp"
#include "outbox/send_records.hpp"

namespace velmo::outbox {

inline constexpr std::size_t kMaxSendFiles = 50;
inline constexpr std::size_t kMaxSendContentBytes = 67108864;
inline constexpr std::size_t kMaxFileTextBytes = 255;

// Command `outbox_send_put`: stores the send as "queued" with its files, in one transaction; null.
// Before the account is looked up: "invalid send" (op id, kind), "the message is too large"
// (payload text over 2 MiB), "invalid attachments" (over 50 files, over 64 MiB of content, a file
// name or type empty or over 255 bytes). An op id already stored fails with the database's text
// and leaves the stored send as it was. Blocks.
Result<OrderedJson> outbox_send_put(cache::Caches& caches, std::string_view account_id, const NewSend& send);

// Command `outbox_send_list`: the account's sends without their files, oldest first. Blocks.
Result<OrderedJson> outbox_send_list(cache::Caches& caches, std::string_view account_id);

// Command `outbox_send_claim`: moves a "queued" or "failed" send to "sending" and answers it with
// its files; null for any other state or no such send. When the files cannot be read the claim
// fails and the send keeps its state. Blocks.
Result<OrderedJson> outbox_send_claim(cache::Caches& caches, std::string_view account_id, std::string_view op_id);

// Command `outbox_send_update`: applies `update` to a stored send of the account ("gone" removes
// it with its files) in one transaction; null, also when there is no such send. Before the account
// is looked up: "invalid state", "the message is too large". Blocks.
Result<OrderedJson> outbox_send_update(cache::Caches& caches, std::string_view account_id, std::string_view op_id,
                                       const SendUpdate& update);

// Command `outbox_send_take`: removes a send that is not "sending" and answers it as it was stored,
// with its files; null when there is no such send or it is "sending". Blocks.
Result<OrderedJson> outbox_send_take(cache::Caches& caches, std::string_view account_id, std::string_view op_id);

// Command `outbox_send_recover`: moves every "sending" send of the account back to "queued" and
// answers how many it moved. Blocks.
Result<OrderedJson> outbox_send_recover(cache::Caches& caches, std::string_view account_id);

}  // namespace velmo::outbox
