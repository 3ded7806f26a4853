#pragma once
// The interface's files, carried in the executable brotli-compressed and
// served to the web view from memory.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tv::shell {

struct EmbeddedAsset {
  std::string_view path;                // with a leading "/"
  std::span<const unsigned char> data;  // brotli stream
};

struct EmbeddedAssets {
  std::span<const EmbeddedAsset> files;
  std::span<const std::string_view> csp_hashes;  // one "'sha256-…'" per script
};

// The table generated from the interface's build.
EmbeddedAssets embedded_assets();

struct AssetResponse {
  std::string path;  // the key that was found
  std::string bytes;
  std::string content_type;
};

// Answers a request path, falling back to "index.html" for client-side routes.
std::optional<AssetResponse> resolve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// The plain bytes of exactly `key`; nothing on a miss or a corrupt stream.
std::optional<std::string> decompress_asset(const EmbeddedAssets& assets, std::string_view key);

}  // namespace tv::shell
