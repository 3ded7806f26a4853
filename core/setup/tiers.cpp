/*
 * Rates a machine by the memory of its GPU with the most VRAM, and maps that rating to features
 * and to a fixed table of models. assess_capabilities picks that GPU and derives the tier and
 * feature flags. recommended_models reads the tier's row and attaches a fresh assessment.
 * recommend_for_system computes the tier from the same largest memory and calls it. The
 * record_table functions name each result type's JSON fields.
 */
#include "core/setup/tiers.hpp"

#include <array>

namespace tv::setup {
namespace {

namespace jr = json_record;

// Checked from the top, so the first bound met wins. For example, 16.0 GiB is Standard, 12.0 is
// Basic, 9.5 is Entry and 7.9 is Unsupported. A card reporting 15.5 GiB still counts as Standard,
// because the lower bounds are 15, 10 and 8.
HardwareTier tier_for(double gib) {
  if (gib >= 24.0) return HardwareTier::Ultra;
  if (gib >= 15.0) return HardwareTier::Standard;
  if (gib >= 10.0) return HardwareTier::Basic;
  if (gib >= 8.0) return HardwareTier::Entry;
  return HardwareTier::Unsupported;
}

// Divides the megabyte count by 1024, so 8192 gives 8.0 and 12288 gives 12.0.
double gib_of(const GpuInfo& g) { return static_cast<double>(g.vram_total_mb) * (1.0 / 1024.0); }

// Views into string literals for the static table. model() copies them into RecommendedModel's
// owned strings, and the file always fills the optional hf_filename.
struct ModelRow {
  std::string_view name, repo, file;
  double size_gb;
  std::string_view description;
};

RecommendedModel model(const ModelRow& r) {
  return RecommendedModel{std::string(r.name), std::string(r.repo), std::string(r.file), r.size_gb,
                          std::string(r.description)};
}

// The repositories named by what they hold.
constexpr std::string_view kLlama1B = "bartowski/Llama-3.2-1B-Instruct-GGUF";
constexpr std::string_view kLlama3B = "bartowski/Llama-3.2-3B-Instruct-GGUF";
constexpr std::string_view kLlama8B = "bartowski/Meta-Llama-3.1-8B-Instruct-GGUF";
constexpr std::string_view kRealVis = "SG161222/RealVisXL_V5.0";
constexpr std::string_view kWan = "Comfy-Org/Wan_2.1_ComfyUI_repackaged";
constexpr std::string_view kWanFile = "split_files/diffusion_models/wan2.1_t2v_1.3B_bf16.safetensors";

// Every tier has a chat model, while image and video are absent on the lower rows.
struct TierRow {
  ModelRow chat;
  std::optional<ModelRow> image, video;
};

// Indexed by HardwareTier's underlying value, so the rows must stay in enum order from Unsupported
// to Ultra. Unsupported still gets the 1B chat model, and Basic gets an image model but no video.
const std::array<TierRow, 5> kTable = {{
    {{"Llama 3.2 1B Instruct (Q4_K_M)", kLlama1B, "Llama-3.2-1B-Instruct-Q4_K_M.gguf", 0.8,
      "Compact 1B model \u2014 the best fit for limited VRAM"},
     std::nullopt,
     std::nullopt},
    {{"Llama 3.2 3B Instruct (Q4_K_M)", kLlama3B, "Llama-3.2-3B-Instruct-Q4_K_M.gguf", 2.0,
      "Fast, capable 3B chat model \u2014 great for 8GB VRAM"},
     std::nullopt,
     std::nullopt},
    {{"Llama 3.1 8B Instruct (Q4_K_M)", kLlama8B, "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 4.9,
      "Powerful 8B model \u2014 fits well in 12GB VRAM"},
     ModelRow{"Stable Diffusion 1.5", "stable-diffusion-v1-5/stable-diffusion-v1-5", "v1-5-pruned-emaonly.safetensors",
              4.3, "Fast image generation, optimized for 12GB VRAM"},
     std::nullopt},
    {{"Llama 3.1 8B Instruct (Q8_0)", kLlama8B, "Meta-Llama-3.1-8B-Instruct-Q8_0.gguf", 8.5,
      "Top-quality 8B model \u2014 maxes out your 16GB VRAM"},
     ModelRow{"RealVisXL V5.0", kRealVis, "RealVisXL_V5.0_fp16.safetensors", 6.5,
              "Photorealistic SDXL model, great with 16GB VRAM"},
     ModelRow{"Wan 2.1 T2V 1.3B", kWan, kWanFile, 2.6, "Lightweight text-to-video, fits in 16GB VRAM"}},
    {{"Llama 3.1 8B Instruct (Q8_0)", kLlama8B, "Meta-Llama-3.1-8B-Instruct-Q8_0.gguf", 8.5,
      "Top-quality 8B model \u2014 your 24GB+ VRAM handles this easily"},
     ModelRow{"RealVisXL V5.0", kRealVis, "RealVisXL_V5.0_fp16.safetensors", 6.5,
              "Photorealistic SDXL \u2014 stunning results on your hardware"},
     ModelRow{"Wan 2.1 T2V 1.3B", kWan, kWanFile, 2.6, "Lightweight text-to-video generation"}},
}};

}  // namespace

// Each table is built once, on first call, as a function-local static that maps JSON keys to
// members.
const jr::Table<Capabilities>& Capabilities::record_table() {
  static const jr::Table<Capabilities> t("Capabilities", {
                                                             {"tier", jr::member(&Capabilities::tier)},
                                                             {"chat", jr::member(&Capabilities::chat)},
                                                             {"image_gen", jr::member(&Capabilities::image_gen)},
                                                             {"video_gen", jr::member(&Capabilities::video_gen)},
                                                             {"min_vram_met", jr::member(&Capabilities::min_vram_met)},
                                                             {"vram_gb", jr::member(&Capabilities::vram_gb)},
                                                             {"gpu_name", jr::member(&Capabilities::gpu_name)},
                                                         });
  return t;
}

const jr::Table<RecommendedModel>& RecommendedModel::record_table() {
  static const jr::Table<RecommendedModel> t("RecommendedModel",
                                             {
                                                 {"name", jr::member(&RecommendedModel::name)},
                                                 {"hf_repo_id", jr::member(&RecommendedModel::hf_repo_id)},
                                                 {"hf_filename", jr::member(&RecommendedModel::hf_filename)},
                                                 {"size_gb", jr::member(&RecommendedModel::size_gb)},
                                                 {"description", jr::member(&RecommendedModel::description)},
                                             });
  return t;
}

const jr::Table<Recommendations>& Recommendations::record_table() {
  static const jr::Table<Recommendations> t("Recommendations",
                                            {
                                                {"tier", jr::member(&Recommendations::tier)},
                                                {"capabilities", jr::member(&Recommendations::capabilities)},
                                                {"chat_model", jr::member(&Recommendations::chat_model)},
                                                {"image_model", jr::member(&Recommendations::image_model)},
                                                {"video_model", jr::member(&Recommendations::video_model)},
                                            });
  return t;
}

Capabilities assess_capabilities(const SystemInfo& info) {
  Capabilities c;
  // With no GPU every field keeps its default: Unsupported, no features and 0 GiB. Only the name
  // text is set.
  if (info.gpus.empty()) {
    c.gpu_name = "No GPU detected";
    return c;
  }
  // The largest memory wins; of equals, the one listed last.
  const GpuInfo* best = &info.gpus.front();
  // Starting from the first entry keeps best valid; that entry is then compared with itself on the
  // first pass.
  for (const auto& g : info.gpus)
    if (g.vram_total_mb >= best->vram_total_mb) best = &g;
  const double x = gib_of(*best);
  c.tier = tier_for(x);
  // chat and min_vram_met share the 8.0 bound, so both are true exactly when the tier is at least
  // Entry. image needs Basic (10 GiB) and video needs Standard (15 GiB), comparisons that rely on
  // enum order. For example, 12288 MB gives 12.0 GiB, which is Basic: chat and image but no video.
  c.chat = x >= 8.0;
  c.image_gen = c.tier >= HardwareTier::Basic;
  c.video_gen = c.tier >= HardwareTier::Standard;
  c.min_vram_met = x >= 8.0;
  c.vram_gb = x;
  c.gpu_name = best->name;
  return c;
}

Recommendations recommended_models(HardwareTier tier, const SystemInfo& info) {
  // The tier's underlying value picks the row, and the five enumerators match the five rows.
  const TierRow& row = kTable[static_cast<std::size_t>(tier)];
  Recommendations r;
  r.tier = tier;
  // The tier passed in need not equal the assessed one, and the result carries both.
  r.capabilities = assess_capabilities(info);
  r.chat_model = model(row.chat);
  if (row.image) r.image_model = model(*row.image);
  if (row.video) r.video_model = model(*row.video);
  return r;
}

Recommendations recommend_for_system(const SystemInfo& info) {
  double x = 0.0;
  // Uses the same largest-memory figure as assess_capabilities, so for the same info the tier
  // matches capabilities.tier. With no GPUs, x stays 0.0, which already rates Unsupported.
  for (const auto& g : info.gpus) x = std::max(x, gib_of(g));
  return recommended_models(info.gpus.empty() ? HardwareTier::Unsupported : tier_for(x), info);
}

}  // namespace tv::setup
