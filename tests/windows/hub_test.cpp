// The hub client and a model download through the Windows libcurl (Schannel
// build) from the fake hub, a Linux program on 127.0.0.1 started before
// these tests (tests/windows/fake-hub), into a models folder on a Windows path.
#include <sodium.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/models/download.hpp"
#include "core/models/hub.hpp"
#include "core/models/layout.hpp"
#include "core/models/registry.hpp"
#include "core/util/http.hpp"
#include "platform/file_tree.hpp"
#include "support/hub_file_names.hpp"
#include "windows/windows_test.hpp"

namespace tv::testing {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;

// The running fake hub: its address from the folder it was started in, and
// what it answers from now on.
class WindowsHub : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ports = nlohmann::json::parse(read_text(hub_dir() / "ports.json"), nullptr, false);
    ASSERT_TRUE(ports.is_object()) << "the fake hub was not started";
    site_ = "http://127.0.0.1:" + std::to_string(ports["port"].get<int>());
  }
  static fs::path hub_dir() { return path_from_utf8(TV_FAKE_HUB_DIR); }
  static void answer(const nlohmann::json& config) {
    write_text(hub_dir() / "config.json.tmp", config.dump());
    fs::rename(hub_dir() / "config.json.tmp", hub_dir() / "config.json");
  }
  [[nodiscard]] models::HubEndpoints endpoints() const {
    auto e = models::hub_endpoints_from(site_);
    EXPECT_TRUE(e);
    return e ? *e : models::HubEndpoints{};
  }

  std::string site_;
};

TEST_F(WindowsHub, SearchAnswersThroughLibcurl) {
  answer({{"search", {{"body", nlohmann::json::array({{{"id", "org/Modèle"}, {"downloads", 7}}})}}}});
  const models::HfClient client(std::nullopt, endpoints());
  auto found = client.search_models("modèle", std::nullopt, 5);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, "org/Modèle");
}

TEST_F(WindowsHub, DownloadLandsOnDiskAndInTheRegistry) {
  constexpr std::uint64_t kSize = 3u << 20;
  answer({{"files", {{"small.gguf", {{"size", kSize}, {"seed", 5}}}}}});
  TempDir dir;
  const fs::path models_dir = dir / path_from_utf8("Modèles mit Lücke");
  std::vector<std::string> statuses;
  const auto sink = [&](std::string_view, Json payload) { statuses.push_back(payload["status"].get<std::string>()); };
  auto record = models::download_model(models_dir, endpoints(), std::nullopt,
                                       {"Small", "org/repo", "small.gguf", models::ModelType::llm, false}, sink);
  ASSERT_TRUE(record) << record.error().message();

  const fs::path file = models_dir / "llm" / "small.gguf";
  const std::string bytes = read_text(file);
  ASSERT_EQ(bytes.size(), kSize);
  // The bytes the hub generated, by their digest.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  auto expected = http::Client().fetch(
      {.url = site_ + "/_sha256/small.gguf", .timeout = std::chrono::seconds(60), .max_bytes = 1 << 20});
  ASSERT_TRUE(expected);
  EXPECT_EQ(hex, expected->body);

  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "complete");
  auto registry = models::ModelRegistry::open(models::registry_path(models_dir));
  ASSERT_TRUE(registry) << registry.error().message();
  auto stored = registry->get(record->id);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->status, models::ModelStatus::available);
  EXPECT_EQ((*stored)->local_path, path_to_utf8(file));
  EXPECT_EQ((*stored)->size_bytes, kSize);
}

// Names Windows cannot store as they are (a device, a character it refuses,
// a dot or blank it drops) are refused with the same text as on Linux before
// anything is asked, recorded or written; the near misses land under their
// very names.
TEST_F(WindowsHub, NamesWindowsCannotHoldAreRefusedBeforeAnyRequest) {
  nlohmann::json files;
  for (const auto& name : names_windows_cannot_hold()) files[name] = {{"size", 10}};
  for (const auto& name : names_both_systems_hold()) files[name] = {{"size", 10}};
  answer({{"files", files}});
  TempDir dir;
  const fs::path models_dir = dir / "models";
  const auto requests = [] { return std::ranges::count(read_text(hub_dir() / "requests.jsonl"), '\n'); };
  const auto before = requests();
  int emitted = 0;
  const auto sink = [&](std::string_view, Json) { ++emitted; };
  for (const auto& name : names_windows_cannot_hold()) {
    auto r = models::download_model(models_dir, endpoints(), std::nullopt,
                                    {"M", "org/repo", name, models::ModelType::llm, false}, sink);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Invalid model file name: " + name);
  }
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(emitted, 0);
  EXPECT_FALSE(fs::exists(models_dir));

  for (const auto& name : names_both_systems_hold()) {
    auto r = models::download_model(models_dir, endpoints(), std::nullopt,
                                    {"M", "org/repo", name, models::ModelType::llm, false}, sink);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    // The longest name makes a path past the old 260-character limit.
    auto info = platform::file_info(models_dir / "llm" / path_from_utf8(name));
    ASSERT_TRUE(info && *info) << name;
    EXPECT_EQ((*info)->size, 10u) << name;
  }
}

}  // namespace
}  // namespace tv::testing
