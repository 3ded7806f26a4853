#include "core/util/json_record.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tv::json_record {
namespace {

constexpr int kMaxDepth = 128;

Node torn_node() { return Node{}; }

// ----------------------------------------------------------------------------
// The pull reader's syntax: a recursive descent over the bytes, with terse
// texts. On a fault the node being read is left torn and parsing stops.

class PullParser {
 public:
  explicit PullParser(std::string_view text) : s_(text) {}

  Document run() {
    Document doc{.text = s_, .style = Style::pull_reader};
    if (value(doc.root, 0)) {
      skip_ws();
      if (i_ < s_.size()) {
        ++i_;
        fail("trailing characters");
      }
    }
    if (fault_) doc.syntax_error = fmt::format("{} at {}", *fault_, position_text(s_, fault_at_));
    return doc;
  }

  static std::string position_text(std::string_view s, std::size_t offset) {
    offset = std::min(offset, s.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < offset; ++k)
      if (s[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    return fmt::format("line {} column {}", line, offset - line_start);
  }

 private:
  bool fail(std::string message) {
    fault_ = std::move(message);
    fault_at_ = i_;
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // The next significant byte, or 0 at the end.
  char peek() {
    skip_ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool at_end() {
    skip_ws();
    return i_ >= s_.size();
  }

  bool expect(char c, const char* what) {
    if (at_end()) return fail(fmt::format("EOF while parsing {}", what));
    if (s_[i_++] != c) return fail(fmt::format("expected `{}`", c));
    return true;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[i_++] != c) return fail("expected ident");
    }
    return true;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  std::optional<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string"), std::nullopt;
      char c = s_[i_++];
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return fail("invalid escape"), std::nullopt;
      v = v * 16 + std::uint32_t(d);
    }
    return v;
  }

  // A string whose opening quote is the next byte.
  std::optional<std::string> string_token() {
    ++i_;  // the quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string"), std::nullopt;
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string"), std::nullopt;
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (i_ >= s_.size()) return fail("EOF while parsing a string"), std::nullopt;
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto u = hex4();
          if (!u) return std::nullopt;
          std::uint32_t cp = *u;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape"), std::nullopt;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return fail("unexpected end of hex escape"), std::nullopt;
            i_ += 2;
            auto lo = hex4();
            if (!lo) return std::nullopt;
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape"), std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape"), std::nullopt;
      }
    }
  }

  // A number token as text, checked for JSON's grammar.
  std::optional<std::string_view> number_token() {
    std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&] {
      std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - d;
    };
    if (digits() == 0) return fail("invalid number"), std::nullopt;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fail("invalid number"), std::nullopt;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("invalid number"), std::nullopt;
    }
    return s_.substr(start, i_ - start);
  }

  bool scalar(Node& n, Json v) {
    n.kind = Node::Kind::scalar;
    n.value = std::move(v);
    n.end = i_;
    return true;
  }

  // Reads one value into `n`; false on a syntax fault (n torn or incomplete).
  bool value(Node& n, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    const char c = peek();
    switch (c) {
      case '"': {
        auto s = string_token();
        return s && scalar(n, Json(std::move(*s)));
      }
      case 't': return literal("true") && scalar(n, Json(true));
      case 'f': return literal("false") && scalar(n, Json(false));
      case 'n': return literal("null") && scalar(n, Json(nullptr));
      case '[': return array(n, depth);
      case '{': return object(n, depth);
      default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto t = number_token();
      if (!t) return false;
      n.raw = *t;
      // This grammar lets leading zeros through ("-02"); the value is then
      // only needed as a number, the text is what errors quote.
      Json v = Json::parse(*t, nullptr, false);
      if (v.is_discarded()) v = Json(std::strtod(std::string(*t).c_str(), nullptr));
      return scalar(n, std::move(v));
    }
    if (at_end()) return fail("EOF while parsing a value");
    ++i_;
    return fail("expected value");
  }

  // Appends a torn child and marks `n` incomplete; always false.
  bool broken(Node& n, Node child) {
    n.children.push_back(std::move(child));
    n.complete = false;
    return false;
  }

  bool array(Node& n, int depth) {
    ++i_;
    n.kind = Node::Kind::array;
    n.value = Json::array();
    n.open_end = i_;
    if (peek() == ']') {
      ++i_;
      n.end = i_;
      return true;
    }
    while (true) {
      Node child;
      child.sep_end = i_;
      const bool ok = value(child, depth + 1);
      if (!ok) return broken(n, std::move(child));
      n.children.push_back(std::move(child));
      if (at_end()) return fail("EOF while parsing a list"), broken(n, torn_node());
      const char sep = s_[i_++];
      if (sep == ']') break;
      if (sep != ',') return fail("expected `,` or `]`"), broken(n, torn_node());
    }
    n.end = i_;
    return true;
  }

  bool object(Node& n, int depth) {
    ++i_;
    n.kind = Node::Kind::object;
    n.value = Json::object();
    n.open_end = i_;
    if (peek() == '}') {
      ++i_;
      n.end = i_;
      return true;
    }
    while (true) {
      Node child;
      child.sep_end = i_;
      const char c = peek();
      if (c == '\0') return fail("EOF while parsing an object"), broken(n, std::move(child));
      if (c != '"') {
        ++i_;
        return fail("key must be a string"), broken(n, std::move(child));
      }
      auto key = string_token();
      if (!key) return broken(n, std::move(child));
      child.key = std::move(*key);
      child.key_end = i_;
      if (!expect(':', "an object")) return broken(n, std::move(child));
      child.colon_end = i_;
      const bool ok = value(child, depth + 1);
      if (!ok) return broken(n, std::move(child));
      n.children.push_back(std::move(child));
      if (at_end()) return fail("EOF while parsing an object"), broken(n, torn_node());
      const char sep = s_[i_++];
      if (sep == '}') break;
      if (sep != ',') return fail("expected `,` or `}`"), broken(n, torn_node());
    }
    n.end = i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::optional<std::string> fault_;
  std::size_t fault_at_ = 0;
};

