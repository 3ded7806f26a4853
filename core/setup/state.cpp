#include "core/setup/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/setup/state_reader.hpp"
#include "core/util/rfc3339.hpp"
#include "core/util/text.hpp"
#include "platform/paths.hpp"

namespace tv::setup {
namespace {

using OJson = nlohmann::ordered_json;

struct StepNames {
  std::string_view name, display;
};
constexpr StepNames kStepNames[] = {
    {"enable_wsl", "EnableWsl"},     {"system_packages", "SystemPackages"}, {"gpu_verification", "GpuVerification"},
    {"cuda_toolkit", "CudaToolkit"}, {"llama_cpp", "LlamaCpp"},             {"comfy_ui", "ComfyUi"},
    {"orchestrator", "Orchestrator"}, {"wsl_config", "WslConfig"},
};
constexpr std::string_view kStatusNames[] = {"pending", "running", "completed", "failed", "skipped"};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

OJson opt(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// How a JSON value is named when it is not what a reader expected.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string step_list_text() {
  std::string out;
  for (auto id : kAllSteps) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", step_name(id));
  return out;
}

std::expected<std::optional<std::string>, std::string> opt_string_arg(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>{v.get<std::string>()};
  return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(v)));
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

std::expected<SetupStepId, std::string> step_id_from_arg(const nlohmann::json& v) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = &v.begin().key();
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected a step id (one of {})", describe(v), step_list_text()));
  }
  if (auto id = step_from_name(*name)) return *id;
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *name, step_list_text()));
}

std::expected<SetupUserConfig, std::string> SetupUserConfig::from_arg(const nlohmann::json& v) {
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
  return std::unexpected(fmt::format("invalid type: {}, expected struct SetupUserConfig", describe(v)));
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

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, std::size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
  }
  ::close(fd);
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");

  auto st = parse(text);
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
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(os_error(ec.value()));

  const std::string text = to_file_text();
  // Written beside the file and renamed over it, so a crash mid-write never
  // leaves a torn state file behind.
  auto tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(os_error(err));
    }
    done += std::size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  return {};
}

OJson SetupState::to_json() const {
  OJson steps_obj = OJson::object();
  for (const auto& [id, s] : steps) {
    OJson rec = OJson::object();
    rec["status"] = status_name(s.status);
    rec["error"] = opt(s.error);
    rec["started_at"] = opt(s.started_at);
    rec["completed_at"] = opt(s.completed_at);
    rec["attempts"] = s.attempts;
    steps_obj[std::string(step_name(id))] = std::move(rec);
  }
  OJson uc = OJson::object();
  uc["models_dir"] = opt(user_config.models_dir);
  uc["wsl_distro"] = opt(user_config.wsl_distro);
  OJson out = OJson::object();
  out["version"] = version;
  out["started_at"] = opt(started_at);
  out["completed_at"] = opt(completed_at);
  out["steps"] = std::move(steps_obj);
  out["pending_reboot"] = pending_reboot;
  out["user_config"] = std::move(uc);
  return out;
}

std::string SetupState::to_file_text() const {
  return to_json().dump(2, ' ', false, OJson::error_handler_t::replace);
}

std::string SetupState::to_json_text() const {
  return to_json().dump(-1, ' ', false, OJson::error_handler_t::replace);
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
