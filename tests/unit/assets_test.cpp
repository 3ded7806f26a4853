#include "desktop/shell/assets.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/files.hpp"

namespace fs = std::filesystem;
using tv::shell::AssetResponse;
using tv::shell::EmbeddedAsset;
using tv::shell::EmbeddedAssets;
using tv::testing::read_text;

namespace {

const fs::path kDist = TV_UI_DIST_DIR;

// The built files' request paths ("/index.html", "/assets/index-….js", …),
// taken from the build output rather than written down here.
std::vector<std::string> built_keys() {
  std::vector<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (e.is_regular_file()) keys.push_back("/" + fs::relative(e.path(), kDist).generic_string());
  }
  std::ranges::sort(keys);
  return keys;
}

std::string built_key_with_suffix(std::string_view suffix) {
  for (const std::string& k : built_keys()) {
    if (k.ends_with(suffix)) return k;
  }
  ADD_FAILURE() << "the interface build in " << kDist << " has no " << suffix << " file";
  return {};
}

std::string script_key() { return built_key_with_suffix(".js"); }
std::string style_key() { return built_key_with_suffix(".css"); }

std::string plain_of(const std::string& key) { return read_text(kDist / key.substr(1)); }

// A real embedded stream, to build small hand-made tables from.
std::string embedded_stream(std::string_view key) {
  for (const EmbeddedAsset& a : tv::shell::embedded_assets().files) {
    if (a.path == key) return {reinterpret_cast<const char*>(a.data.data()), a.data.size()};
  }
  ADD_FAILURE() << "no embedded " << key;
  return {};
}

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

TEST(EmbeddedAssetTable, HoldsExactlyTheBuiltFiles) {
  const EmbeddedAssets assets = tv::shell::embedded_assets();
  std::vector<std::string> keys;
  for (const EmbeddedAsset& a : assets.files) keys.emplace_back(a.path);
  EXPECT_EQ(keys, built_keys());
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
}

TEST(EmbeddedAssetTable, EveryFileDecompressesToTheBuiltBytes) {
  const EmbeddedAssets assets = tv::shell::embedded_assets();
  for (const std::string& key : built_keys()) {
    const auto plain = tv::shell::decompress_asset(assets, key);
    ASSERT_TRUE(plain.has_value()) << key;
    const std::string expected = plain_of(key);
    EXPECT_EQ(plain->size(), expected.size()) << key;
    EXPECT_TRUE(*plain == expected) << key << " differs from the built file";
  }
}

TEST(EmbeddedAssetTable, CspHashIsThatOfTheBuiltScript) {
  ASSERT_GE(sodium_init(), 0);
  const std::string script = plain_of(script_key());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);

  const EmbeddedAssets assets = tv::shell::embedded_assets();
  ASSERT_EQ(assets.csp_hashes.size(), 1u);
  EXPECT_EQ(assets.csp_hashes[0], "'sha256-" + std::string(b64) + "'");
  EXPECT_EQ(assets.csp_hashes[0].size(), 53u);
  EXPECT_TRUE(tv::shell::ASSET_CSP_PAGE_HASHES.empty());
}

TEST(EmbeddedAssetTable, PageLinksTheScriptAndStyleSheet) {
  const auto page = tv::shell::decompress_asset(tv::shell::embedded_assets(), "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<script type=\"module\" crossorigin src=\"" + script_key() + "\"></script>"), std::string::npos)
      << *page;
  EXPECT_NE(page->find("<link rel=\"stylesheet\" crossorigin href=\"" + style_key() + "\">"), std::string::npos)
      << *page;
  EXPECT_NE(page->find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page->find("<title>Tolvanger</title>"), std::string::npos);
  EXPECT_NE(page->find("<body class=\"bg-zinc-950 text-zinc-100\">"), std::string::npos);
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
  // Only the two linked files: no inline script or style.
  EXPECT_EQ(page->find("<script>"), std::string::npos);
  EXPECT_EQ(page->find("<style"), std::string::npos);
}

struct LookupCase {
  std::string name;
  std::string request;  // "{script}", "{style}": the built file's path; "{script%}": the same, percent-encoded
  std::string served;   // "page", "script" or "style"
  friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << '"' << c.request << '"'; }
};

class AssetLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, ServesTheFileTheRequestNames) {
  const LookupCase& c = GetParam();
  const std::string key = c.served == "page" ? "/index.html" : c.served == "script" ? script_key() : style_key();
  const std::string request = [&] {
    std::string r = c.request;
    if (const auto at = r.find("{script}"); at != std::string::npos) r.replace(at, 8, script_key());
    if (const auto at = r.find("{style}"); at != std::string::npos) r.replace(at, 7, style_key());
    // "{script%}" is the script path with its "-" and "." percent-encoded.
    if (const auto at = r.find("{script%}"); at != std::string::npos) {
      std::string enc;
      for (char ch : script_key()) enc += ch == '-' ? "%2D" : ch == '.' ? "%2e" : std::string(1, ch);
      r.replace(at, 9, enc);
    }
    return r;
  }();