// ----------------------------------------------------------------------------
// The event reader's syntax: the JSON library's own parser. Its events come
// with no place in the text, so the input goes through an iterator that notes
// how far the library has read.

class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

class EventBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit EventBuilder(std::string_view text) : text_(text), furthest_(text.data()) {}

  Document run() {
    const char* begin = text_.data();
    TrackingIterator first(begin, &furthest_), last(begin + text_.size(), &furthest_);
    Json::sax_parse(first, last, this);
    Document doc{.text = text_, .style = Style::event_reader, .root = std::move(root_)};
    doc.syntax_error = std::move(error_);
    return doc;
  }

  bool null() override { return scalar(Json(nullptr), offset()); }
  bool boolean(bool v) override { return scalar(Json(v), offset()); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v), number_end()); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v), number_end()); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v), number_end()); }
  bool string(string_t& v) override { return scalar(Json(v), offset()); }
  bool binary(binary_t&) override { return scalar(Json::binary({}), offset()); }

  bool start_object(std::size_t) override { return open(Node::Kind::object, Json::object()); }
  bool start_array(std::size_t) override { return open(Node::Kind::array, Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skipped_ != 0) return true;
    pending_key_ = k;
    pending_key_end_ = offset();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: detail"
    const std::string what = ex.what();
    std::size_t line = 1, column = 0;
    const auto at = what.find("at line ");
    if (at != std::string::npos) std::sscanf(what.c_str() + at, "at line %zu, column %zu", &line, &column);
    const auto colon = what.find(": ", at == std::string::npos ? 0 : at);
    const std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
    error_ = fmt::format("{} at line {} column {}", detail, line, column);
    // Whatever is open breaks off here.
    if (!open_.empty()) place(torn_node());
    while (!open_.empty()) {
      open_.back().complete = false;
      finish();
    }
    return false;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(furthest_ - text_.data()); }

  // The library looks one byte past a number before it reports it.
  std::size_t number_end() const {
    std::size_t end = offset();
    if (end > 0) {
      const char last = text_[end - 1];
      if (!((last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-'))
        --end;
    }
    return end;
  }

  // Puts a finished (or torn) node into the open container, or at the root.
  void place(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
      return;
    }
    take_key(n);
    open_.back().children.push_back(std::move(n));
  }

  void take_key(Node& n) {
    if (!pending_key_) return;
    n.key = std::move(*pending_key_);
    n.key_end = pending_key_end_;
    pending_key_.reset();
  }

  bool scalar(Json v, std::size_t end) {
    if (skipped_ != 0) return true;
    Node n;
    n.kind = Node::Kind::scalar;
    n.value = std::move(v);
    n.end = end;
    place(std::move(n));
    return true;
  }

  bool open(Node::Kind kind, Json empty) {
    // No reader looks this deep; the tree stays shallow enough to free.
    if (skipped_ != 0 || open_.size() > static_cast<std::size_t>(kMaxDepth)) {
      ++skipped_;
      return true;
    }
    Node n;
    n.kind = kind;
    n.value = std::move(empty);
    n.open_end = offset();
    if (!open_.empty()) take_key(n);
    open_.push_back(std::move(n));
    return true;
  }

  void finish() {
    Node n = std::move(open_.back());
    open_.pop_back();
    if (open_.empty())
      root_ = std::move(n);
    else
      open_.back().children.push_back(std::move(n));
  }

  bool close() {
    if (skipped_ != 0) {
      --skipped_;
      return true;
    }
    open_.back().end = offset();
    finish();
    return true;
  }

  std::string_view text_;
  const char* furthest_;
  std::vector<Node> open_;
  std::optional<std::string> pending_key_;
  std::size_t pending_key_end_ = 0;
  std::size_t skipped_ = 0;  // containers open below the kept depth
  Node root_;
  std::string error_;
};

Node node_of(const Json& v, int depth) {
  Node n;
  const bool deep = depth > kMaxDepth;  // no reader looks this deep
  if (v.is_object()) {
    n.kind = Node::Kind::object;
    n.value = Json::object();
    for (const auto& [key, member] : v.items()) {
      if (deep) break;
      n.children.push_back(node_of(member, depth + 1));
      n.children.back().key = key;
    }
  } else if (v.is_array()) {
    n.kind = Node::Kind::array;
    n.value = Json::array();
    for (const auto& element : v) {
      if (deep) break;
      n.children.push_back(node_of(element, depth + 1));
    }
  } else {
    n.kind = Node::Kind::scalar;
    n.value = v;
  }
  return n;
}

bool is_integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

std::unexpected<std::string> syntax_fault(const Context& c) { return std::unexpected(c.syntax()); }

}  // namespace

