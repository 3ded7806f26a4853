#pragma once
// Two JSON kinds. A record with a fixed field order (a reply such as the
// configuration, a status, a file's object) is a tv::Json: its keys stay in
// the order they were put in. A value the system builds as a generic object
// (a workflow graph, a defaults map) is a nlohmann::json, whose keys are kept
// in ascending byte order. Either converts into the other.
// Typed values are read by core/util/json_record.
//
// Every JSON text (page messages, command arguments, an update manifest, a
// service's or the hub's reply, a stored value, our own resources) is parsed
// with parse_json: a value nested deeper than kMaxJsonDepth is refused before
// any document is built, since building and copying a document recurses once
// per level. The library's own parse is called nowhere else
// (tests/json_parse_entry.sh keeps it so).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/util/limits.hpp"

namespace tv {

using Json = nlohmann::ordered_json;

// What becomes of an object that names a key twice.
enum class RepeatedKeys {
  last_wins,  // one member, in the first one's place, with the last value
  // Every member as written, the same key twice included (lookups find the
  // first): a record reader then refuses a field given twice, as it does in
  // a file. For command arguments.
  kept,
};

// The text as one JSON value; the error is a syntax fault with " at line L
// column C", or the nesting limit. Neither quotes the text read, which may be
// a secret.
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text,
                                                          RepeatedKeys repeated = RepeatedKeys::last_wins);

// The text with every value nested deeper than kMaxJsonDepth left out, for
// what a refusal of a text parse_json refused still needs (a message's id);
// `pruned` tells whether anything was left out. A text that is not JSON gives
// a discarded value.
[[nodiscard]] Json parse_json_pruned(std::string_view text, bool& pruned);

// The JSON library's syntax error as "<what> at line L column C", without the
// library's quote of the text it read last.
[[nodiscard]] std::string json_syntax_error(const nlohmann::detail::exception& ex);

// The compact text of a value; text that is not UTF-8 is written with
// U+FFFD in its place rather than failing.
[[nodiscard]] std::string dump_json(const Json& v);
[[nodiscard]] std::string dump_json(const nlohmann::json& v);

// The member `key` of an object; nullptr when the key is missing or the value
// is not an object.
[[nodiscard]] const Json* find_member(const Json& object, std::string_view key);
[[nodiscard]] const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);
// The same, for a document whose values are taken out rather than copied.
[[nodiscard]] Json* find_member(Json& object, std::string_view key);

// A short description of a value for error texts: `string "x"`, `integer `-1``.
[[nodiscard]] std::string describe_json(const Json& v);

[[nodiscard]] inline std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

}  // namespace tv
