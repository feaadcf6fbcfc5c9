#pragma once

// The key hash of the asset tables. Shared by the generator in tools/ and the run-time lookup, so
// both must stay byte for byte the same: changing it only needs a rebuild, never a data migration.

#include <cstdint>
#include <string_view>

namespace velmo::config {

struct KeyHash {
  std::uint32_t bucket;  // picks the displacement pair
  std::uint32_t f1, f2;  // placed with it into a slot
};

// One displacement pair per bucket, found by the generator's seed search.
struct Displacement {
  std::uint32_t d1, d2;
};

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr KeyHash hash_key(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);  // FNV-1a, finished with a strong mixer
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = mix64(h);
  const std::uint64_t b = mix64(h ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

// The slot of a key in a table of `size` slots (size > 0).
constexpr std::uint32_t slot_of(const KeyHash& h, const Displacement& d, std::uint32_t size) {
  return static_cast<std::uint32_t>((std::uint64_t{d.d2} + std::uint64_t{h.f1} * d.d1 + h.f2) % size);
}

}  // namespace velmo::config
