#pragma once
// Reading a JSON text into a record (a struct with named fields) with the
// error texts of a typed reader: "duplicate field `x`", "missing field `x`",
// "invalid type: ..., expected ...", "invalid length N, expected struct X with
// N elements", each followed by " at line L column C".
//
// The text is parsed once into a tree of nodes that remember where they stand;
// a record is then read from a node by a short table of its fields, in field
// order, each with its reader. A record may be written as an object (members
// in any order, unknown keys read over) or as an array of its values in field
// order. Reading walks the tree in text order, so the first fault in the text,
// be it a wrong value or broken syntax further on, is the one reported.
//
// Two files of ours were written by two readers that name positions and
// syntax faults differently; a Style keeps each file's texts as they were:
// - Style::event_reader: the JSON library's own syntax texts; a wrong value is
//   placed at the end of its first token (a container: just inside its opening
//   bracket), a duplicate key at the end of the key.
// - Style::pull_reader: terse syntax texts ("EOF while parsing a string"); a
//   wrong value is placed after the whole value, a duplicate key after its
//   colon, and an array with too many values fails with "trailing characters".
// - Style::value: a value already parsed (a command argument): no positions.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"
#include "base/result.hpp"

namespace tv::json_record {

enum class Style : std::uint8_t { event_reader, pull_reader, value };

// One value of the text. A text that breaks off (or breaks its syntax) ends in
// a torn node, and every container around it is incomplete.
struct Node {
  enum class Kind : std::uint8_t { scalar, object, array, torn };
  Kind kind = Kind::torn;
  Json value;            // a scalar's value; an empty object or array for a container
  std::string_view raw;  // a number's token as written
  std::size_t open_end = 0;  // after a container's opening bracket
  std::size_t end = 0;       // after the value's last byte
  bool complete = true;
  std::vector<Node> children;  // members or elements, in text order

  // As a member of an object or an element of an array:
  std::optional<std::string> key;
  std::size_t key_end = 0;               // after the key's closing quote
  std::optional<std::size_t> colon_end;  // after the colon, once read
  std::optional<std::size_t> sep_end;    // after the `[`, `{` or `,` before it, once read

  [[nodiscard]] bool torn() const { return kind == Kind::torn; }
  [[nodiscard]] bool whole() const { return kind != Kind::torn && complete; }
};

struct Document {
  std::string_view text;
  Style style = Style::value;
  Node root;
  std::string syntax_error;  // the syntax fault with its position; empty when well formed
};

// Parses `text` in the style's syntax (event_reader: the JSON library's).
[[nodiscard]] Document parse(std::string_view text, Style style);
// A tree for a value already parsed (Style::value).
[[nodiscard]] Document from_value(const Json& value);

// A reader's result: the error text, position included.
using Status = std::expected<void, std::string>;

class Context {
 public:
  explicit Context(const Document& doc) : doc_(doc) {}

  [[nodiscard]] Style style() const { return doc_.style; }
  // `message` followed by " at line L column C" for the byte offset `at`.
  [[nodiscard]] std::string at(std::size_t offset, std::string_view message) const;
  [[nodiscard]] std::string syntax() const { return doc_.syntax_error; }
  // `message` placed where the style places a fault in the value `n`.
  [[nodiscard]] std::string at_value(const Node& n, std::string_view message) const;
  // "invalid type: <n described>, expected <expected>" at the value.
  [[nodiscard]] std::string invalid_type(const Node& n, std::string_view expected) const;
  // `string "x"`, `integer `5``, a map, as the style's reader names them.
  [[nodiscard]] std::string describe(const Node& n) const;

 private:
  const Document& doc_;
};

// Readers of leaf values, in the style's texts.
[[nodiscard]] std::expected<bool, std::string> read_bool(const Context& c, const Node& n);
[[nodiscard]] std::expected<std::string, std::string> read_string(const Context& c, const Node& n);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_string(const Context& c,
                                                                                         const Node& n);
namespace detail {
[[nodiscard]] std::expected<std::uint64_t, std::string> read_unsigned(const Context& c, const Node& n, int bits);
}  // namespace detail
// An unsigned integer that fits T (16 or 32 bits); never rounded or wrapped.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_unsigned(const Context& c, const Node& n) {
  auto v = detail::read_unsigned(c, n, static_cast<int>(sizeof(T) * 8));
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<T>(*v);
}

// Calls `member(key, key_offset, value)` for each member of an object node in
// text order; a syntax fault inside or after a member ends the walk with it.
// `key_offset` is where the style places a fault in the key.
Status for_each_member(const Context& c, const Node& object,
                       const std::function<Status(const std::string&, std::size_t, const Node&)>& member);

template <class T>
struct Field {
  std::string_view key;
  std::function<Status(const Context&, const Node&, T&)> read;
  bool required = true;
};

namespace detail {
Status read_fields(const Context& c, const Node& n, std::string_view type_name, std::size_t count,
                   const std::function<std::string_view(std::size_t)>& key, const std::function<bool(std::size_t)>& required,
                   const std::function<Status(std::size_t, const Node&)>& read);
}  // namespace detail

// Reads the record described by `fields` from `n` into `out` (object or array form).
template <class T>
Status read_record(const Context& c, const Node& n, std::string_view type_name, std::span<const Field<T>> fields,
                   T& out) {
  return detail::read_fields(
      c, n, type_name, fields.size(), [&](std::size_t k) { return fields[k].key; },
      [&](std::size_t k) { return fields[k].required; },
      [&](std::size_t k, const Node& v) { return fields[k].read(c, v, out); });
}

// The whole text as one record: its first fault, else the syntax fault after it.
template <class T>
Result<T> read_document(const Document& doc, std::string_view type_name, std::span<const Field<T>> fields,
                        T out = T{}) {
  const Context c(doc);
  if (auto r = read_record(c, doc.root, type_name, fields, out); !r) return fail(r.error());
  if (!doc.syntax_error.empty()) return fail(doc.syntax_error);
  return out;
}

// A field's reader that stores what `read(context, node)` gives into `member`.
template <class T, class M, class Read>
std::function<Status(const Context&, const Node&, T&)> into(M T::*member, Read read) {
  return [member, read](const Context& c, const Node& n, T& out) -> Status {
    auto v = read(c, n);
    if (!v) return std::unexpected(std::move(v.error()));
    out.*member = std::move(*v);
    return {};
  };
}

}  // namespace tv::json_record
