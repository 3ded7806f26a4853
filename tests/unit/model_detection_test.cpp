// Checkpoint and LoRA family detection: name hints, marker orders, and the
// bounds of an untrusted safetensors header.
#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "core/models/detection.hpp"
#include "support/models_fixture.hpp"

namespace tv::models {
namespace {

namespace fs = std::filesystem;
using testing::safetensors_bytes;
using testing::write_text;

// Detection with a models folder that must not be asked for.
ModelsDirSource never_asked() {
  return []() -> Result<fs::path> {
    ADD_FAILURE() << "the configuration was loaded";
    return fail("not wanted");
  };
}

struct Hint {
  const char* name;
  std::optional<std::string_view> family;
};

class NameHints : public ::testing::TestWithParam<Hint> {};

TEST_P(NameHints, AHintAnswersWithoutTheFolder) {
  const auto& p = GetParam();
  EXPECT_EQ(checkpoint_name_hint(p.name), p.family);
  if (p.family) {
    auto r = detect_checkpoint_type(p.name, never_asked());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *p.family);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, NameHints,
                         ::testing::Values(Hint{"FLUX1-dev.safetensors", "flux"}, Hint{"sdxl-flux-mix.ckpt", "flux"},
                                           Hint{"RealVisXL_V4.safetensors", "sdxl"}, Hint{"juggerxl_v9", "sdxl"},
                                           Hint{"SDXL.bin", "sdxl"}, Hint{"v1-5-pruned-emaonly.safetensors", "sd15"},
                                           Hint{"my_SD_1.x", "sd15"}, Hint{"sd-1", "sd15"}, Hint{"SD15", "sd15"},
                                           Hint{"dreamshaper_8.safetensors", std::nullopt}, Hint{"../FLUX", "flux"},
                                           Hint{"xl-model", std::nullopt}));

struct Markers {
  const char* header;
  const char* checkpoint;
  const char* lora;
};

class MarkerOrder : public ::testing::TestWithParam<Markers> {};

TEST_P(MarkerOrder, FirstMatchingTestWins) {
  EXPECT_EQ(classify_checkpoint_keys(GetParam().header), GetParam().checkpoint);
  EXPECT_EQ(classify_lora_keys(GetParam().header), GetParam().lora);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MarkerOrder,
    ::testing::Values(Markers{R"({"a.transformer_blocks.0.img_mlp.w":1})", "flux", "flux"},
                      Markers{R"({"double_blocks.0":1,"model.diffusion_model.x":1})", "flux", "unknown"},
                      Markers{R"({"single_blocks.0":1,"lora_unet_x":1})", "flux", "sd15"},
                      Markers{R"({"conditioner.embedders.1.x":1,"model.diffusion_model.y":1})", "sdxl", "unknown"},
                      Markers{R"({"model.diffusion_model.input_blocks.7.0":1})", "sdxl", "sd15"},
                      Markers{R"({"model.diffusion_model.output_blocks.8.1":1})", "sdxl", "sdxl"},
                      Markers{R"({"model.diffusion_model.middle":1})", "sd15", "unknown"},
                      Markers{R"({"transformer_blocks.3":1})", "flux", "flux"},
                      Markers{R"({"transformer_blocks.3":1,"input_blocks.1":1})", "flux", "sd15"},
                      Markers{R"({"lora_te1_x":1,"lora_te2_y":1})", "unknown", "sdxl"},
                      Markers{R"({"lora_unet_down":1})", "unknown", "sd15"}, Markers{"{}", "unknown", "unknown"},
                      Markers{"", "unknown", "unknown"}));

class HeaderFiles : public testing::ModelsFolder {
 protected:
  ModelsDirSource dir() const {
    return [m = models]() -> Result<fs::path> { return m; };
  }
  Result<std::string> checkpoint(const std::string& name, const std::string& bytes) {
    write_text(models / "image" / name, bytes);
    return detect_checkpoint_type(name, dir());
  }
};

TEST_F(HeaderFiles, CheckpointHeadersAreReadWithinTheirBounds) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string answer;  // or the error text
    bool ok;
  };
  const std::string sdxl = R"({"conditioner.embedders.1.x":{}})";
  std::string past_cap(12 * 1024 * 1024, ' ');
  past_cap.replace(11 * 1024 * 1024, 21, "model.diffusion_model");
  const std::vector<Case> cases = {
      {"plain", safetensors_bytes(sdxl), "sdxl", true},
      {"five_bytes", "\x05\x00\x00\x00\x00", "Unexpected end of file", false},
      {"length_zero", safetensors_bytes(0, "", sdxl), "unknown", true},
      {"length_past_end", safetensors_bytes(500, sdxl), "Unexpected end of file", false},
      {"length_max_in_100_bytes", safetensors_bytes(~std::uint64_t{0}, std::string(92, 'x')), "Unexpected end of file",
       false},
      {"marker_past_cap", safetensors_bytes(past_cap), "unknown", true},
      {"marker_in_invalid_utf8", safetensors_bytes("\xff\xfe\xc3model.diffusion_model\x80\xed\xa0\x80"), "sd15", true},
      {"tail_not_read", safetensors_bytes(2, "{}", "double_blocks"), "unknown", true},
  };
  for (const auto& c : cases) {
    auto r = checkpoint(std::string(c.label) + ".safetensors", c.bytes);
    if (c.ok) {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message();
      EXPECT_EQ(*r, c.answer) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message(), c.answer) << c.label;
    }
  }
}

