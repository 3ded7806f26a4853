// The setup scripts as the application sends them: filled placeholders,
// shellcheck-clean texts, and the settings they are built from.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/setup/script_text.hpp"
#include "core/setup/sources.hpp"
#include "core/setup/steps/scripts.hpp"
#include "platform/process.hpp"

namespace tv::setup {
namespace {

SourceSettings pinned_sources() {
  SourceSettings s = default_sources();
  s.llama_cpp_ref = "0123456789abcdef0123456789abcdef01234567";
  s.comfyui_ref = "v0.3.10";
  s.video_helper_suite_ref = "main";
  s.frame_interpolation_ref = "release/1.0";
  return s;
}

struct NamedScript {
  std::string name;
  std::function<Result<std::string>()> build;
};

std::vector<NamedScript> every_script() {
  const std::string odd_path = "/mnt/c/Users/o'brien $(id) `x`/AppData/Roaming/tolvanger/orchestrator.py.tmp";
  const std::string odd_models = "/mnt/d/m $x `y`: z 'q' \"w\" #h";
  return {
      {"gpu_check", [] { return Result<std::string>(std::string(kGpuCheckScript)); }},
      {"system_packages", [] { return system_packages_script(); }},
      {"cuda_toolkit", [] { return cuda_toolkit_script(default_sources()); }},
      {"llama_cpp", [] { return llama_cpp_script(default_sources()); }},
      {"llama_cpp_pinned", [] { return llama_cpp_script(pinned_sources()); }},
      {"comfy_ui", [] { return comfy_ui_script(default_sources()); }},
      {"comfy_ui_pinned", [] { return comfy_ui_script(pinned_sources()); }},
      {"orchestrator_dirs", [] { return orchestrator_dirs_script(); }},
      {"orchestrator_copy", [odd_path] { return orchestrator_copy_script(odd_path); }},
      {"orchestrator_venv", [] { return orchestrator_venv_script(); }},
      {"orchestrator_deps", [] { return orchestrator_deps_script(); }},
      {"wsl_config", [] { return wsl_config_script("/mnt/d/tolvanger/models"); }},
      {"wsl_config_odd_path", [odd_models] { return wsl_config_script(odd_models); }},
  };
}

class ShellcheckTest : public ::testing::TestWithParam<NamedScript> {};

TEST_P(ShellcheckTest, ScriptAsSentPasses) {
  auto script = GetParam().build();
  ASSERT_TRUE(script) << script.error().full();
  EXPECT_EQ(script->find("@CLONE_SOURCE@"), std::string::npos);
  // SC2016 notes that "$(id)" inside single quotes stays literal: for an
  // inserted value that is exactly the intent.
  auto out = platform::run({.program = "shellcheck", .args = {"-s", "bash", "-e", "SC2016", "-"}}, {.input = *script});
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err << "\n--- script ---\n" << *script;
}

INSTANTIATE_TEST_SUITE_P(EveryScript, ShellcheckTest, ::testing::ValuesIn(every_script()),
                         [](const auto& info) { return info.param.name; });

TEST(FillScript, ValuesAreQuotedAndNeverScannedAgain) {
  auto out = fill_script("A=@A@\nB=@B@\necho \"$@\" user@host\n", {{"A", "it's @B@"}, {"B", "$(id)"}});
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, "A='it'\\''s @B@'\nB='$(id)'\necho \"$@\" user@host\n");
}

TEST(FillScript, RefusesControlCharactersAndMissingValues) {
  EXPECT_FALSE(fill_script("A=@A@\n", {{"A", std::string("a\nb")}}));
  EXPECT_FALSE(fill_script("A=@A@\n", {{"A", std::string("a\0b", 3)}}));
  EXPECT_FALSE(fill_script("A=@A@ B=@B@\n", {{"A", "a"}}));
}

TEST(Sources, DefaultsAreValidHttpsAddresses) {
  EXPECT_TRUE(check_sources(default_sources()));
  EXPECT_TRUE(check_sources(pinned_sources()));
  EXPECT_EQ(default_sources().cuda_wsl_page(), "https://developer.nvidia.com/cuda/wsl");
}

TEST(Sources, RefusesUnsafeSettings) {
  const std::vector<std::function<void(SourceSettings&)>> breakers = {
      [](SourceSettings& s) { s.cuda_repository = "http://developer.download.nvidia.com"; },
      [](SourceSettings& s) { s.pytorch_index = "https://download.pytorch.org/"; },
      [](SourceSettings& s) { s.llama_cpp_repository = "https://"; },
      [](SourceSettings& s) { s.comfyui_repository = "https://github.com/a b"; },
      [](SourceSettings& s) { s.video_helper_suite_repository = "https://github.com/x'y"; },
      [](SourceSettings& s) { s.frame_interpolation_repository = "file:///etc"; },
      [](SourceSettings& s) { s.llama_cpp_ref = "--upload-pack=touch /tmp/x"; },
      [](SourceSettings& s) { s.comfyui_ref = "a b"; },
      [](SourceSettings& s) { s.frame_interpolation_ref = "../x"; },
  };
  for (size_t i = 0; i < breakers.size(); ++i) {
    SourceSettings s = default_sources();
    breakers[i](s);
    EXPECT_FALSE(check_sources(s)) << "case " << i;
    EXPECT_FALSE(comfy_ui_script(s) && llama_cpp_script(s) && cuda_toolkit_script(s)) << "case " << i;
  }
}

}  // namespace
}  // namespace tv::setup
