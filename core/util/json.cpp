#include "core/util/json.hpp"

#include <cstdio>
#include <vector>

namespace tv {
namespace {

// Builds the document from the library's events, refusing a value nested
// deeper than the limit before it is built.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(RepeatedKeys repeated) : repeated_(repeated) {}

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t& v) override { return value(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = json_syntax_error(ex);
    return false;
  }

  Json root;
  std::string error;

 private:
  // Puts `v` where the text has it; the value's place in the document.
  Json* put(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    if (repeated_ == RepeatedKeys::last_wins) {
      Json& slot = parent[key_];
      slot = std::move(v);
      return &slot;
    }
    // Beside a member of the same name, not in its place.
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool value(Json v) {
    put(std::move(v));
    return true;
  }
  // Only the innermost open container grows, so the places of those around
  // it stay where they are.
  bool open(Json container) {
    if (open_.size() >= kMaxJsonDepth) {
      error = fmt::format("the JSON text is nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    open_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  RepeatedKeys repeated_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, RepeatedKeys repeated) {
  Builder builder(repeated);
  if (!Json::sax_parse(text, &builder) || !builder.error.empty())
    return std::unexpected(builder.error.empty() ? std::string("the JSON text is not valid")
                                                 : std::move(builder.error));
  return std::move(builder.root);
}

Json parse_json_pruned(std::string_view text, bool& pruned) {
  pruned = false;
  constexpr int kDeepest = static_cast<int>(kMaxJsonDepth);
  Json::parser_callback_t keep = [&pruned](int depth, Json::parse_event_t event, Json&) {
    if (depth > kDeepest && (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start ||
                             event == Json::parse_event_t::value)) {
      pruned = true;
      return false;
    }
    return true;
  };
  return Json::parse(text, keep, false);
}

std::string json_syntax_error(const nlohmann::detail::exception& ex) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
  // error while parsing value - invalid literal; last read: 'tru'; expected ..."
  const std::string what = ex.what();
  std::size_t line = 1, column = 0;
  const auto at = what.find("at line ");
  if (at != std::string::npos) std::sscanf(what.c_str() + at, "at line %zu, column %zu", &line, &column);
  const auto colon = what.find(": ", at == std::string::npos ? 0 : at);
  std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
  // The quote of the text read is cut: the end of what follows it is fixed
  // text, so the last "'; expected " closes the quote.
  constexpr std::string_view kRead = "; last read: '";
  if (const auto from = detail.find(kRead); from != std::string::npos) {
    constexpr std::string_view kExpected = "'; expected ";
    const auto to = detail.rfind(kExpected);
    if (to != std::string::npos && to >= from + kRead.size() - 1)
      detail.erase(from, to + 1 - from);
    else
      detail.erase(from);
  }
  return fmt::format("{} at line {} column {}", detail, line, column);
}

namespace {

// J may be const: the member has the object's constness.
template <class J>
J* member_of(J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string dump_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_json(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const Json* find_member(const Json& object, std::string_view key) { return member_of(object, key); }
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) { return member_of(object, key); }
Json* find_member(Json& object, std::string_view key) { return member_of(object, key); }

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", dump_json(v));
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace tv