  const std::optional<AssetResponse> got = tv::shell::resolve_asset(tv::shell::embedded_assets(), request);
  ASSERT_TRUE(got.has_value()) << request;
  EXPECT_EQ(got->path, key) << request;
  EXPECT_TRUE(got->bytes == plain_of(key)) << request;
  const std::string type = c.served == "page"     ? "text/html; charset=utf-8"
                           : c.served == "script" ? "text/javascript; charset=utf-8"
                                                  : "text/css; charset=utf-8";
  EXPECT_EQ(got->content_type, type) << request;
}

INSTANTIATE_TEST_SUITE_P(
    RequestPaths, AssetLookup,
    testing::Values(LookupCase{"Root", "/", "page"}, LookupCase{"Empty", "", "page"},
                    LookupCase{"Page", "/index.html", "page"}, LookupCase{"PageWithoutExtension", "/index", "page"},
                    LookupCase{"ChatRoute", "/chat", "page"}, LookupCase{"ModelsRoute", "/models", "page"},
                    LookupCase{"RouteWithSlash", "/settings/", "page"}, LookupCase{"AssetFolder", "/assets", "page"},
                    LookupCase{"MissingScript", "/assets/missing.js", "page"},
                    LookupCase{"Script", "{script}", "script"}, LookupCase{"ScriptWithSlash", "{script}/", "script"},
                    LookupCase{"ScriptPercentEncoded", "{script%}", "script"},
                    LookupCase{"StyleSheet", "{style}", "style"}),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// A small hand-made set shows the fallbacks and the failure of a bad stream.
class AssetLookupHandMade : public testing::Test {
 protected:
  // Every entry reuses a real stream; what a lookup served shows in the path it answers.
  const std::string page = embedded_stream("/index.html");
  const std::string sheet = embedded_stream(style_key());
  const std::string corrupt = page.substr(0, page.size() / 2);
  const std::string trailing = page + "junk";
  // Sorted by path, as the generated table is.
  const std::array<EmbeddedAsset, 6> files{{
      {"/broken.css", bytes_of(corrupt)},
      {"/docs/guide.html", bytes_of(page)},
      {"/docs/index.html", bytes_of(page)},
      {"/index.html", bytes_of(page)},
      {"/logo.png", bytes_of(sheet)},
      {"/trailing.js", bytes_of(trailing)},
  }};
  const EmbeddedAssets assets{files, {}};
};

TEST_F(AssetLookupHandMade, TriesThePagePathThenTheFolderPage) {
  const auto guide_page = tv::shell::resolve_asset(assets, "/docs/guide");
  ASSERT_TRUE(guide_page.has_value());
  EXPECT_EQ(guide_page->path, "/docs/guide.html");
  EXPECT_TRUE(guide_page->bytes == plain_of("/index.html"));

  const auto folder_page = tv::shell::resolve_asset(assets, "/docs/");
  ASSERT_TRUE(folder_page.has_value());
  EXPECT_EQ(folder_page->path, "/docs/index.html");
}

TEST_F(AssetLookupHandMade, OtherKindsAreServedAsBytes) {
  const auto png = tv::shell::resolve_asset(assets, "/logo.png");
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->path, "/logo.png");
  EXPECT_EQ(png->content_type, "application/octet-stream");
}

TEST_F(AssetLookupHandMade, PercentEscapesAreDecodedAndBadOnesKept) {
  const auto encoded = tv::shell::resolve_asset(assets, "/docs%2Fguide%2ehtml");
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->path, "/docs/guide.html");
  // A "%" without two hex digits is not an escape; nothing matches, so the page is served.
  for (const char* request : {"/logo.png%", "/logo.png%4", "/logo%zz.png"}) {
    const auto got = tv::shell::resolve_asset(assets, request);
    ASSERT_TRUE(got.has_value()) << request;
    EXPECT_EQ(got->path, "/index.html") << request;
  }
}

TEST_F(AssetLookupHandMade, ACorruptStreamYieldsNothing) {
  for (const char* key : {"/broken.css", "/trailing.js"}) {
    EXPECT_FALSE(tv::shell::decompress_asset(assets, key).has_value()) << key;
    EXPECT_FALSE(tv::shell::resolve_asset(assets, key).has_value()) << key;
  }
  EXPECT_FALSE(tv::shell::decompress_asset(assets, "/missing.css").has_value());
  EXPECT_FALSE(tv::shell::decompress_asset(assets, "index.html").has_value()) << "keys carry a leading slash";
}

TEST(AssetLookupEmpty, ASetWithoutAPageYieldsNothing) {
  EXPECT_FALSE(tv::shell::resolve_asset(EmbeddedAssets{}, "/chat").has_value());
}
