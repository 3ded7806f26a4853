#include "core/models/model_record.hpp"

#include <array>
#include <functional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/util/json_record.hpp"

namespace tv::models {
namespace {

using json_record::Context;
using json_record::Node;
using json_record::Status;

template <class E, std::size_t N>
using Names = std::array<std::pair<std::string_view, E>, N>;

constexpr Names<ModelType, 3> kTypeNames = {{
    {"llm", ModelType::llm}, {"image_gen", ModelType::image_gen}, {"video_gen", ModelType::video_gen}}};
constexpr Names<ModelFormat, 3> kFormatNames = {{
    {"gguf", ModelFormat::gguf}, {"safetensors", ModelFormat::safetensors}, {"diffusers", ModelFormat::diffusers}}};
constexpr Names<ModelStatus, 4> kStatusNames = {{{"available", ModelStatus::available},
                                                 {"downloading", ModelStatus::downloading},
                                                 {"error", ModelStatus::error},
                                                 {"deleted", ModelStatus::deleted}}};

template <class E, std::size_t N>
std::string_view name_of(const Names<E, N>& names, E v) {
  for (const auto& [n, e] : names)
    if (e == v) return n;
  return names.front().first;
}

template <class E, std::size_t N>
std::optional<E> named(const Names<E, N>& names, std::string_view s) {
  for (const auto& [n, e] : names)
    if (n == s) return e;
  return std::nullopt;
}

// The reader's error for a value that names no variant.
template <class E, std::size_t N>
std::expected<E, std::string> read_variant(const Names<E, N>& names, const Json& v) {
  if (v.is_string())
    if (auto e = named(names, v.get_ref<const std::string&>())) return *e;
  std::string list;
  for (const auto& [n, e] : names) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", n);
  if (!v.is_string()) return std::unexpected(invalid_type(v, "one of " + list));
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", v.get_ref<const std::string&>(), list));
}

template <class E, std::size_t N>
auto variant_reader(const Names<E, N>& names) {
  return [&names](const Context& c, const Node& n) -> std::expected<E, std::string> {
    auto r = read_variant(names, n.value);
    if (!r) return std::unexpected(c.at_value(n, r.error()));
    return *r;
  };
}

template <class T, class Read>
auto optional_of(Read read) {
  return [read](const Context& c, const Node& n) -> std::expected<std::optional<T>, std::string> {
    if (n.kind == Node::Kind::scalar && n.value.is_null()) return std::optional<T>{};
    auto r = read(c, n);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  };
}

std::expected<double, std::string> read_number(const Context& c, const Node& n) {
  auto r = read_json<double>(n.value);
  if (!r) return std::unexpected(c.at_value(n, r.error()));
  return *r;
}

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// One entry per field, in field (and key) order: how it is read and written.
struct FieldEntry {
  json_record::Field<ModelRecord> field;
  std::function<Json(const ModelRecord&)> write;
};

const std::array<FieldEntry, 11> kFields = {{
    {{"id", json_record::into(&ModelRecord::id, json_record::read_string)},
     [](const ModelRecord& r) { return Json(r.id); }},
    {{"name", json_record::into(&ModelRecord::name, json_record::read_string)},
     [](const ModelRecord& r) { return Json(r.name); }},
    {{"hf_repo_id", json_record::into(&ModelRecord::hf_repo_id, json_record::read_optional_string), false},
     [](const ModelRecord& r) { return optional_json(r.hf_repo_id); }},
    {{"hf_filename", json_record::into(&ModelRecord::hf_filename, json_record::read_optional_string), false},
     [](const ModelRecord& r) { return optional_json(r.hf_filename); }},
    {{"model_type", json_record::into(&ModelRecord::model_type, variant_reader(kTypeNames))},
     [](const ModelRecord& r) { return Json(variant_name(r.model_type)); }},
    {{"format", json_record::into(&ModelRecord::format, optional_of<ModelFormat>(variant_reader(kFormatNames))), false},
     [](const ModelRecord& r) { return r.format ? Json(variant_name(*r.format)) : Json(nullptr); }},
    {{"size_bytes",
      json_record::into(&ModelRecord::size_bytes,
                        optional_of<std::uint64_t>([](const Context& c, const Node& n) {
                          return json_record::detail::read_unsigned(c, n, 64);
                        })),
      false},
     [](const ModelRecord& r) { return optional_json(r.size_bytes); }},
    {{"local_path", json_record::into(&ModelRecord::local_path, json_record::read_optional_string), false},
     [](const ModelRecord& r) { return optional_json(r.local_path); }},
    {{"status", json_record::into(&ModelRecord::status, variant_reader(kStatusNames))},
     [](const ModelRecord& r) { return Json(variant_name(r.status)); }},
    {{"download_pct", json_record::into(&ModelRecord::download_pct, read_number)},
     [](const ModelRecord& r) { return Json(r.download_pct); }},
    {{"is_baseline", json_record::into(&ModelRecord::is_baseline, json_record::read_bool)},
     [](const ModelRecord& r) { return Json(r.is_baseline); }},
}};

const std::array<json_record::Field<ModelRecord>, 11> kReadFields = [] {
  std::array<json_record::Field<ModelRecord>, 11> out;
  for (std::size_t i = 0; i < kFields.size(); ++i) out[i] = kFields[i].field;
  return out;
}();

}  // namespace

std::string_view variant_name(ModelType v) { return name_of(kTypeNames, v); }
std::string_view variant_name(ModelFormat v) { return name_of(kFormatNames, v); }
std::string_view variant_name(ModelStatus v) { return name_of(kStatusNames, v); }

std::optional<ModelType> model_type_named(std::string_view name) { return named(kTypeNames, name); }
std::optional<ModelFormat> model_format_named(std::string_view name) { return named(kFormatNames, name); }
std::optional<ModelStatus> model_status_named(std::string_view name) { return named(kStatusNames, name); }

std::expected<ModelType, std::string> model_type_from_arg(const Json& value) { return read_variant(kTypeNames, value); }

Json ModelRecord::to_json() const {
  Json out = Json::object();
  for (const auto& f : kFields) out[std::string(f.field.key)] = f.write(*this);
  return out;
}

std::expected<ModelRecord, std::string> ModelRecord::from_json(const Json& value) {
  const auto doc = json_record::from_value(value);
  ModelRecord r;
  auto ok = json_record::read_record<ModelRecord>(Context(doc), doc.root, "ModelRecord",
                                                  std::span<const json_record::Field<ModelRecord>>(kReadFields), r);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

Json to_json(const std::vector<ModelRecord>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

}  // namespace tv::models
