#include "core/util/json.hpp"

#include <cstdio>

namespace tv {
namespace {

// Counts the nesting while the library checks the syntax; stops at the limit.
class DepthCheck final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = json_syntax_error(ex);
    return false;
  }

  std::string error;

 private:
  bool open() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error = fmt::format("the JSON text is nested deeper than {} levels", kMaxJsonDepth);
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  DepthCheck check;
  if (!Json::sax_parse(text, &check) || !check.error.empty())
    return std::unexpected(check.error.empty() ? std::string("the JSON text is not valid") : std::move(check.error));
  // Well formed and shallow: the document is built without a fault.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("the JSON text is not valid"));
  return value;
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

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace tv
