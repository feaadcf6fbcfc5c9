#include "shell/call_text.hpp"

#include <sodium.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>  // Boost.JSON, header-only: compiled here, once in the program

#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace velmo::shell {
namespace {

namespace bj = boost::json;

// Builds the Json from the parser's events. The open arrays and objects are kept as pointers on
// a stack of its own; each points at the last element of its parent, which nothing moves while it
// is open.
class JsonBuilder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  JsonBuilder() = default;
  JsonBuilder(const JsonBuilder&) = delete;
  JsonBuilder& operator=(const JsonBuilder&) = delete;
  // Parts of a string may be secrets: what this builder held of them goes with it.
  ~JsonBuilder() {
    sodium_memzero(m_text.data(), m_text.capacity());
    sodium_memzero(m_key.data(), m_key.capacity());
  }

  Json take() { return std::move(m_root); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return open(Json::array()); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) { return open(Json::object()); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
    m_text.append(part.data(), part.size());
    return true;
  }
  bool on_string(bj::string_view part, std::size_t, bj::error_code&) {
    m_text.append(part.data(), part.size());
    place(Json(std::move(m_text)));
    m_text = std::string();
    return true;
  }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    m_key.append(part.data(), part.size());
    return true;
  }
  bool on_key(bj::string_view part, std::size_t, bj::error_code&) {
    m_key.append(part.data(), part.size());
    return true;
  }
  bool on_number_part(bj::string_view part, bj::error_code&) {
    m_number.append(part.data(), part.size());
    return true;
  }
  // As nlohmann: a non-negative integer is unsigned.
  bool on_int64(std::int64_t value, bj::string_view, bj::error_code&) {
    m_number.clear();
    place(value >= 0 ? Json(static_cast<std::uint64_t>(value)) : Json(value));
    return true;
  }
  bool on_uint64(std::uint64_t value, bj::string_view, bj::error_code&) {
    m_number.clear();
    place(Json(value));
    return true;
  }
  // Boost.JSON 1.81 parses fractions fast but not always to the nearest double: read the text
  // again, exactly.
  bool on_double(double, bj::string_view part, bj::error_code& error) {
    m_number.append(part.data(), part.size());
    double value = 0;
    const auto [end, failed] = std::from_chars(m_number.data(), m_number.data() + m_number.size(), value);
    m_number.clear();
    if (failed != std::errc() || end == nullptr) {
      error = bj::error::exponent_overflow;
      return false;
    }
    place(Json(value));
    return true;
  }
  bool on_bool(bool value, bj::error_code&) {
    place(Json(value));
    return true;
  }
  bool on_null(bj::error_code&) {
    place(Json(nullptr));
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return false; }
  bool on_comment(bj::string_view, bj::error_code&) { return false; }

 private:
  // Puts `value` where the next value goes; the element it became.
  Json& place(Json value) {
    if (m_open.empty()) {
      m_root = std::move(value);
      return m_root;
    }
    Json& parent = *m_open.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
      return parent.get_ref<Json::array_t&>().back();
    }
    Json& element = parent.get_ref<Json::object_t&>()[m_key];  // a repeated key: the later value
    m_key.clear();
    element = std::move(value);
    return element;
  }
  bool open(Json container) {
    m_open.push_back(&place(std::move(container)));
    return true;
  }
  bool close() {
    m_open.pop_back();
    return true;
  }

  Json m_root;
  std::vector<Json*> m_open;
  std::string m_key;
  std::string m_text;
  std::string m_number;
};

}  // namespace

std::optional<Json> parse_call_text(std::string_view text) {
  // Boost.JSON's parser recurses once per level: it stops at our usual bound, and the rare deeper
  // text goes to nlohmann's iterative parser.
  bj::parse_options options;
  options.max_depth = kMaxJsonDepth;
  bj::basic_parser<JsonBuilder> parser(options);
  bj::error_code error;
  try {
    const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
    if (error == bj::error::too_deep) {
      Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) return std::nullopt;
      return parsed;
    }
    if (error || used != text.size()) return std::nullopt;
  } catch (const std::exception&) {  // out of memory
    return std::nullopt;
  }
  return parser.handler().take();
}

}  // namespace velmo::shell
