#pragma once

#include <sodium.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// Zeroes every buffer before it goes back to the heap, including the ones a container leaves
// behind as it grows.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  bool operator==(const WipingAllocator&) const = default;
};

// Zeroes `text` over its whole capacity, then empties it: the inline buffer of a short string and
// whatever a longer text left past the end hold old bytes too. For a text that held a secret.
template <class Char, class Traits, class Allocator>
void wipe(std::basic_string<Char, Traits, Allocator>& text) noexcept {
  sodium_memzero(text.data(), text.capacity() * sizeof(Char));
  text.clear();
}
// Zeroes a buffer in place.
inline void wipe(std::span<char> bytes) noexcept {
  sodium_memzero(bytes.data(), bytes.size());
}
inline void wipe(std::span<unsigned char> bytes) noexcept {
  sodium_memzero(bytes.data(), bytes.size());
}

// A secret text (token, passphrase, key): move-only, wiped over its whole allocation when it is
// dropped. Short texts live inside the string object itself and never reach the allocator, so the
// destructor also zeroes the inline buffer.
class SecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretString() = default;
  explicit SecretString(std::string_view text) : m_text(text.data(), text.size()) {}
  SecretString(const char* data, std::size_t size) : m_text(data, size) {}
  SecretString(SecretString&& other) noexcept : m_text(std::move(other.m_text)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      m_text = std::move(other.m_text);
      other.wipe();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(); }

  // An explicit copy, for the places that must hand a secret on and keep it.
  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const { return {m_text.data(), m_text.size()}; }
  const char* data() const { return m_text.data(); }
  std::size_t size() const { return m_text.size(); }
  bool empty() const { return m_text.empty(); }
  std::span<const unsigned char> bytes() const {
    return {reinterpret_cast<const unsigned char*>(m_text.data()), m_text.size()};
  }
  void append(std::string_view more) { m_text.append(more.data(), more.size()); }

  // Constant-time comparison.
  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
  }

 private:
  void wipe() noexcept { velmo::wipe(m_text); }
  Storage m_text;
};

// Secret bytes (a raw key): same rules as SecretString.
class SecretBytes {
 public:
  using Storage = std::vector<unsigned char, WipingAllocator<unsigned char>>;
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : m_bytes(size) {}
  explicit SecretBytes(std::span<const unsigned char> bytes) : m_bytes(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return m_bytes.data(); }
  const unsigned char* data() const { return m_bytes.data(); }
  std::size_t size() const { return m_bytes.size(); }
  std::span<const unsigned char> bytes() const { return m_bytes; }
  std::span<unsigned char> bytes() { return m_bytes; }

 private:
  Storage m_bytes;
};

}  // namespace velmo
