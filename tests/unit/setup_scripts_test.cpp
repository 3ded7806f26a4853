// The setup scripts as the application sends them: filled placeholders,
// shellcheck-clean texts, and the settings they are built from.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/inference/video_nodes.hpp"
#include "core/setup/script_text.hpp"
#include "core/setup/sources.hpp"
#include "core/setup/steps/scripts.hpp"
#include "core/util/printable.hpp"
#include "platform/process.hpp"
#include "support/wsl_machine.hpp"

namespace tv::setup {
namespace {

// Sets every ref to a different form: a 40-character hexadecimal commit name, a tag, a branch, and
// a ref containing a slash.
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
  // Builds the script text only when the test runs.
  std::function<Result<std::string>()> build;
};

std::vector<NamedScript> every_script() {
  // Both paths carry quotes, "$(...)", backticks and more. If an inserted value were not quoted,
  // shellcheck or bash would see these as shell syntax.
  const std::string odd_path = "/mnt/c/Users/o'brien $(id) `x`/AppData/Roaming/tolvanger/orchestrator.py.tmp";
  const std::string odd_models = "/mnt/d/m $x `y`: z 'q' \"w\" #h";
  // gpu_check is a fixed text. The others are built from default or pinned settings, or from the
  // odd paths, so each variant is checked as it is actually sent.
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
      {"video_nodes_install", [] { return inference::video_nodes_install_script(default_sources()); }},
      {"video_nodes_install_pinned", [] { return inference::video_nodes_install_script(pinned_sources()); }},
  };
}

class ShellcheckTest : public ::testing::TestWithParam<NamedScript> {};

TEST_P(ShellcheckTest, ScriptAsSentPasses) {
  auto script = GetParam().build();
  ASSERT_TRUE(script) << script.error().full();
  // The clone-source placeholder must not survive into the text that is sent.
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
  // Each value is single-quoted, and a quote inside it becomes '\''. The inserted "@B@" is not
  // replaced again, and "$@" and "user@host" stay as written.
  auto out = fill_script("A=@A@\nB=@B@\necho \"$@\" user@host\n", {{"A", "it's @B@"}, {"B", "$(id)"}});
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, "A='it'\\''s @B@'\nB='$(id)'\necho \"$@\" user@host\n");
}

TEST(FillScript, RefusesControlCharactersAndMissingValues) {
  // Refusals: a newline in a value, a NUL in a value, and a placeholder with no value, here B.
  EXPECT_FALSE(fill_script("A=@A@\n", {{"A", std::string("a\nb")}}));
  EXPECT_FALSE(fill_script("A=@A@\n", {{"A", std::string("a\0b", 3)}}));
  EXPECT_FALSE(fill_script("A=@A@ B=@B@\n", {{"A", "a"}}));
}

TEST(FillScript, RefusalShowsTheValueEscapedOnOneLine) {
  auto out = fill_script("A=@A@\n", {{"A", std::string("a\nb\x1b[2J\\c\0", 10)}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "The value for A holds a control character: a\\nb\\x1b[2J\\\\c\\x00");
}

TEST(Sources, DefaultsAreValidHttpsAddresses) {
  EXPECT_TRUE(check_sources(default_sources()));
  EXPECT_TRUE(check_sources(pinned_sources()));
  EXPECT_EQ(default_sources().cuda_wsl_page, "https://developer.nvidia.com/cuda/wsl");
}

TEST(Sources, RefusesUnsafeSettings) {
  // Each breaker spoils one setting: plain http, a trailing slash, no host, a blank, a quote, a
  // file scheme, or a ref that starts with "--", holds a blank or holds "..".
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
    // At least one of the three builders must refuse the spoiled settings; the && stops at the
    // first refusal.
    EXPECT_FALSE(comfy_ui_script(s) && llama_cpp_script(s) && cuda_toolkit_script(s)) << "case " << i;
  }
}

// Every variable the settings read, so a test starts from none of them set.
constexpr std::string_view kAllVariables[] = {
    kCudaRepositoryVar,
    kCudaWslPageVar,
    kLlamaCppRepositoryVar,
    kLlamaCppRefVar,
    kComfyUiRepositoryVar,
    kComfyUiRefVar,
    kVideoHelperSuiteRepositoryVar,
    kVideoHelperSuiteRefVar,
    kFrameInterpolationRepositoryVar,
    kFrameInterpolationRefVar,
    kPytorchIndexVar,
};

class SourceEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears every variable, so none left over in the environment can change a test.
    for (auto v : kAllVariables) box.set(std::string(v), std::nullopt);
  }
  testing::WslMachine box;
};

TEST_F(SourceEnvironment, NothingSetGivesTheDefaults) {
  auto s = source_settings();
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(*s, default_sources());
}

struct Override {
  const char* name;
  std::string_view variable;
  std::string value;
  // A pointer to the one member the override is expected to replace.
  std::string SourceSettings::*field;
};

class SourceOverride : public SourceEnvironment, public ::testing::WithParamInterface<Override> {};

