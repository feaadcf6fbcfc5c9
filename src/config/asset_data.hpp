#pragma once

// The form in which the generator in tools/ writes an asset table. Everything is constant data;
// `AssetTableView` (asset_table.hpp) reads it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "config/perfect_hash.hpp"

namespace velmo::config {

struct AssetEntry {
  std::string_view key;        // "/index.html"
  std::string_view mime_type;  // "text/html"
  std::size_t offset;          // of its brotli stream in the blob
  std::size_t compressed_size;
  std::size_t size;                                  // decompressed
  std::span<const std::string_view> inline_digests;  // of an HTML page's inline scripts
};

struct AssetData {
  std::string_view blob;                        // every entry's brotli stream, back to back
  std::span<const AssetEntry> entries;          // indexed by slot
  std::span<const std::string_view> keys;       // the entries' keys, in slot order
  std::span<const std::string_view> digests;    // of every script file, in slot order
  std::uint64_t seed;                           // of the key hash
  std::span<const Displacement> displacements;  // one per bucket
  std::size_t decoder_arena_bytes;              // the most any entry's decoding needs
};

}  // namespace velmo::config

namespace velmo::config {

// The default window icon as the generator found it; width 0 when there was none.
struct IconPixels {
  std::string_view rgba;  // width * height * 4 bytes, rows top to bottom
  int width;
  int height;
};

}  // namespace velmo::config
