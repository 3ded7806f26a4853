#pragma once
// Field readers shared by the records of the local services' replies and of
// the chat command's argument, on top of json_record's leaf readers.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/util/json_record.hpp"

namespace tv::inference::records {

using json_record::Context;
using json_record::Node;

template <class Read>
using value_of = typename std::invoke_result_t<const Read&, const Context&, const Node&>::value_type;

// `read` for a value that may be null (null reads as absent).
template <class Read>
auto nullable(Read read) {
  return [read](const Context& c, const Node& n) {
    using V = value_of<Read>;
    using R = std::expected<std::optional<V>, std::string>;
    if (n.kind == Node::Kind::scalar && n.value.is_null()) return R(std::optional<V>{});
    auto v = read(c, n);
    if (!v) return R(std::unexpected(std::move(v.error())));
    return R(std::optional<V>(std::move(*v)));
  };
}

// A record of type T read by its field table (object or array form).
template <class T>
auto record(std::string_view type_name, std::span<const json_record::Field<T>> fields) {
  return [type_name, fields](const Context& c, const Node& n) -> std::expected<T, std::string> {
    T out{};
    if (auto r = json_record::read_record<T>(c, n, type_name, fields, out); !r) return std::unexpected(r.error());
    return out;
  };
}

// A list whose elements `read` takes in turn.
template <class Read>
auto list(Read read) {
  return [read](const Context& c, const Node& n) {
    using R = std::expected<std::vector<value_of<Read>>, std::string>;
    if (n.kind != Node::Kind::array) return R(std::unexpected(c.invalid_type(n, "a sequence")));
    std::vector<value_of<Read>> out;
    out.reserve(n.children.size());
    for (const Node& e : n.children) {
      if (e.torn()) return R(std::unexpected(c.syntax()));
      auto v = read(c, e);
      if (!v) return R(std::unexpected(std::move(v.error())));
      if (!e.complete) return R(std::unexpected(c.syntax()));
      out.push_back(std::move(*v));
    }
    if (!n.complete) return R(std::unexpected(c.syntax()));
    return R(std::move(out));
  };
}

}  // namespace tv::inference::records