TEST_F(HeaderFiles, FilesThatAreNotSafetensorsAnswerUnknownUnread) {
  const std::string sd15 = safetensors_bytes(R"({"model.diffusion_model.a":1})");
  for (const char* name : {"X.SAFETENSORS", "a.ckpt", "short.bin"}) {
    auto r = checkpoint(name, "abc");  // shorter than a length: reading it would fail
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, "unknown");
  }
  for (const char* name : {"missing.safetensors", "../outside.safetensors", "/etc/passwd", "sub/../../x.safetensors"}) {
    write_text(models / "outside.safetensors", sd15);
    auto r = detect_checkpoint_type(name, dir());
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, "unknown") << name;
  }
  // A sub-path inside the folder is a checkpoint like any other.
  auto sub = checkpoint("sub/a.safetensors", sd15);
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, "sd15");
  fs::create_directories(models / "image" / "dir.safetensors");
  auto dir_result = detect_checkpoint_type("dir.safetensors", dir());
  ASSERT_FALSE(dir_result);
  EXPECT_EQ(dir_result.error().message(), "Is a directory (os error 21)");
}

// A FIFO never gets a writer here and a device has no header: opening either
// for reading would wait for ever or read what is not a file.
TEST_F(HeaderFiles, AFifoOrADeviceAnswersAtOnce) {
  for (const char* folder : {"image", "loras"}) {
    fs::create_directories(models / folder);
    ASSERT_EQ(::mkfifo((models / folder / "pipe.safetensors").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", models / folder / "zero.safetensors");
  }
  for (const char* name : {"pipe.safetensors", "zero.safetensors"}) {
    EXPECT_TRUE(testing::in_guarded_child([&] {
      auto checkpoint = detect_checkpoint_type(name, dir());
      auto lora = detect_lora_type(name, models);
      const bool ok = checkpoint && *checkpoint == "unknown" && !lora && lora.error().message() == "Not a regular file";
      if (!ok)
        std::fprintf(stderr, "%s: checkpoint %s, lora %s\n", name,
                     checkpoint ? checkpoint->c_str() : checkpoint.error().message().c_str(),
                     lora ? lora->architecture.c_str() : lora.error().message().c_str());
      return ok;
    })) << name;
  }
}

TEST_F(HeaderFiles, AFailingConfigurationIsTheErrorWhenNoHintAnswers) {
  auto r = detect_checkpoint_type("plain.safetensors", [] { return Result<fs::path>(fail("bad config")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad config");
}

TEST_F(HeaderFiles, LorasAnswerWithTheirSentenceOrAClearError) {
  write_text(models / "loras" / "style.safetensors", safetensors_bytes(R"({"lora_te1_a":1,"lora_te2_b":1})"));
  auto r = detect_lora_type("style.safetensors", models);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->to_json(), (Json{{"filename", "style.safetensors"},
                                {"architecture", "sdxl"},
                                {"description", "SDXL LoRA \u2014 use with SDXL checkpoints (e.g. RealVisXL)"}}));
  for (auto [header, arch, text] :
       {std::tuple{R"({"x.transformer_blocks.img_mlp":1})", "flux",
                   "Flux model LoRA \u2014 requires a Flux base checkpoint"},
        std::tuple{R"({"lora_unet_a":1})", "sd15", "SD 1.5 LoRA \u2014 use with Stable Diffusion 1.5 checkpoints"},
        std::tuple{R"({"other":1})", "unknown", "Unknown architecture \u2014 may not be compatible"}}) {
    write_text(models / "loras" / "l.safetensors", safetensors_bytes(header));
    auto l = detect_lora_type("l.safetensors", models);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->architecture, arch);
    EXPECT_EQ(l->description, text);
  }

  auto missing = detect_lora_type("gone.safetensors", models);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "LoRA file not found: " + (models / "loras" / "gone.safetensors").string());

  write_text(models / "secret.safetensors", safetensors_bytes(R"({"lora_unet":1})"));
  for (const char* name : {"../secret.safetensors", "/etc/passwd", "C:\\x"}) {
    auto refused = detect_lora_type(name, models);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "Invalid filename") << name;
  }
}

}  // namespace
}  // namespace tv::models
