#pragma once

// The web interface's files, compiled into the executable as brotli streams,
// and the lookup that the asset scheme runs for every request of the web view.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tv::shell {

// One embedded file: its request path ("/index.html", "/assets/index-k3j9x0qa.js")
// and its brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const unsigned char> data;
};

// The set the application context is built from. `files` is sorted by path
// (byte order), which the lookup relies on; `csp_hashes` holds one
// "'sha256-…'" source expression per script file.
struct EmbeddedAssets {
  std::span<const EmbeddedAsset> files;
  std::span<const std::string_view> csp_hashes;
};

// Content-security-policy hashes that apply to one page only.
struct PageCspHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// Generated at build time from the interface's build output.
extern const std::span<const EmbeddedAsset> EMBEDDED_ASSETS;
extern const std::span<const std::string_view> ASSET_CSP_HASHES;
extern const std::span<const PageCspHashes> ASSET_CSP_PAGE_HASHES;  // empty: no page has hashes of its own

// EMBEDDED_ASSETS together with ASSET_CSP_HASHES.
[[nodiscard]] EmbeddedAssets embedded_assets();

struct AssetResponse {
  std::string path;          // the key of the file served, e.g. "/index.html"
  std::string bytes;         // the file's plain bytes
  std::string content_type;  // by the kind of the file served
};

// Answers a request path of the asset scheme. Paths that name no file (client
// side routes such as "/chat") get the page, so this yields nothing only when
// the file found cannot be decompressed or the set has no "index.html".
[[nodiscard]] std::optional<AssetResponse> resolve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// Answers one request path of the page: the lookup above over one set in the
// product, a page of their own in tests.
using AssetResolver = std::function<std::optional<AssetResponse>(std::string_view path)>;
[[nodiscard]] AssetResolver embedded_resolver(const EmbeddedAssets& assets);

// The plain bytes of the file with exactly this key ("/index.html"); nothing
// when there is no such file or its stream is corrupt.
[[nodiscard]] std::optional<std::string> decompress_asset(const EmbeddedAssets& assets, std::string_view key);

// "text/html; charset=utf-8" and the like, chosen by the path's extension.
[[nodiscard]] std::string_view asset_content_type(std::string_view path);

}  // namespace tv::shell
