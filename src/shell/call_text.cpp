#include "shell/call_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>  // Boost.JSON, header-only: compiled here, once in the program

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "base/secret.hpp"

namespace velmo::shell {
namespace {

namespace bj = boost::json;

// Builds the Json from a parser's events, for both parsers. The open arrays and objects are kept
// as pointers on a stack of its own; each points at the last element of its parent, which nothing
// moves while it is open.
class JsonBuilder {
 public:
  JsonBuilder() = default;
  JsonBuilder(const JsonBuilder&) = delete;
  JsonBuilder& operator=(const JsonBuilder&) = delete;
  // Parts of a string may be secrets: what this builder held of them goes with it.
  ~JsonBuilder() {
    wipe(m_text);
    wipe(m_key);
  }

  CallText take() { return CallText{std::move(m_root), std::move(m_repeated)}; }

  std::string& text() { return m_text; }
  std::string& key() { return m_key; }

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
    auto [element, added] = parent.get_ref<Json::object_t&>().try_emplace(std::move(m_key));
    if (!added && !m_repeated) note_repeated(element->first);
    m_key.clear();
    element->second = std::move(value);  // a repeated member: the later value
    return element->second;
  }
  // The string gathered in text(), moved into place.
  void place_text() {
    place(Json(std::move(m_text)));
    m_text = std::string();
  }
  void open(Json container) {
    const std::size_t depth = m_open.size();
    if (depth >= 1 && depth <= kPathSteps) {
      m_steps.resize(depth - 1);
      if (m_open.back()->is_array())
        m_steps.emplace_back(std::nullopt);
      else
        m_steps.emplace_back(m_key);
    }
    m_open.push_back(&place(std::move(container)));
  }
  void close() { m_open.pop_back(); }

 private:
  static constexpr std::size_t kPathSteps = 2;

  void note_repeated(const std::string& name) {
    const std::size_t depth = m_open.size() - 1;
    RepeatedMember repeated{name, {}, depth};
    repeated.path.assign(m_steps.begin(), m_steps.begin() + static_cast<std::ptrdiff_t>(std::min(depth, kPathSteps)));
    m_repeated = std::move(repeated);
  }

  Json m_root;
  std::vector<Json*> m_open;
  std::vector<std::optional<std::string>> m_steps;  // the names the open levels 1 and 2 were placed under
  std::optional<RepeatedMember> m_repeated;
  std::string m_key;
  std::string m_text;
};

// Boost.JSON's events.
class BoostHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  JsonBuilder& builder() { return m_builder; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return m_builder.open(Json::array()), true; }
  bool on_array_end(std::size_t, bj::error_code&) { return m_builder.close(), true; }
  bool on_object_begin(bj::error_code&) { return m_builder.open(Json::object()), true; }
  bool on_object_end(std::size_t, bj::error_code&) { return m_builder.close(), true; }
  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
    m_builder.text().append(part.data(), part.size());
    return true;
  }
  bool on_string(bj::string_view part, std::size_t, bj::error_code&) {
    m_builder.text().append(part.data(), part.size());
    m_builder.place_text();
    return true;
  }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    m_builder.key().append(part.data(), part.size());
    return true;
  }
  bool on_key(bj::string_view part, std::size_t, bj::error_code&) {
    m_builder.key().append(part.data(), part.size());
    return true;
  }
  bool on_number_part(bj::string_view part, bj::error_code&) {
    m_number.append(part.data(), part.size());
    return true;
  }
  // As nlohmann: a non-negative integer is unsigned.
  bool on_int64(std::int64_t value, bj::string_view, bj::error_code&) {
    m_number.clear();
    m_builder.place(value >= 0 ? Json(static_cast<std::uint64_t>(value)) : Json(value));
    return true;
  }
  bool on_uint64(std::uint64_t value, bj::string_view, bj::error_code&) {
    m_number.clear();
    m_builder.place(Json(value));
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
    m_builder.place(Json(value));
    return true;
  }
  bool on_bool(bool value, bj::error_code&) {
    m_builder.place(Json(value));
    return true;
  }
  bool on_null(bj::error_code&) {
    m_builder.place(Json(nullptr));
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return false; }
  bool on_comment(bj::string_view, bj::error_code&) { return false; }

 private:
  JsonBuilder m_builder;
  std::string m_number;
};

// nlohmann's events, for the texts too deep for Boost.JSON; its parser keeps a stack of its own.
class NlohmannHandler {
 public:
  explicit NlohmannHandler(JsonBuilder& builder) : m_builder(builder) {}

  bool null() { return m_builder.place(Json(nullptr)), true; }
  bool boolean(bool value) { return m_builder.place(Json(value)), true; }
  bool number_integer(Json::number_integer_t value) { return m_builder.place(Json(value)), true; }
  bool number_unsigned(Json::number_unsigned_t value) { return m_builder.place(Json(value)), true; }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return m_builder.place(Json(value)), true; }
  bool string(Json::string_t& value) {
    m_builder.text() = std::move(value);
    m_builder.place_text();
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return m_builder.open(Json::object()), true; }
  bool key(Json::string_t& name) {
    m_builder.key() = std::move(name);
    return true;
  }
  bool end_object() { return m_builder.close(), true; }
  bool start_array(std::size_t) { return m_builder.open(Json::array()), true; }
  bool end_array() { return m_builder.close(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  JsonBuilder& m_builder;
};

std::optional<CallText> parse_deep(std::string_view text) {
  JsonBuilder builder;
  NlohmannHandler handler(builder);
  if (!Json::sax_parse(text.begin(), text.end(), &handler, Json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false))
    return std::nullopt;
  return builder.take();
}

}  // namespace

std::optional<CallText> parse_call_text(std::string_view text) {
  // Boost.JSON's parser recurses once per level: it stops at our usual bound, and the rare deeper
  // text goes to nlohmann's iterative parser.
  bj::parse_options options;
  options.max_depth = kMaxJsonDepth;
  bj::basic_parser<BoostHandler> parser(options);
  bj::error_code error;
  try {
    const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
    if (error == bj::error::too_deep) return parse_deep(text);
    if (error || used != text.size()) return std::nullopt;
  } catch (const std::exception&) {  // out of memory
    return std::nullopt;
  }
  return parser.handler().builder().take();
}

}  // namespace velmo::shell