Document parse(std::string_view text, Style style) {
  if (style == Style::event_reader) return EventBuilder(text).run();
  return PullParser(text).run();
}

Document from_value(const Json& value) { return Document{.style = Style::value, .root = node_of(value, 0)}; }

std::string Context::at(std::size_t offset, std::string_view message) const {
  if (doc_.style == Style::value) return std::string(message);
  return fmt::format("{} at {}", message, PullParser::position_text(doc_.text, offset));
}

std::string Context::at_value(const Node& n, std::string_view message) const {
  switch (doc_.style) {
    case Style::value: return std::string(message);
    case Style::event_reader:
      if (n.torn()) return syntax();
      return at(n.kind == Node::Kind::scalar ? n.end : n.open_end, message);
    case Style::pull_reader:
      // This reader reads over the whole value before it names it.
      if (!n.whole()) return syntax();
      return at(n.end, message);
  }
  return std::string(message);
}

std::string Context::invalid_type(const Node& n, std::string_view expected) const {
  return at_value(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

std::string Context::describe(const Node& n) const {
  if (doc_.style != Style::pull_reader) return describe_json(n.value);
  const Json& v = n.value;
  if (n.kind == Node::Kind::object) return "map";
  if (n.kind == Node::Kind::array) return "sequence";
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_string()) return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
  if (v.is_number()) return fmt::format("{} `{}`", is_integer_text(n.raw) ? "integer" : "floating point", n.raw);
  return "value";
}

std::expected<bool, std::string> read_bool(const Context& c, const Node& n) {
  if (n.value.is_boolean() && n.kind == Node::Kind::scalar) return n.value.get<bool>();
  return std::unexpected(c.invalid_type(n, "a boolean"));
}

std::expected<std::string, std::string> read_string(const Context& c, const Node& n) {
  if (n.value.is_string() && n.kind == Node::Kind::scalar) return n.value.get<std::string>();
  return std::unexpected(c.invalid_type(n, "a string"));
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Context& c, const Node& n) {
  if (n.kind == Node::Kind::scalar && n.value.is_null()) return std::optional<std::string>{};
  return read_string(c, n);
}

namespace detail {

std::expected<std::uint64_t, std::string> read_unsigned(const Context& c, const Node& n, int bits) {
  if (c.style() != Style::pull_reader) {
    const auto widen = [&](auto v) -> std::expected<std::uint64_t, std::string> {
      if (!v) return std::unexpected(c.at_value(n, v.error()));
      return *v;
    };
    if (bits == 16) return widen(read_json_integer<std::uint16_t>(n.value));
    if (bits == 32) return widen(read_json_integer<std::uint32_t>(n.value));
    return widen(read_json_integer<std::uint64_t>(n.value));
  }
  // This reader names the type as "u32" and quotes the number as written.
  const std::string expected = fmt::format("u{}", bits);
  if (n.kind != Node::Kind::scalar || !n.value.is_number()) return std::unexpected(c.invalid_type(n, expected));
  const std::string_view t = n.raw;
  if (!is_integer_text(t)) return std::unexpected(c.invalid_type(n, expected));
  const bool negative = t.starts_with('-');
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data() + (negative ? 1 : 0), t.data() + t.size(), v);
  (void)p;
  const std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t(1) << bits) - 1;
  if (ec != std::errc{} || v > max || (negative && v != 0))
    return std::unexpected(c.at_value(n, fmt::format("invalid value: integer `{}`, expected {}", t, expected)));
  return v;
}

}  // namespace detail

