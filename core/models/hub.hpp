#pragma once
// The HuggingFace hub client: the search, a repository's details and its file
// list, and what the download shares with them (the addresses, the token's
// header, the status text and the checks on names from outside).
//
// The token goes nowhere but in the "Authorization" header of requests to the
// hub; it is never logged and never part of an error text. The hub's address
// can be replaced (tests, mirrors) only by https, or by http to this machine,
// so the token never travels in the clear.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/util/http.hpp"
#include "core/util/json.hpp"
#include "core/util/json_record.hpp"

namespace tv::models {

// The public hub's site root; the API is below it at "/api".
inline constexpr std::string_view HF_SITE_BASE = "https://huggingface.co";
inline constexpr std::string_view kHubUrlVariable = "TOLVANGER_HUB_URL";

struct HubEndpoints {
  std::string site;  // no trailing slash
  std::string api;   // site + "/api"
};

// The public hub, or the site root in TOLVANGER_HUB_URL (https, or http to a
// loopback address; a host, no trailing slash, no blanks, quotes or control
// characters). A value that fails the checks is an error naming the variable.
[[nodiscard]] Result<HubEndpoints> hub_endpoints();
// Where the hub's requests and downloads may be redirected: https, and the
// hub's own origin when it is reached over http on this machine
// (http::Request::https_or_origin).
[[nodiscard]] std::string plain_origin(const HubEndpoints& hub);
[[nodiscard]] Result<HubEndpoints> hub_endpoints_from(std::string_view site_root);

// A repository id or a file's path in a repository that is safe to put into a
// request and onto disk: relative, no drive or root prefix, no empty, "." or
// ".." segment nor one of blanks only, no back-slash or colon, and no control
// (NUL included) or bidirectional-override character.
[[nodiscard]] bool safe_hub_path(std::string_view path);

struct HfModelSummary {
  std::string id;
  std::optional<std::string> author;
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  std::vector<std::string> tags;
  std::optional<std::string> pipeline_tag;
  std::optional<std::string> library_name;

  bool operator==(const HfModelSummary&) const = default;
  static const json_record::Table<HfModelSummary>& record_table();
  [[nodiscard]] Json to_json() const;
  // One element of the hub's answer; none when it has no usable id.
  [[nodiscard]] static std::optional<HfModelSummary> from_hub(const Json& element);
  [[nodiscard]] static Json list_to_json_value(const std::vector<HfModelSummary>& list);
};

struct HfFile {
  std::string filename;
  std::optional<std::uint64_t> size;

  bool operator==(const HfFile&) const = default;
  static const json_record::Table<HfFile>& record_table();
  [[nodiscard]] Json to_json() const;
  [[nodiscard]] static std::optional<HfFile> from_sibling(const Json& element);
  [[nodiscard]] static Json list_to_json_value(const std::vector<HfFile>& list);
};

struct HfModelDetail {
  std::string id;
  std::optional<std::string> author;
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  std::vector<std::string> tags;
  std::optional<std::string> pipeline_tag;
  std::vector<HfFile> siblings;
  std::optional<std::string> description;

  bool operator==(const HfModelDetail&) const = default;
  static const json_record::Table<HfModelDetail>& record_table();
  [[nodiscard]] Json to_json() const;
  // The hub's answer; `asked_id` stands in for an id it does not give.
  [[nodiscard]] static HfModelDetail from_hub(const Json& value, std::string_view asked_id);
};

inline constexpr std::string_view kSearchFailed = "Failed to search HuggingFace";
inline constexpr std::string_view kSearchParseFailed = "Failed to parse HuggingFace response as JSON";
inline constexpr std::string_view kDetailFailed = "Failed to fetch model details";
inline constexpr std::string_view kDetailParseFailed = "Failed to parse model detail response";
inline constexpr std::string_view kInvalidModelId = "Invalid model id";

class HfClient {
 public:
  HfClient(std::optional<std::string> token, HubEndpoints endpoints)
      : token_(std::move(token)), endpoints_(std::move(endpoints)) {}

  // "Bearer TOKEN" whenever a token is set, the empty one too.
  [[nodiscard]] std::optional<std::string> auth_header() const;
  [[nodiscard]] http::Headers headers() const;

  [[nodiscard]] Result<std::vector<HfModelSummary>> search_models(std::string_view query,
                                                                  const std::optional<std::string>& model_type,
                                                                  std::uint32_t limit) const;
  [[nodiscard]] Result<HfModelDetail> get_model_detail(std::string_view model_id) const;
  [[nodiscard]] Result<std::vector<HfFile>> list_model_files(std::string_view model_id,
                                                             const std::optional<std::string>& extension) const;

  [[nodiscard]] const HubEndpoints& endpoints() const { return endpoints_; }
  // The whole exchange of a query is bounded by this (tests shorten it).
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  // GET with the token; the body of a 2xx answer, else the API-error text,
  // else `failed` (no answer) or `parse_failed` (its body broke off).
  [[nodiscard]] Result<std::string> query(const std::string& url, std::string_view failed,
                                          std::string_view parse_failed) const;

  std::optional<std::string> token_;
  HubEndpoints endpoints_;
  std::chrono::milliseconds timeout_{15'000};
};

}  // namespace tv::models
