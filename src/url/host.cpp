/*
 * Turns the host part of a URL into its normal written form, appended to `out`, and reports its
 * kind. Text in brackets is read as IPv6; for a scheme that is not special the rest is only
 * checked and percent-encoded. Otherwise the host is percent-decoded, converted to ASCII and
 * checked, and goes on to the IPv4 parser when its last label is a number. On HostKind::None `out`
 * is as long as it was before.
 */
#include "url/host.hpp"

#include <array>
#include <optional>

#include "url/idna.hpp"
#include "url/percent_encoding.hpp"

namespace velmo::url {
namespace {

constexpr std::array<bool, 256> make_forbidden_host_table() {
  std::array<bool, 256> table{};
  // The length is given because the list starts with a NUL, at which a plain C string would end.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) table[c] = true;
  return table;
}

constexpr auto kForbiddenHost = make_forbidden_host_table();

bool is_forbidden_host_code_point(unsigned char c) {
  return kForbiddenHost[c];
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 are clamped to
// 2^32 + 1, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // "0x1f" is 31 and "017" is 15; "08" is refused, and a bare "0x" counts as 0.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : input) {
    const int digit = hex_digit(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Clamped at each digit, so a long number cannot overflow: the product stays near 2^36.
    if (value > (1ull << 32)) value = (1ull << 32) + 1;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  if (!input.empty() && input.back() == '.') {
    input.remove_suffix(1);
    if (input.empty()) return false;  // "." alone has no last label
  }
  const std::size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // Digits alone decide first: "09" is not a valid octal number, but it must still reach
  // parse_ipv4 and be refused there, not pass as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, the last of which fills the bytes left over: "1.2" is 1.0.0.2.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  while (true) {
    const std::size_t dot = input.find('.');
    const std::string_view part = input.substr(0, dot);
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    input.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With two parts the last may use 24 bits, with four only 8. This also refuses the clamped value
  // of an overlong number.
  if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift > 0) out += '.';
  }
}

// `piece` is the next slot to fill and `compress` the slot after a "::", or -1 while none was
// seen. Pieces after "::" are first stored right behind it and moved to the end once the total is
// known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one slot, left zero, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_digit(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal are the first decimal number of an IPv4 tail, so go
      // back and read them again. The tail fills two slots, hence the limit of 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) < '0' || at(p) > '9') return std::nullopt;
        while (at(p) >= '0' && at(p) <= '9') {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // For "1::2" the slots hold 1, 0, 2 with `compress` 2 and `piece` 3, so one swap moves the 2
    // from slot 2 to slot 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly longer, so the first of equal runs wins; starting at 1 leaves a lone zero written
    // out.
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out += '[';
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before has already written one colon, except at the start.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (v >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is written even when it is 0.
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
}

}  // namespace

HostKind parse_host(std::string_view input, bool special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return HostKind::None;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return HostKind::None;
    serialize_ipv6(*address, out);
    return HostKind::IPv6;
  }
  if (!special) {
    for (char c : input) {
      if (c != '%' && is_forbidden_host_code_point(static_cast<unsigned char>(c))) return HostKind::None;
    }
    percent_encode_append(out, input, EncodeSet::C0Control);
    return input.empty() ? HostKind::Empty : HostKind::Opaque;
  }
  // `out` may already hold earlier text; what follows `mark` is this host.
  const std::size_t mark = out.size();
  const bool has_percent = input.find('%') != std::string_view::npos;
  const std::string decoded = has_percent ? percent_decode(input) : std::string();
  if (!domain_to_ascii(has_percent ? std::string_view(decoded) : input, out)) {
    out.resize(mark);
    return HostKind::None;
  }
  const std::string_view ascii = std::string_view(out).substr(mark);
  if (ascii.empty()) {
    out.resize(mark);
    return HostKind::None;
  }
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      out.resize(mark);
      return HostKind::None;
    }
  }
  if (ends_in_a_number(ascii)) {
    // `ascii` points into `out`, so the address is read before the text is cut off.
    const auto address = parse_ipv4(ascii);
    out.resize(mark);
    if (!address) return HostKind::None;
    serialize_ipv4(*address, out);
    return HostKind::IPv4;
  }
  return HostKind::Domain;
}

}  // namespace velmo::url