Status for_each_member(const Context& c, const Node& object,
                       const std::function<Status(const std::string&, std::size_t, const Node&)>& member) {
  for (const Node& m : object.children) {
    if (!m.key) return syntax_fault(c);
    std::size_t key_at = m.key_end;
    if (c.style() == Style::pull_reader) {
      // This reader looks at a key once it has read the colon after it.
      if (!m.colon_end) return syntax_fault(c);
      key_at = *m.colon_end;
    }
    if (auto r = member(*m.key, key_at, m); !r) return r;
    if (!m.whole()) return syntax_fault(c);
  }
  if (!object.complete) return syntax_fault(c);
  return {};
}

namespace detail {

Status read_fields(const Context& c, const Node& n, std::string_view type_name, std::size_t count,
                   const std::function<std::string_view(std::size_t)>& key, const std::function<bool(std::size_t)>& required,
                   const std::function<Status(std::size_t, const Node&)>& read) {
  const auto invalid_length = [&](std::size_t len) {
    return fmt::format("invalid length {}, expected struct {} with {} elements", len, type_name, count);
  };
  const auto read_one = [&](std::size_t k, const Node& v) -> Status {
    if (v.torn()) return syntax_fault(c);
    if (auto r = read(k, v); !r) return r;
    if (!v.complete) return syntax_fault(c);
    return {};
  };
  if (n.torn()) return syntax_fault(c);

  if (n.kind == Node::Kind::object) {
    std::vector<bool> seen(count, false);
    auto r = for_each_member(c, n, [&](const std::string& name, std::size_t key_at, const Node& v) -> Status {
      for (std::size_t k = 0; k < count; ++k) {
        if (key(k) != name) continue;
        if (seen[k]) return std::unexpected(c.at(key_at, fmt::format("duplicate field `{}`", name)));
        seen[k] = true;
        return read_one(k, v);
      }
      return {};
    });
    if (!r) return r;
    for (std::size_t k = 0; k < count; ++k)
      if (required(k) && !seen[k]) return std::unexpected(c.at(n.end, fmt::format("missing field `{}`", key(k))));
    return {};
  }

  if (n.kind == Node::Kind::array) {
    const auto& elements = n.children;
    for (std::size_t k = 0; k < elements.size(); ++k) {
      const Node& v = elements[k];
      if (k < count) {
        if (auto r = read_one(k, v); !r) return r;
        continue;
      }
      // One value more than the record has.
      switch (c.style()) {
        case Style::value: return std::unexpected(invalid_length(elements.size()));
        case Style::event_reader: return std::unexpected(c.at_value(v, invalid_length(count + 1)));
        case Style::pull_reader:
          if (!v.sep_end) return syntax_fault(c);
          return std::unexpected(c.at(*v.sep_end, "trailing characters"));
      }
    }
    if (!n.complete) return syntax_fault(c);
    if (elements.size() < count) return std::unexpected(c.at(n.end, invalid_length(elements.size())));
    return {};
  }

  return std::unexpected(c.invalid_type(n, fmt::format("struct {}", type_name)));
}

}  // namespace detail
}  // namespace tv::json_record
