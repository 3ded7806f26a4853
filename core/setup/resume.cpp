#include "core/setup/resume.hpp"

#include "core/setup/distro.hpp"
#include "core/setup/state.hpp"
#include "core/util/log.hpp"
#include "core/util/quick_run.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/session.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tv::setup {
namespace {

// The records belong with the setup commands that run the resume.
constexpr const char* kTarget = "tolvanger::commands::setup";

// A reg run whose output nobody reads; the exit code, when it ended in time.
std::optional<int> reg(std::vector<std::string> args, const timeouts::Limits& limits = {}) {
  auto r =
      run_quick(platform::Command{"reg", std::move(args), {}, {}}, platform::RunOptions{.timeout = limits.quick_run});
  if (!r) return std::nullopt;
  return r->exit_code;
}

void delete_resume_value(const timeouts::Limits& limits = {}) {
  (void)reg({"delete", kRunKey, "/v", kResumeValue, "/f"}, limits);
}

void update_state_after_resume(bool user_exists) {
  auto state = SetupState::load();
  if (!state) {
    log::debug(kTarget, "resume leaves the setup state alone: {}", state.error().full());
    return;
  }
  if (user_exists) {
    if (auto* wsl = state->find(SetupStepId::enable_wsl)) {
      if (wsl->status != StepStatus::completed) {
        wsl->status = StepStatus::completed;
        wsl->completed_at = "resumed-after-restart";
      }
      wsl->attempts = 1;
    }
  }
  for (auto& [id, s] : state->steps) {
    if (s.status != StepStatus::pending && s.status != StepStatus::failed) continue;
    s.attempts = 0;
    s.error.reset();
  }
  state->pending_reboot = false;
  if (auto saved = state->save(); !saved)
    log::debug(kTarget, "resume could not save the state: {}", saved.error().full());
}

}  // namespace

Result<void> restart_computer(const std::optional<std::filesystem::path>& executable) {
  if (executable) {
    // Quoted, so that a path with spaces stays one program when started.
    const std::string data = "\"" + platform::path_to_utf8(*executable) + "\"";
    (void)reg({"add", kRunKey, "/v", kResumeValue, "/t", "REG_SZ", "/d", data, "/f"});
  }
  return platform::spawn_detached(platform::Command{"shutdown.exe", {"/r", "/t", "5", "/c", kRestartComment}, {}, {}});
}

bool check_resume_after_restart(const timeouts::Limits& limits) {
  auto found = reg({"query", kRunKey, "/v", kResumeValue}, limits);
  if (!found || *found != 0) return false;
  delete_resume_value(limits);

  bool user_exists = false;
  // Each wsl.exe of the search is bounded; the first start in a console
  // below is not: the user takes the time the account takes.
  if (auto d = find_accessible_distro(Wait::quick(limits))) {
    log::info(kTarget, "Resume: detected accessible distro: {}", *d);
    if (distro_has_user(*d, Wait::quick(limits))) {
      user_exists = true;
    } else {
      log::info(kTarget, "Resume: distro {} has no user — launching first-run setup", *d);
      launch_first_run(*d);
      if (distro_has_user(*d, Wait::quick(limits))) {
        log::info(kTarget, "Resume: user created in {}", *d);
        user_exists = true;
      } else {
        log::warn(kTarget, "Resume: user still not created after first-run");
      }
    }
    remember_distro(*d);
  }
  update_state_after_resume(user_exists);
  return true;
}

Result<bool> has_setup_in_progress() {
  auto state = SetupState::load();
  if (!state) return fail(state.error());
  if (state->completed_at) return false;
  if (state->started_at) return true;
  for (const auto& [id, s] : state->steps)
    if (s.status != StepStatus::pending) return true;
  return false;
}

void reset_setup() {
  const auto file = SetupState::path();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) std::filesystem::remove(file, ec);
  delete_resume_value();
  if (auto config = wsl::load_config()) {
    config->first_run_complete = false;
    (void)config->save();
  }
}

}  // namespace tv::setup
