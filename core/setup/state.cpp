#include "core/setup/state.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/util/json.hpp"
#include "core/util/json_file.hpp"
#include "core/util/rfc3339.hpp"
#include "platform/paths.hpp"

namespace tv::setup {
namespace {

constexpr std::string_view kStepDisplayNames[] = {
#define TV_STEP_DISPLAY_NAME(id, display) display,
    TV_SETUP_STEPS(TV_STEP_DISPLAY_NAME)
#undef TV_STEP_DISPLAY_NAME
};

using Steps = std::vector<std::pair<SetupStepId, StepState>>;

// The steps map: keys are step names; a key given twice keeps its first place
// and its last value.
json_record::Read<Steps> read_steps(const json_record::Context& c, const json_record::Node& n) {
  if (n.kind != json_record::Node::Kind::object) return std::unexpected(c.invalid_type(n, "a map"));
  Steps steps;
  auto r = json_record::for_each_member(
      c, n, [&](const std::string& key, std::size_t key_at, const json_record::Node& v) -> json_record::Check {
        auto id = step_from_name(key);
        if (!id)
          return std::unexpected(
              c.at(key_at, json_record::unknown_variant(key, json_record::enum_names<SetupStepId>())));
        StepState st;
        if (auto read = StepState::record_table().read(c, v, st); !read) return read;
        for (auto& [have, value] : steps) {
          if (have == *id) {
            value = std::move(st);
            return {};
          }
        }
        steps.emplace_back(*id, std::move(st));
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return steps;
}

Json write_steps(const Steps& steps) {
  Json out = Json::object();
  for (const auto& [id, s] : steps) out[std::string(step_name(id))] = StepState::record_table().to_json(s);
  return out;
}

// Steps that a live run in this process owns, counted (two commands may run
// the same step at once).
std::mutex g_live_mutex;
std::map<SetupStepId, int> g_live;

json_record::File<SetupState> state_file() { return {SetupState::path(), json_record::kStateFile}; }

}  // namespace

std::string_view step_name(SetupStepId id) { return json_record::enum_name(id); }
std::string_view step_display_name(SetupStepId id) { return kStepDisplayNames[static_cast<std::size_t>(id)]; }
std::optional<SetupStepId> step_from_name(std::string_view name) {
  return json_record::enum_from_name<SetupStepId>(name);
}

std::string_view status_name(StepStatus s) { return json_record::enum_name(s); }

const json_record::Table<StepState>& StepState::record_table() {
  using json_record::member;
  static const json_record::Table<StepState> table("StepState", {
                                                                    {"status", member(&StepState::status)},
                                                                    {"error", member(&StepState::error)},
                                                                    {"started_at", member(&StepState::started_at)},
                                                                    {"completed_at", member(&StepState::completed_at)},
                                                                    {"attempts", member(&StepState::attempts)},
                                                                });
  return table;
}

const json_record::Table<SetupUserConfig>& SetupUserConfig::record_table() {
  using json_record::member;
  static const json_record::Table<SetupUserConfig> table("SetupUserConfig",
                                                         {
                                                             {"models_dir", member(&SetupUserConfig::models_dir)},
                                                             {"wsl_distro", member(&SetupUserConfig::wsl_distro)},
                                                         });
  return table;
}

const json_record::Table<SetupState>& SetupState::record_table() {
  using json_record::member;
  static const json_record::Table<SetupState> table(
      "SetupState", {
                        {"version", member(&SetupState::version)},
                        {"started_at", member(&SetupState::started_at)},
                        {"completed_at", member(&SetupState::completed_at)},
                        {"steps", json_record::into(&SetupState::steps, read_steps, write_steps)},
                        {"pending_reboot", member(&SetupState::pending_reboot)},
                        {"user_config", member(&SetupState::user_config)},
                    });
  return table;
}

std::filesystem::path SetupState::path() { return platform::app_data_dir() / kStateFileName; }

SetupState SetupState::fresh() {
  SetupState st;
  for (auto id : kAllSteps) st.steps.emplace_back(id, StepState{});
  st.user_config.wsl_distro = "Ubuntu";
  return st;
}

Result<SetupState> SetupState::parse(std::string_view text) {
  return record_table().read_text(text, json_record::kStateFile);
}

Result<SetupState> SetupState::load() {
  auto stored = state_file().load();
  if (!stored) return fail(stored.error());
  if (!*stored) return fresh();
  auto& st = *stored;
  for (auto& [id, step] : st->steps) {
    if (step.status != StepStatus::running || LiveStepRun::is_live(id)) continue;
    step.status = StepStatus::failed;
    step.error = std::string(kInterrupted);
  }
  return std::move(*st);
}

Result<void> SetupState::save() const { return state_file().save(*this); }

Json SetupState::to_json() const { return record_table().to_json(*this); }

std::string SetupState::to_file_text() const { return record_table().to_file_text(*this); }

std::string SetupState::to_json_text() const { return dump_json(to_json()); }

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
