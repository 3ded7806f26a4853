#include "core/setup/state.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/setup/state_reader.hpp"
#include "platform/files.hpp"
#include "core/util/json.hpp"
#include "core/util/rfc3339.hpp"
#include "core/util/text.hpp"
#include "platform/paths.hpp"

namespace tv::setup {
namespace {

struct StepNames {
  std::string_view name, display;
};
constexpr StepNames kStepNames[] = {
    {"enable_wsl", "EnableWsl"},     {"system_packages", "SystemPackages"}, {"gpu_verification", "GpuVerification"},
    {"cuda_toolkit", "CudaToolkit"}, {"llama_cpp", "LlamaCpp"},             {"comfy_ui", "ComfyUi"},
    {"orchestrator", "Orchestrator"}, {"wsl_config", "WslConfig"},
};
constexpr std::string_view kStatusNames[] = {"pending", "running", "completed", "failed", "skipped"};

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string step_list_text() {
  std::string out;
  for (auto id : kAllSteps) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", step_name(id));
  return out;
}

std::expected<std::optional<std::string>, std::string> opt_string_arg(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  return read_json<std::string>(v);
}

// Steps that a live run in this process owns, counted (two commands may run
// the same step at once).
std::mutex g_live_mutex;
std::map<SetupStepId, int> g_live;

}  // namespace

std::string_view step_name(SetupStepId id) { return kStepNames[static_cast<std::size_t>(id)].name; }
std::string_view step_display_name(SetupStepId id) { return kStepNames[static_cast<std::size_t>(id)].display; }
std::optional<SetupStepId> step_from_name(std::string_view name) {
  for (auto id : kAllSteps)
    if (step_name(id) == name) return id;
  return std::nullopt;
}

std::string_view status_name(StepStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }
std::optional<StepStatus> status_from_name(std::string_view name) {
  for (std::size_t k = 0; k < std::size(kStatusNames); ++k)
    if (kStatusNames[k] == name) return static_cast<StepStatus>(k);
  return std::nullopt;
}

std::expected<SetupStepId, std::string> step_id_from_arg(const Json& v) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = &v.begin().key();
  } else {
    return std::unexpected(invalid_type(v, fmt::format("a step id (one of {})", step_list_text())));
  }
  if (auto id = step_from_name(*name)) return *id;
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *name, step_list_text()));
}

std::expected<SetupUserConfig, std::string> SetupUserConfig::from_arg(const Json& v) {
  SetupUserConfig uc;
  if (v.is_object()) {
    for (auto [key, field] : {std::pair{"models_dir", &uc.models_dir}, std::pair{"wsl_distro", &uc.wsl_distro}}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      auto s = opt_string_arg(*it);
      if (!s) return std::unexpected(s.error());
      *field = std::move(*s);
    }
    return uc;
  }
  if (v.is_array()) {
    if (v.size() < 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct SetupUserConfig with 2 elements", v.size()));
    if (v.size() > 2) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    auto a = opt_string_arg(v[0]);
    if (!a) return std::unexpected(a.error());
    auto b = opt_string_arg(v[1]);
    if (!b) return std::unexpected(b.error());
    uc.models_dir = std::move(*a);
    uc.wsl_distro = std::move(*b);
    return uc;
  }
  return std::unexpected(invalid_type(v, "struct SetupUserConfig"));
}

std::filesystem::path SetupState::path() { return platform::app_data_dir() / kStateFileName; }

SetupState SetupState::fresh() {
  SetupState st;
  for (auto id : kAllSteps) st.steps.emplace_back(id, StepState{});
  st.user_config.wsl_distro = "Ubuntu";
  return st;
}

Result<SetupState> SetupState::parse(std::string_view text) { return detail::read_state_text(text); }

Result<SetupState> SetupState::load() {
  const auto file = path();
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return fresh();

  auto text = platform::read_file(file);
  if (!text) return fail(text.error());
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");

  auto st = parse(*text);
  if (!st) return st;
  for (auto& [id, step] : st->steps) {
    if (step.status != StepStatus::running || LiveStepRun::is_live(id)) continue;
    step.status = StepStatus::failed;
    step.error = std::string(kInterrupted);
  }
  return st;
}

Result<void> SetupState::save() const {
  const auto file = path();
  if (auto dir = platform::create_private_dir(file.parent_path()); !dir) return dir;
  return platform::write_file_atomic(file, to_file_text(), 0600);
}

Json SetupState::to_json() const {
  Json steps_obj = Json::object();
  for (const auto& [id, s] : steps) {
    Json rec = Json::object();
    rec["status"] = status_name(s.status);
    rec["error"] = opt(s.error);
    rec["started_at"] = opt(s.started_at);
    rec["completed_at"] = opt(s.completed_at);
    rec["attempts"] = s.attempts;
    steps_obj[std::string(step_name(id))] = std::move(rec);
  }
  Json uc = Json::object();
  uc["models_dir"] = opt(user_config.models_dir);
  uc["wsl_distro"] = opt(user_config.wsl_distro);
  Json out = Json::object();
  out["version"] = version;
  out["started_at"] = opt(started_at);
  out["completed_at"] = opt(completed_at);
  out["steps"] = std::move(steps_obj);
  out["pending_reboot"] = pending_reboot;
  out["user_config"] = std::move(uc);
  return out;
}

std::string SetupState::to_file_text() const {
  return to_json().dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string SetupState::to_json_text() const {
  return to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
}

StepState* SetupState::find(SetupStepId id) {
  for (auto& [have, s] : steps)
    if (have == id) return &s;
  return nullptr;
}

const StepState* SetupState::find(SetupStepId id) const {
  for (const auto& [have, s] : steps)
    if (have == id) return &s;
  return nullptr;
}

Result<StepState*> SetupState::step(SetupStepId id) {
  if (auto* s = find(id)) return s;
  return fail(std::string(kMissingStep));
}

Result<void> SetupState::reset_step(SetupStepId id) {
  auto s = step(id);
  if (!s) return fail(s.error());
  (*s)->status = StepStatus::pending;
  (*s)->error.reset();
  return {};
}

Result<void> SetupState::mark_running(SetupStepId id) {
  auto s = step(id);
  if (!s) return fail(s.error());
  (*s)->status = StepStatus::running;
  (*s)->error.reset();
  (*s)->started_at = time::now_rfc3339();
  (*s)->attempts += 1;
  return {};
}

Result<void> SetupState::mark_completed(SetupStepId id) {
  auto s = step(id);
  if (!s) return fail(s.error());
  (*s)->status = StepStatus::completed;
  (*s)->error.reset();
  (*s)->completed_at = time::now_rfc3339();
  return {};
}

Result<void> SetupState::mark_failed(SetupStepId id, std::string error) {
  auto s = step(id);
  if (!s) return fail(s.error());
  (*s)->status = StepStatus::failed;
  (*s)->error = std::move(error);
  return {};
}

bool SetupState::all_done() const {
  for (const auto& [id, s] : steps)
    if (s.status != StepStatus::completed && s.status != StepStatus::skipped) return false;
  return true;
}

LiveStepRun::LiveStepRun(SetupStepId id) : id_(id) {
  std::lock_guard lock(g_live_mutex);
  ++g_live[id_];
}

LiveStepRun::~LiveStepRun() {
  std::lock_guard lock(g_live_mutex);
  if (--g_live[id_] <= 0) g_live.erase(id_);
}

bool LiveStepRun::is_live(SetupStepId id) {
  std::lock_guard lock(g_live_mutex);
  return g_live.contains(id);
}

}  // namespace tv::setup
