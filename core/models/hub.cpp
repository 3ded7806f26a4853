#include "core/models/hub.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/util/address.hpp"
#include "core/util/json_record.hpp"
#include "core/util/limits.hpp"
#include "core/util/text.hpp"

namespace tv::models {
namespace {

namespace jr = json_record;

}  // namespace

Result<HubEndpoints> hub_endpoints_from(std::string_view root) {
  if (auto ok = address::check(kHubUrlVariable, root, {.loopback_http = true, .base = true, .plain_root = true}); !ok)
    return fail(ok.error());
  std::string site(root);
  return HubEndpoints{site, site + "/api"};
}

std::string plain_origin(const HubEndpoints& hub) {
  // Only a loopback address passes hub_endpoints_from over http.
  if (!hub.site.starts_with("http://")) return {};
  return hub.site.substr(0, hub.site.find('/', 7));
}

Result<HubEndpoints> hub_endpoints() {
  const char* v = std::getenv(std::string(kHubUrlVariable).c_str());
  if (!v || !*v) return hub_endpoints_from(HF_SITE_BASE);
  return hub_endpoints_from(v);
}

namespace {

// A control character (C0, DEL, C1), a mark or control that reorders the
// text around it (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), a
// line or paragraph separator (U+2028, U+2029) or the invisible U+FEFF,
// any of which would make a name on screen differ from the name on disk.
bool hidden_character_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  if (b(i) < 0x20 || b(i) == 0x7F) return true;
  if (b(i) == 0xC2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) return true;
  if (b(i) == 0xD8 && b(i + 1) == 0x9C) return true;
  if (b(i) == 0xEF && b(i + 1) == 0xBB && b(i + 2) == 0xBF) return true;
  if (b(i) != 0xE2) return false;
  if (b(i + 1) == 0x80) return b(i + 2) == 0x8E || b(i + 2) == 0x8F || (b(i + 2) >= 0xA8 && b(i + 2) <= 0xAE);
  return b(i + 1) == 0x81 && b(i + 2) >= 0xA6 && b(i + 2) <= 0xA9;
}

}  // namespace

bool safe_hub_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (hidden_character_at(path, i)) return false;  // NUL included
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const auto seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;              // also a leading or doubled "/"
    if (seg.find_first_not_of(' ') == std::string_view::npos) return false;  // blanks only
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The hub's members are taken when they have the expected type and read as
// absent (0, empty) otherwise: a malformed member never fails a request. A
// summary or a file without a usable id or name is left out; a missing
// "id" is read from "modelId", a missing "rfilename" from "filename".
const jr::Table<HfModelSummary>& HfModelSummary::record_table() {
  using S = HfModelSummary;
  static const jr::Table<S> t("HfModelSummary",
                              {
                                  {"id", jr::member(&S::id), jr::Presence::required, {"id", "modelId"}},
                                  {"author", jr::member(&S::author)},
                                  {"downloads", jr::member(&S::downloads), jr::Presence::optional},
                                  {"likes", jr::member(&S::likes), jr::Presence::optional},
                                  {"tags", jr::member(&S::tags), jr::Presence::optional},
                                  {"pipeline_tag", jr::member(&S::pipeline_tag)},
                                  {"library_name", jr::member(&S::library_name)},
                              });
  return t;
}

Json HfModelSummary::to_json() const { return record_table().to_json(*this); }

std::optional<HfModelSummary> HfModelSummary::from_hub(const Json& element) {
  auto s = record_table().read_arg(element, {}, jr::kLenient);
  if (!s || s->id.empty()) return std::nullopt;
  return std::move(*s);
}

Json HfModelSummary::list_to_json_value(const std::vector<HfModelSummary>& list) {
  return jr::Codec<std::vector<HfModelSummary>>::write(list);
}

const jr::Table<HfFile>& HfFile::record_table() {
  static const jr::Table<HfFile> t(
      "HfFile", {
                    {"filename", jr::member(&HfFile::filename), jr::Presence::required, {"rfilename", "filename"}},
                    {"size", jr::member(&HfFile::size)},
                });
  return t;
}

Json HfFile::to_json() const { return record_table().to_json(*this); }

std::optional<HfFile> HfFile::from_sibling(const Json& element) {
  auto f = record_table().read_arg(element, {}, jr::kLenient);
  if (!f) return std::nullopt;
  return std::move(*f);
}

Json HfFile::list_to_json_value(const std::vector<HfFile>& list) { return jr::Codec<std::vector<HfFile>>::write(list); }

