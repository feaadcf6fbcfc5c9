#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_data.hpp"
#include "config/context.hpp"

namespace velmo::config {

// An asset table over data written by the generator. Lookup is one hash and one comparison; `get`
// decompresses into the returned string, sized from the stored size, and allocates nothing else:
// the decoder works in a buffer reserved once, here, for the table's largest need.
class GeneratedAssetTable final : public AssetTable {
 public:
  // `data` is constant generated data, alive for the whole program. `extra_digests` are added to
  // `digests()` after the scripts' own.
  explicit GeneratedAssetTable(const AssetData& data, std::vector<std::string> extra_digests = {});

  // Safe from any thread; decodings run one at a time, since they share the reserved buffer.
  std::optional<std::string> get(std::string_view key) const override;
  std::optional<std::string_view> mime_type(std::string_view key) const override;
  std::span<const std::string_view> digests() const override;
  std::span<const std::string_view> inline_digests(std::string_view page) const override;
  std::span<const std::string_view> keys() const override;

  // The entry of `key`, or nullptr.
  const AssetEntry* find(std::string_view key) const;
  // How many of the decoder's allocations did not fit the reserved buffer and went to the heap.
  std::size_t heap_fallbacks() const;

 private:
  const AssetData& m_data;
  std::vector<std::string> m_extra_digests;
  std::vector<std::string_view> m_digests;
  std::size_t m_arena_bytes;
  std::unique_ptr<std::max_align_t[]> m_arena;
  mutable std::mutex m_mutex;  // guards the bytes of m_arena and m_heap_fallbacks
  mutable std::size_t m_heap_fallbacks = 0;
};

}  // namespace velmo::config