TEST_P(SourceOverride, ReplacesOnlyItsSetting) {
  box.set(std::string(GetParam().variable), GetParam().value);
  auto s = source_settings();
  ASSERT_TRUE(s) << s.error().full();
  SourceSettings expected = default_sources();
  // The defaults with only that member replaced, so any other setting that changed would fail the
  // comparison.
  expected.*GetParam().field = GetParam().value;
  EXPECT_EQ(*s, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceOverride,
    ::testing::Values(Override{"cuda_repo", kCudaRepositoryVar, "https://mirror.example.test/nvidia",
                               &SourceSettings::cuda_repository},
                      Override{"cuda_wsl_page", kCudaWslPageVar, "https://docs.example.test/cuda-on-wsl/",
                               &SourceSettings::cuda_wsl_page},
                      Override{"llama_repo", kLlamaCppRepositoryVar, "https://git.example.test/llama.cpp",
                               &SourceSettings::llama_cpp_repository},
                      Override{"llama_commit", kLlamaCppRefVar, "0123456789abcdef0123456789abcdef01234567",
                               &SourceSettings::llama_cpp_ref},
                      Override{"comfyui_repo", kComfyUiRepositoryVar, "https://git.example.test/ComfyUI",
                               &SourceSettings::comfyui_repository},
                      Override{"comfyui_tag", kComfyUiRefVar, "v0.3.10", &SourceSettings::comfyui_ref},
                      Override{"vhs_repo", kVideoHelperSuiteRepositoryVar, "https://git.example.test/vhs",
                               &SourceSettings::video_helper_suite_repository},
                      Override{"vhs_branch", kVideoHelperSuiteRefVar, "main", &SourceSettings::video_helper_suite_ref},
                      Override{"fi_repo", kFrameInterpolationRepositoryVar, "https://git.example.test/fi",
                               &SourceSettings::frame_interpolation_repository},
                      Override{"fi_branch", kFrameInterpolationRefVar, "release/1.0",
                               &SourceSettings::frame_interpolation_ref},
                      Override{"fi_empty_ref_is_default_branch", kFrameInterpolationRefVar, "",
                               &SourceSettings::frame_interpolation_ref},
                      Override{"pytorch_index", kPytorchIndexVar, "https://wheels.example.test/pytorch",
                               &SourceSettings::pytorch_index}),
    [](const auto& info) { return info.param.name; });

struct Refusal {
  const char* name;
  std::string_view variable;
  std::string value;
  std::string message;
};

class SourceRefusal : public SourceEnvironment, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SourceRefusal, NamesTheVariableAndIsNeverIgnored) {
  box.set(std::string(GetParam().variable), GetParam().value);
  auto s = source_settings();
  ASSERT_FALSE(s);
  // The message names the variable and shows the value escaped, so "\n" appears as a backslash and
  // n.
  EXPECT_EQ(s.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceRefusal,
    ::testing::Values(
        Refusal{"plain_http", kCudaRepositoryVar, "http://mirror.example.test",
                "Invalid TOLVANGER_CUDA_REPO_URL \"http://mirror.example.test\": only https:// addresses are allowed"},
        Refusal{"empty_address", kPytorchIndexVar, "",
                "Invalid TOLVANGER_PYTORCH_INDEX_URL \"\": only https:// addresses are allowed"},
        Refusal{"trailing_slash", kPytorchIndexVar, "https://wheels.example.test/",
                "Invalid TOLVANGER_PYTORCH_INDEX_URL \"https://wheels.example.test/\": must not end in /"},
        Refusal{"no_host", kComfyUiRepositoryVar, "https:///x",
                "Invalid TOLVANGER_COMFYUI_REPO \"https:///x\": no host"},
        Refusal{"file_scheme", kFrameInterpolationRepositoryVar, "file:///etc",
                "Invalid TOLVANGER_FRAME_INTERPOLATION_REPO \"file:///etc\": only https:// addresses are allowed"},
        Refusal{"quote", kVideoHelperSuiteRepositoryVar, "https://git.example.test/x'y",
                "Invalid TOLVANGER_VIDEO_HELPER_SUITE_REPO \"https://git.example.test/x'y\": unexpected character"},
        Refusal{"page_with_line_break", kCudaWslPageVar, "https://docs.example.test/a\nb",
                "Invalid TOLVANGER_CUDA_WSL_PAGE \"https://docs.example.test/a\\nb\": unexpected character"},
        Refusal{"page_blank", kCudaWslPageVar, "https://docs.example.test/a b",
                "Invalid TOLVANGER_CUDA_WSL_PAGE \"https://docs.example.test/a b\": unexpected character"},
        Refusal{"option_as_ref", kLlamaCppRefVar, "--upload-pack=touch /tmp/x",
                "Invalid TOLVANGER_LLAMA_CPP_REF \"--upload-pack=touch /tmp/x\": not a branch, tag or commit name"},
        Refusal{"blank_in_ref", kComfyUiRefVar, "a b",
                "Invalid TOLVANGER_COMFYUI_REF \"a b\": not a branch, tag or commit name"},
        Refusal{"dotdot_ref", kFrameInterpolationRefVar, "../x",
                "Invalid TOLVANGER_FRAME_INTERPOLATION_REF \"../x\": not a branch, tag or commit name"},
        Refusal{"ref_substitution", kVideoHelperSuiteRefVar, "$(id)",
                "Invalid TOLVANGER_VIDEO_HELPER_SUITE_REF \"$(id)\": not a branch, tag or commit name"}),
    [](const auto& info) { return info.param.name; });

TEST(Printable, EscapesControlCharactersAndBackslash) {
  // Tab, CR, LF and DEL become escapes and the backslash is doubled, while the two-byte UTF-8
  // character at the end is kept as is.
  EXPECT_EQ(text::printable(std::string("a\tb\r\n\x7f\\ \xc3\xa9", 10)), "a\\tb\\r\\n\\x7f\\\\ \xc3\xa9");
}

}  // namespace
}  // namespace tv::setup