const jr::Table<HfModelDetail>& HfModelDetail::record_table() {
  using D = HfModelDetail;
  // The asked id is in place before the table is read; the hub's own replaces it.
  static const jr::Table<D> t("HfModelDetail",
                              {
                                  {"id", jr::member(&D::id), jr::Presence::optional, {"id", "modelId"}},
                                  {"author", jr::member(&D::author)},
                                  {"downloads", jr::member(&D::downloads), jr::Presence::optional},
                                  {"likes", jr::member(&D::likes), jr::Presence::optional},
                                  {"tags", jr::member(&D::tags), jr::Presence::optional},
                                  {"pipeline_tag", jr::member(&D::pipeline_tag)},
                                  {"siblings", jr::member(&D::siblings), jr::Presence::optional},
                                  {"description", jr::member(&D::description)},
                              });
  return t;
}

Json HfModelDetail::to_json() const { return record_table().to_json(*this); }

HfModelDetail HfModelDetail::from_hub(const Json& value, std::string_view asked_id) {
  HfModelDetail d;
  d.id = std::string(asked_id);
  // Nothing in the table is required, so the lenient read always succeeds.
  return record_table().read_arg(value, d, jr::kLenient).value_or(d);
}

std::optional<std::string> HfClient::auth_header() const {
  if (!token_) return std::nullopt;
  return "Bearer " + *token_;
}

http::Headers HfClient::headers() const {
  http::Headers h;
  if (auto auth = auth_header()) h.emplace_back("Authorization", std::move(*auth));
  return h;
}

Result<std::string> HfClient::query(const std::string& url, std::string_view failed,
                                    std::string_view parse_failed) const {
  const http::Client client;
  // Redirects stay on https or the hub's own origin; libcurl keeps a header
  // of ours from any other host, scheme or port than the one it was meant for.
  auto r = client.fetch(http::Request{.url = url,
                                      .headers = headers(),
                                      .timeout = timeout_,
                                      .max_redirects = 10,
                                      .https_or_origin = plain_origin(endpoints_),
                                      .max_bytes = limits::hub_reply});
  if (!r) {
    // A failure after the answer's head is a body that could not be read,
    // and one over the cap a body that is not read. libcurl's reason is kept
    // below the shown text, for the log.
    const auto& f = r.error();
    Error cause(f.detail);
    if (f.kind == http::Failure::Kind::too_large || (f.status && *f.status >= 200 && *f.status < 300))
      return fail(std::move(cause).context(std::string(parse_failed)));
    if (f.status)
      return fail(std::move(cause).context(fmt::format("HuggingFace API error {}: ", http::status_text(*f.status))));
    return fail(std::move(cause).context(std::string(failed)));
  }
  if (r->status < 200 || r->status >= 300)
    return fail("HuggingFace API error {}: {}", http::status_text(r->status), r->body);
  return std::move(r->body);
}

Result<std::vector<HfModelSummary>> HfClient::search_models(std::string_view query_text,
                                                            const std::optional<std::string>& model_type,
                                                            std::uint32_t limit) const {
  std::string url = fmt::format("{}/models?search={}&limit={}&sort=downloads&direction=-1", endpoints_.api,
                                text::percent_encode(query_text, text::kUnreservedKept), limit);
  // The tag is encoded too, so that it can never add a parameter of its own;
  // the hub's tags are made of characters that stay as they are.
  if (model_type) url += "&pipeline_tag=" + text::percent_encode(*model_type, text::kUnreservedKept);
  auto body = query(url, kSearchFailed, kSearchParseFailed);
  if (!body) return fail(body.error());
  const auto parsed = parse_json(*body);
  if (!parsed) return fail(Error(parsed.error()).context(std::string(kSearchParseFailed)));
  if (!parsed->is_array()) return fail(std::string(kSearchParseFailed));
  std::vector<HfModelSummary> out;
  for (const auto& e : *parsed)
    if (auto s = HfModelSummary::from_hub(e)) out.push_back(std::move(*s));
  return out;
}

Result<HfModelDetail> HfClient::get_model_detail(std::string_view model_id) const {
  if (!safe_hub_path(model_id)) return fail(std::string(kInvalidModelId));
  auto body = query(fmt::format("{}/models/{}", endpoints_.api, text::percent_encode(model_id, text::kPathKept)),
                    kDetailFailed, kDetailParseFailed);
  if (!body) return fail(body.error());
  const auto parsed = parse_json(*body);
  if (!parsed) return fail(Error(parsed.error()).context(std::string(kDetailParseFailed)));
  return HfModelDetail::from_hub(*parsed, model_id);
}

Result<std::vector<HfFile>> HfClient::list_model_files(std::string_view model_id,
                                                       const std::optional<std::string>& extension) const {
  auto detail = get_model_detail(model_id);
  if (!detail) return fail(detail.error());
  auto files = std::move(detail->siblings);
  if (extension) std::erase_if(files, [&](const HfFile& f) { return !f.filename.ends_with(*extension); });
  return files;
}

}  // namespace tv::models
