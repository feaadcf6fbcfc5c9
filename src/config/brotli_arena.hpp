#pragma once

// A fixed buffer that serves the brotli decoder's allocations, so that a lookup touches the heap
// only for its result. Shared by the generator, which measures how much a table needs, and the
// run-time lookup, which reserves that much once.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

namespace velmo::config {

// Bump allocation; a free of the newest block gives its room back, and the whole buffer is free
// again once nothing is live. The decoder frees mostly in reverse order, so this stays compact.
// A request that does not fit goes to malloc and is counted, so a test can tell it happened.
class BrotliArena {
 public:
  explicit BrotliArena(std::span<std::byte> buffer) : m_buffer(buffer) {}

  // brotli_alloc_func / brotli_free_func; `opaque` is the arena.
  static void* allocate(void* opaque, std::size_t size) noexcept {
    return static_cast<BrotliArena*>(opaque)->allocate(size);
  }
  static void release(void* opaque, void* address) noexcept { static_cast<BrotliArena*>(opaque)->release(address); }

  // The most the buffer has held at once, headers included.
  std::size_t high_water() const { return m_high_water; }
  std::size_t heap_fallbacks() const { return m_heap_fallbacks; }

  static constexpr std::size_t kAlign = alignof(std::max_align_t);

 private:
  struct alignas(kAlign) Header {
    std::size_t end;       // offset just past this block
    std::size_t previous;  // the top before this block was taken
  };

  void* allocate(std::size_t size) noexcept {
    const std::size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
    if (rounded < size || m_buffer.size() < m_top || m_buffer.size() - m_top < sizeof(Header) + rounded) {
      ++m_heap_fallbacks;
      return std::malloc(size);
    }
    Header header{m_top + sizeof(Header) + rounded, m_top};
    std::memcpy(m_buffer.data() + m_top, &header, sizeof header);
    void* payload = m_buffer.data() + m_top + sizeof(Header);
    m_top = header.end;
    ++m_live;
    if (m_top > m_high_water) m_high_water = m_top;
    return payload;
  }

  void release(void* address) noexcept {
    if (address == nullptr) return;
    auto* bytes = static_cast<std::byte*>(address);
    if (bytes < m_buffer.data() || bytes >= m_buffer.data() + m_buffer.size()) {
      std::free(address);
      return;
    }
    Header header;
    std::memcpy(&header, bytes - sizeof(Header), sizeof header);
    if (header.end == m_top) m_top = header.previous;
    if (--m_live == 0) m_top = 0;
  }

  std::span<std::byte> m_buffer;
  std::size_t m_top = 0;
  std::size_t m_live = 0;
  std::size_t m_high_water = 0;
  std::size_t m_heap_fallbacks = 0;
};

}  // namespace velmo::config
