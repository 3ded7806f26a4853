#include "core/setup/state_reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace tv::setup::detail {
namespace {

// A failure inside the reader: the text without the position.
struct Fault {
  std::string message;
};

template <class T>
using R = std::expected<T, Fault>;

std::unexpected<Fault> fault(std::string m) { return std::unexpected(Fault{std::move(m)}); }

std::string variant_list(bool steps) {
  std::string out;
  if (steps) {
    for (auto id : kAllSteps) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", step_name(id));
  } else {
    for (auto s : {StepStatus::pending, StepStatus::running, StepStatus::completed, StepStatus::failed,
                   StepStatus::skipped})
      out += fmt::format("{}`{}`", out.empty() ? "" : ", ", status_name(s));
  }
  return "one of " + out;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Line and column of the last byte read, as the error suffix gives them.
  [[nodiscard]] std::string position() const {
    std::size_t line = 1, col = 0;
    for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return fmt::format(" at line {} column {}", line, col);
  }

  R<SetupState> document() {
    auto st = state();
    if (!st) return st;
    skip_ws();
    if (i_ < s_.size()) {
      ++i_;
      return fault("trailing characters");
    }
    return st;
  }

 private:
  // ---- lexical level ----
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

  R<void> expect(char c, const char* what) {
    if (at_end()) return fault(fmt::format("EOF while parsing {}", what));
    if (s_[i_] != c) {
      ++i_;
      return fault(fmt::format("expected `{}`", c));
    }
    ++i_;
    return {};
  }

  R<void> literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) return fault("EOF while parsing a value");
      if (s_[i_++] != c) return fault("expected ident");
    }
    return {};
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

  R<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fault("EOF while parsing a string");
      char c = s_[i_++];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return fault("invalid escape");
      v = v * 16 + std::uint32_t(d);
    }
    return v;
  }

  // A string whose opening quote is the next byte.
  R<std::string> string_token() {
    ++i_;  // the quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return fault("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (i_ >= s_.size()) return fault("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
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
          if (!u) return std::unexpected(u.error());
          std::uint32_t cp = *u;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return fault("unexpected end of hex escape");
            i_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fault("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fault("invalid escape");
      }
    }
  }

  // A number token as text, checked for JSON's grammar.
  R<std::string_view> number_token() {
    std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&] {
      std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - d;
    };
    if (digits() == 0) return fault("invalid number");
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fault("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fault("invalid number");
    }
    return s_.substr(start, i_ - start);
  }

  static bool is_integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

  // What a value found where another was expected is called in the errors.
  // Consumes that value.
  R<std::string> unexpected_here() {
    char c = peek();
    switch (c) {
      case '"': {
        auto s = string_token();
        if (!s) return std::unexpected(s.error());
        return fmt::format("string \"{}\"", *s);
      }
      case '{': {
        auto r = skip_value();
        if (!r) return std::unexpected(r.error());
        return std::string("map");
      }
      case '[': {
        auto r = skip_value();
        if (!r) return std::unexpected(r.error());
        return std::string("sequence");
      }
      case 't':
      case 'f': {
        auto r = skip_value();
        if (!r) return std::unexpected(r.error());
        return fmt::format("boolean `{}`", c == 't' ? "true" : "false");
      }
      case 'n': {
        auto r = literal("null");
        if (!r) return std::unexpected(r.error());
        return std::string("null");
      }
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = number_token();
          if (!n) return std::unexpected(n.error());
          return fmt::format("{} `{}`", is_integer_text(*n) ? "integer" : "floating point", *n);
        }
        return value_error();
      }
    }
  }

  std::unexpected<Fault> value_error() {
    if (at_end()) return fault("EOF while parsing a value");
    ++i_;
    return fault("expected value");
  }

  R<void> mismatch(std::string_view expected) {
    auto what = unexpected_here();
    if (!what) return std::unexpected(what.error());
    return fault(fmt::format("invalid type: {}, expected {}", *what, expected));
  }

  R<void> skip_value(int depth = 0) {
    if (depth > 128) return fault("recursion limit exceeded");
    char c = peek();
    if (c == '"') {
      auto s = string_token();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number_token();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    if (c == '[') {
      ++i_;
      if (peek() == ']') {
        ++i_;
        return {};
      }
      while (true) {
        if (auto r = skip_value(depth + 1); !r) return r;
        if (auto r = list_separator(); !r) return std::unexpected(r.error());
        else if (!*r) return {};
      }
    }
    if (c == '{') {
      return object_members([&](const std::string&) { return skip_value(depth + 1); });
    }
    return value_error();
  }

  // After an element: true when another follows, false at the closing bracket.
  R<bool> list_separator() {
    if (at_end()) return fault("EOF while parsing a list");
    char c = s_[i_++];
    if (c == ',') return true;
    if (c == ']') return false;
    return fault("expected `,` or `]`");
  }

  // Walks an object whose opening brace is the next byte, handing each key to
  // `member`, which must read the value.
  template <class F>
  R<void> object_members(F&& member) {
    ++i_;  // the brace
    if (peek() == '}') {
      ++i_;
      return {};
    }
    while (true) {
      char c = peek();
      if (c == '\0') return fault("EOF while parsing an object");
      if (c != '"') {
        ++i_;
        return fault("key must be a string");
      }
      auto key = string_token();
      if (!key) return std::unexpected(key.error());
      if (auto r = expect(':', "an object"); !r) return r;
      if (auto r = member(*key); !r) return r;
      if (at_end()) return fault("EOF while parsing an object");
      char sep = s_[i_++];
      if (sep == '}') return {};
      if (sep != ',') return fault("expected `,` or `}`");
    }
  }

  // ---- values of the fields ----
  R<std::optional<std::string>> opt_string() {
    char c = peek();
    if (c == 'n') {
      if (auto r = literal("null"); !r) return std::unexpected(r.error());
      return std::optional<std::string>{};
    }
    if (c == '"') {
      auto s = string_token();
      if (!s) return std::unexpected(s.error());
      return std::optional<std::string>{std::move(*s)};
    }
    auto m = mismatch("a string");
    return std::unexpected(m.error());
  }

  R<std::uint32_t> u32() {
    char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i_;
      auto n = number_token();
      if (!n) return std::unexpected(n.error());
      if (!is_integer_text(*n)) return fault(fmt::format("invalid type: floating point `{}`, expected u32", *n));
      std::uint64_t v = 0;
      bool negative = (*n)[0] == '-';
      auto [p, ec] = std::from_chars(n->data() + (negative ? 1 : 0), n->data() + n->size(), v);
      (void)p;
      if (negative && !(ec == std::errc{} && v == 0))
        return fault(fmt::format("invalid value: integer `{}`, expected u32", *n));
      if (ec != std::errc{} || v > std::numeric_limits<std::uint32_t>::max())
        return fault(fmt::format("invalid value: integer `{}`, expected u32", s_.substr(start, i_ - start)));
      return static_cast<std::uint32_t>(v);
    }
    auto m = mismatch("u32");
    return std::unexpected(m.error());
  }

  R<bool> boolean() {
    char c = peek();
    if (c == 't') {
      if (auto r = literal("true"); !r) return std::unexpected(r.error());
      return true;
    }
    if (c == 'f') {
      if (auto r = literal("false"); !r) return std::unexpected(r.error());
      return false;
    }
    auto m = mismatch("a boolean");
    return std::unexpected(m.error());
  }

  R<StepStatus> status() {
    char c = peek();
    if (c == '"') {
      auto s = string_token();
      if (!s) return std::unexpected(s.error());
      auto st = status_from_name(*s);
      if (!st) return fault(fmt::format("unknown variant `{}`, expected {}", *s, variant_list(false)));
      return *st;
    }
    if (c == '{') {
      // {"completed": null} names the variant too.
      ++i_;
      if (peek() != '"') {
        if (at_end()) return fault("EOF while parsing an object");
        ++i_;
        return fault("key must be a string");
      }
      auto s = string_token();
      if (!s) return std::unexpected(s.error());
      auto st = status_from_name(*s);
      if (!st) return fault(fmt::format("unknown variant `{}`, expected {}", *s, variant_list(false)));
      if (auto r = expect(':', "an object"); !r) return std::unexpected(r.error());
      if (peek() != 'n') {
        auto m = mismatch("unit variant");
        return std::unexpected(m.error());
      }
      if (auto r = literal("null"); !r) return std::unexpected(r.error());
      if (auto r = expect('}', "an object"); !r) return std::unexpected(r.error());
      return *st;
    }
    auto m = mismatch("enum StepStatus");
    return std::unexpected(m.error());
  }

  // A record's fields, read in object or array form. `fields` lists the keys
  // in field order; `read(k)` reads field k; `required[k]` marks the fields
  // an object must hold.
  template <std::size_t N, class Read>
  R<void> record(const char* type_name, const std::array<std::string_view, N>& fields,
                 const std::array<bool, N>& required, Read&& read) {
    char c = peek();
    if (c == '{') {
      std::array<bool, N> seen{};
      auto r = object_members([&](const std::string& key) -> R<void> {
        for (std::size_t k = 0; k < N; ++k) {
          if (key != fields[k]) continue;
          if (seen[k]) return fault(fmt::format("duplicate field `{}`", key));
          seen[k] = true;
          return read(k);
        }
        return skip_value();
      });
      if (!r) return r;
      for (std::size_t k = 0; k < N; ++k)
        if (required[k] && !seen[k]) return fault(fmt::format("missing field `{}`", fields[k]));
      return {};
    }
    if (c == '[') {
      ++i_;
      std::size_t count = 0;
      if (peek() == ']') {
        ++i_;
      } else {
        while (true) {
          if (count == N) return fault("trailing characters");
          if (auto r = read(count); !r) return r;
          ++count;
          auto more = list_separator();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
        }
      }
      if (count < N)
        return fault(fmt::format("invalid length {}, expected struct {} with {} elements", count, type_name, N));
      return {};
    }
    return mismatch(fmt::format("struct {}", type_name));
  }

  R<StepState> step_state() {
    StepState st;
    static constexpr std::array<std::string_view, 5> kFields = {"status", "error", "started_at", "completed_at",
                                                                "attempts"};
    auto r = record("StepState", kFields, {true, false, false, false, true}, [&](std::size_t k) -> R<void> {
      switch (k) {
        case 0: {
          auto v = status();
          if (!v) return std::unexpected(v.error());
          st.status = *v;
          return {};
        }
        case 4: {
          auto v = u32();
          if (!v) return std::unexpected(v.error());
          st.attempts = *v;
          return {};
        }
        default: {
          auto v = opt_string();
          if (!v) return std::unexpected(v.error());
          (k == 1 ? st.error : k == 2 ? st.started_at : st.completed_at) = std::move(*v);
          return {};
        }
      }
    });
    if (!r) return std::unexpected(r.error());
    return st;
  }

  R<SetupUserConfig> user_config() {
    SetupUserConfig uc;
    static constexpr std::array<std::string_view, 2> kFields = {"models_dir", "wsl_distro"};
    auto r = record("SetupUserConfig", kFields, {false, false}, [&](std::size_t k) -> R<void> {
      auto v = opt_string();
      if (!v) return std::unexpected(v.error());
      (k == 0 ? uc.models_dir : uc.wsl_distro) = std::move(*v);
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return uc;
  }

  R<std::vector<std::pair<SetupStepId, StepState>>> steps_map() {
    std::vector<std::pair<SetupStepId, StepState>> steps;
    if (peek() != '{') {
      auto m = mismatch("a map");
      return std::unexpected(m.error());
    }
    auto r = object_members([&](const std::string& key) -> R<void> {
      auto id = step_from_name(key);
      if (!id) return fault(fmt::format("unknown variant `{}`, expected {}", key, variant_list(true)));
      auto st = step_state();
      if (!st) return std::unexpected(st.error());
      // A key given twice keeps its first place and its last value.
      for (auto& [have, value] : steps) {
        if (have == *id) {
          value = std::move(*st);
          return {};
        }
      }
      steps.emplace_back(*id, std::move(*st));
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return steps;
  }

  R<SetupState> state() {
    SetupState st;
    st.steps.clear();
    static constexpr std::array<std::string_view, 6> kFields = {"version", "started_at", "completed_at",
                                                                "steps",   "pending_reboot", "user_config"};
    auto r = record("SetupState", kFields, {true, false, false, true, true, true}, [&](std::size_t k) -> R<void> {
      switch (k) {
        case 0: {
          auto v = u32();
          if (!v) return std::unexpected(v.error());
          st.version = *v;
          return {};
        }
        case 1:
        case 2: {
          auto v = opt_string();
          if (!v) return std::unexpected(v.error());
          (k == 1 ? st.started_at : st.completed_at) = std::move(*v);
          return {};
        }
        case 3: {
          auto v = steps_map();
          if (!v) return std::unexpected(v.error());
          st.steps = std::move(*v);
          return {};
        }
        case 4: {
          auto v = boolean();
          if (!v) return std::unexpected(v.error());
          st.pending_reboot = *v;
          return {};
        }
        default: {
          auto v = user_config();
          if (!v) return std::unexpected(v.error());
          st.user_config = std::move(*v);
          return {};
        }
      }
    });
    if (!r) return std::unexpected(r.error());
    return st;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<SetupState> read_state_text(std::string_view text) {
  Reader reader(text);
  auto st = reader.document();
  if (!st) return fail(st.error().message + reader.position());
  return std::move(*st);
}

}  // namespace tv::setup::detail
