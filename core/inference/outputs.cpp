#include "core/inference/outputs.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/line_splitter.hpp"
#include "core/inference/comfyui.hpp"
#include "core/util/base64.hpp"
#include "core/util/limits.hpp"
#include "core/util/text.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/bridge.hpp"
#include "platform/files.hpp"
#include "platform/os_text.hpp"
#include "platform/paths.hpp"

namespace tv::inference {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListOutputs =
    "find ~/.tolvanger/ComfyUI/output -maxdepth 1 -name '*.png' -o -name '*.jpg' -o -name '*.webp' | sort -r | head "
    "-50";

// Whether anything stands at `p` whose metadata can be read.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

bool is_lora_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // ".pt" has no extension
  const std::string_view ext = name.substr(dot + 1);
  return ext == "safetensors" || ext == "ckpt" || ext == "pt";
}

}  // namespace

Result<std::vector<GeneratedImage>> sync_comfyui_outputs(const AppConfig& config) {
  const wsl::WslBridge bridge(config);
  auto listing = bridge.exec({"bash", "-c", std::string(kListOutputs)});
  if (!listing) return fail(listing.error());

  const fs::path dir = config.outputs_dir / "images";
  std::error_code ignored;
  fs::create_directories(dir, ignored);

  std::vector<GeneratedImage> images;
  for_each_line(*listing, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) return;
    const auto slash = line.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? line : line.substr(slash + 1);
    // A name that would not stay in the images folder is never joined to it.
    if (!comfyui::is_plain_file_name(name)) return;
    const fs::path dest = dir / platform::path_from_utf8(name);
    if (!present(dest)) {
      (void)bridge.exec(
          {"bash", "-c", fmt::format("cp {} {}", text::shell_quote(line), text::shell_quote(wsl::to_wsl_path(dest)))});
    }
    auto bytes = platform::read_file(dest, limits::image_output);
    if (!bytes) return;
    images.push_back(GeneratedImage{std::string(name), base64::encode(*bytes), 0, 0});
  });
  return images;
}

Result<void> check_output_name(std::string_view filename) {
  if (comfyui::is_plain_file_name(filename)) return {};
  return fail("Invalid output file name \"{}\": expected a plain file name", text::utf8_lossy(filename));
}

Result<void> delete_output(const AppConfig& config, std::string_view filename, std::string_view output_type) {
  if (auto ok = check_output_name(filename); !ok) return ok;
  const fs::path local =
      config.outputs_dir / (output_type == "video" ? "videos" : "images") / platform::path_from_utf8(filename);
  if (present(local)) {
    if (auto removed = platform::remove_file(local); !removed)
      return fail_from(removed.error(), "Failed to delete {}", platform::path_to_utf8(local));
  }
  const wsl::WslBridge bridge(config);
  (void)bridge.exec({"bash", "-c", "rm -f ~/.tolvanger/ComfyUI/output/" + text::shell_quote(filename)});
  return {};
}

Result<std::vector<std::string>> list_lora_files(const AppConfig& config) {
  const fs::path dir = config.models_dir / "loras";
  std::vector<std::string> names;
  if (!present(dir)) return names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(platform::os_error_text(ec.value()));
    std::string name = platform::path_to_utf8(it->path().filename());
    if (is_lora_extension(name) && text::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  if (ec) return fail(platform::os_error_text(ec.value()));
  std::ranges::sort(names);
  return names;
}

void clear_comfyui_queue(const AppConfig& config, const timeouts::Limits& limits) {
  const comfyui::Client client(config.comfyui_port);
  const auto bound = limits.comfy_control;
  client.post_ignoring_reply("/interrupt", std::nullopt, bound);
  client.post_ignoring_reply("/queue", R"({"clear":true})", bound);
  client.post_ignoring_reply("/interrupt", std::nullopt, bound);
  client.post_ignoring_reply("/free", R"({"free_memory":true,"unload_models":true})", bound);
}

}  // namespace tv::inference
