/*
 * Serves embedded assets by key from generated constant data. A perfect hash picks the one slot a
 * key could occupy, and `get` decompresses that entry's Brotli stream, while the other lookups
 * return views into the table's data. Decoding shares one reserved buffer under a mutex.
 */
#include "config/asset_table.hpp"

#include <brotli/decode.h>

#include "base/verify.hpp"
#include "config/brotli_arena.hpp"

namespace velmo::config {
namespace {

struct DecoderDestroy {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDestroy>;

// Rounds up to whole slots: if a slot is 16 bytes, 17 bytes need 2. Using max_align_t as the
// element keeps the buffer aligned for the decoder's allocations.
std::size_t slots_for(std::size_t bytes) {
  return (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
}

}  // namespace

GeneratedAssetTable::GeneratedAssetTable(const AssetData& data, std::vector<std::string> extra_digests)
    : m_data(data),
      m_extra_digests(std::move(extra_digests)),
      m_arena_bytes(slots_for(data.decoder_arena_bytes) * sizeof(std::max_align_t)),
      m_arena(new std::max_align_t[slots_for(data.decoder_arena_bytes)]) {
  m_digests.assign(m_data.digests.begin(), m_data.digests.end());
  // These views point into m_extra_digests, which must not change afterwards.
  for (const auto& digest : m_extra_digests) m_digests.push_back(digest);
}

const AssetEntry* GeneratedAssetTable::find(std::string_view key) const {
  const auto size = static_cast<std::uint32_t>(m_data.entries.size());
  // An empty table has to return here, before the modulo and the slot lookup.
  if (size == 0) return nullptr;
  const KeyHash hash = hash_key(key, m_data.seed);
  const Displacement& d = m_data.displacements[hash.bucket % m_data.displacements.size()];
  const AssetEntry& entry = m_data.entries[slot_of(hash, d, size)];
  // The hash gives a slot for unknown keys too, so only this comparison tells whether the key
  // exists.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> GeneratedAssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  std::string out(entry->size, '\0');
  const std::string_view stream = m_data.blob.substr(entry->offset, entry->compressed_size);

  // Taken after the output string is allocated, and held until the decoder is destroyed.
  std::lock_guard lock(m_mutex);
  BrotliArena arena({reinterpret_cast<std::byte*>(m_arena.get()), m_arena_bytes});
  // Declared after `arena` so that it is destroyed first: destroying the decoder releases its
  // memory through the arena.
  const Decoder decoder(BrotliDecoderCreateInstance(&BrotliArena::allocate, &BrotliArena::release, &arena));
  VELMO_VERIFY(decoder != nullptr);
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  // The output is exactly entry->size bytes, so a longer stream cannot finish with success.
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  m_heap_fallbacks += arena.heap_fallbacks();
  // The streams are ours and were decoded once at build time: a mismatch is a broken build.
  VELMO_VERIFY(result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0 && available_out == 0);
  return out;
}

std::optional<std::string_view> GeneratedAssetTable::mime_type(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return entry->mime_type;
}

std::span<const std::string_view> GeneratedAssetTable::digests() const {
  return m_digests;
}

// An unknown page and a page without inline scripts both give an empty span.
std::span<const std::string_view> GeneratedAssetTable::inline_digests(std::string_view page) const {
  const AssetEntry* entry = find(page);
  if (entry == nullptr) return {};
  return entry->inline_digests;
}

std::span<const std::string_view> GeneratedAssetTable::keys() const {
  return m_data.keys;
}

std::size_t GeneratedAssetTable::heap_fallbacks() const {
  // Needed because `get` may be adding to the counter on another thread.
  std::lock_guard lock(m_mutex);
  return m_heap_fallbacks;
}

}  // namespace velmo::config
