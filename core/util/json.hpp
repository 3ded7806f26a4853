#pragma once
// Two JSON kinds. A record with a fixed field order (a reply such as the
// configuration, a status, a file's object) is a tv::Json: its keys stay in
// the order they were put in. A value the system builds as a generic object
// (a workflow graph, a defaults map) is a nlohmann::json, whose keys are kept
// in ascending byte order. Either converts into the other.
//
// The readers below take one typed value out of a JSON value; their error is
// the reason a caller shows ("invalid type: string \"x\", expected a boolean").
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tv {

using Json = nlohmann::ordered_json;

// A short description of a value for error texts: `string "x"`, `integer `-1``.
[[nodiscard]] std::string describe_json(const Json& v);

[[nodiscard]] inline std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

[[nodiscard]] inline std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json(v), expected);
}

template <class T>
std::expected<T, std::string> read_json(const Json& v) = delete;

template <>
inline std::expected<bool, std::string> read_json<bool>(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

template <>
inline std::expected<std::string, std::string> read_json<std::string>(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

template <>
inline std::expected<double, std::string> read_json<double>(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "a number"));
}

// Integers: a JSON integer within T's range; a fraction or a value out of
// range is refused, never rounded or wrapped.
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
std::expected<T, std::string> read_json_integer(const Json& v) {
  const std::string expected =
      fmt::format("{} {}-bit integer", std::is_signed_v<T> ? "a signed" : "an unsigned", sizeof(T) * 8);
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (i < 0 || static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return static_cast<T>(i);
  } else {
    // A fraction is another kind of number, not an integer out of range.
    return std::unexpected(invalid_type(v, expected));
  }
  return std::unexpected(invalid_value(v, expected));
}

}  // namespace tv
