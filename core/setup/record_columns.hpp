#pragma once
// A record's fields listed once: each column names its JSON key, reads the
// field (through the record layer) and writes it, so the reader and the JSON
// form of a record can never disagree on keys or order.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/util/json.hpp"
#include "core/util/json_record.hpp"

namespace tv::setup::columns {

template <class T>
struct Column {
  json_record::Field<T> field;
  std::function<tv::Json(const T&)> write;
};

// A column for `member`, read by `read(context, node)` and written as its
// JSON value (an absent optional as null).
template <class T, class M, class Read>
Column<T> member(std::string_view key, M T::*m, Read read, bool required = true) {
  return Column<T>{{key, json_record::into(m, read), required}, [m](const T& v) -> tv::Json {
                     if constexpr (requires { (v.*m).has_value(); }) {
                       if (!(v.*m)) return tv::Json(nullptr);
                       return tv::Json(*(v.*m));
                     } else {
                       return tv::Json(v.*m);
                     }
                   }};
}

template <class T, std::size_t N>
std::array<json_record::Field<T>, N> fields(const std::array<Column<T>, N>& cols) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<json_record::Field<T>, N>{cols[I].field...};
  }(std::make_index_sequence<N>{});
}

// The record as a JSON object, keys in column order.
template <class T, std::size_t N>
tv::Json write(const std::array<Column<T>, N>& cols, const T& v) {
  tv::Json out = tv::Json::object();
  for (const auto& c : cols) out[std::string(c.field.key)] = c.write(v);
  return out;
}

// Reads a record of an already parsed value (a command argument). An array
// with more values than the record has fields is refused with the typed
// reader's "fewer elements" text.
template <class T, std::size_t N>
json_record::Status read_value(const json_record::Context& c, const json_record::Node& n, std::string_view type_name,
                               const std::array<json_record::Field<T>, N>& flds, T& out) {
  auto r = json_record::read_record<T>(c, n, type_name, std::span<const json_record::Field<T>>(flds), out);
  if (!r && n.kind == json_record::Node::Kind::array && n.children.size() > N &&
      c.style() == json_record::Style::value &&
      r.error() == fmt::format("invalid length {}, expected struct {} with {} elements", n.children.size(), type_name, N))
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", n.children.size()));
  return r;
}

}  // namespace tv::setup::columns
