#include "desktop/shell/assets.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

namespace tv::shell {

EmbeddedAssets embedded_assets() { return EmbeddedAssets{EMBEDDED_ASSETS, ASSET_CSP_HASHES}; }

namespace {

const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view key) {
  // The table is sorted by path, so one binary search finds the entry.
  const auto it = std::ranges::lower_bound(assets.files, key, {}, &EmbeddedAsset::path);
  if (it == assets.files.end() || it->path != key) return nullptr;
  return &*it;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte XX; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::string> decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  unsigned char buffer[16384];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was embedded.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
      case BROTLI_DECODER_RESULT_ERROR:
      default: return std::nullopt;
    }
  }
}

}  // namespace

std::string_view asset_content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

std::optional<std::string> decompress_asset(const EmbeddedAssets& assets, std::string_view key) {
  const EmbeddedAsset* asset = find_asset(assets, key);
  if (asset == nullptr) return std::nullopt;
  return decompress(asset->data);
}

std::optional<AssetResponse> resolve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // The path itself, then as a page, then as a folder with a page; anything
  // else is a route of the interface, which the page itself shows.
  const std::string candidates[] = {
      "/" + path,
      "/" + path + ".html",
      "/" + path + "/index.html",
      "/index.html",
  };
  for (const std::string& key : candidates) {
    const EmbeddedAsset* asset = find_asset(assets, key);
    if (asset == nullptr) continue;
    std::optional<std::string> bytes = decompress(asset->data);
    if (!bytes) return std::nullopt;
    return AssetResponse{key, std::move(*bytes), std::string(asset_content_type(key))};
  }
  return std::nullopt;
}

AssetResolver embedded_resolver(const EmbeddedAssets& assets) {
  return [assets](std::string_view path) { return resolve_asset(assets, path); };
}

}  // namespace tv::shell
