#include "core/setup/runner.hpp"

#include <mutex>
#include <utility>

#include "core/config/app_config.hpp"
#include "core/util/log.hpp"
#include "core/util/rfc3339.hpp"

namespace tv::setup {
namespace {

std::mutex g_step_run_mutex;

}  // namespace

std::unique_lock<std::mutex> try_claim_step_run() { return std::unique_lock(g_step_run_mutex, std::try_to_lock); }

Result<SetupRunner> SetupRunner::create(std::string distro, StepList steps) {
  auto state = SetupState::load();
  if (!state) return fail(state.error());
  return SetupRunner(std::move(*state), std::move(steps), std::move(distro));
}

std::optional<std::size_t> SetupRunner::step_index(SetupStepId id) const {
  for (std::size_t i = 0; i < steps_.size(); ++i)
    if (steps_[i].id == id) return i;
  return std::nullopt;
}

void SetupRunner::refresh_distro() {
  if (auto config = AppConfig::load()) distro_ = config->wsl_distro;
}

Result<void> SetupRunner::run_step(SetupStepId id, StepOutputSender sender) {
  const auto index = step_index(id);
  if (!index) return fail("Unknown step: {}", step_display_name(id));
  const SetupStep& step = steps_[*index];

  if (auto done = step.is_complete(distro_); done && *done) {
    if (auto r = state_.mark_completed(id); !r) return r;
    return state_.save();
  }

  if (!state_.started_at) state_.started_at = time::now_rfc3339();
  if (auto r = state_.mark_running(id); !r) return r;
  LiveStepRun live(id);
  if (auto r = state_.save(); !r) return r;

  // The step gets the only sender, which goes with the call: the reader sees
  // the output end when the step returns, before the verification runs.
  auto ran = step.run(distro_, std::exchange(sender, {}));
  const bool reboot = step.needs_reboot();
  Result<void> recorded;
  if (!ran) {
    recorded = state_.mark_failed(id, ran.error().message());
  } else if (auto ok = step.verify(distro_); ok && *ok) {
    recorded = state_.mark_completed(id);
    if (reboot) state_.pending_reboot = true;
  } else {
    recorded = state_.mark_failed(id, "Step executed but verification failed");
  }
  if (!recorded) return recorded;

  if (id == SetupStepId::enable_wsl) refresh_distro();
  if (state_.all_done() && !state_.completed_at) state_.completed_at = time::now_rfc3339();
  return state_.save();
}

Result<void> SetupRunner::check_all() {
  for (const auto& step : steps_) {
    const auto id = step.id;
    auto rec = state_.step(id);
    if (!rec) return fail(rec.error());
    const auto status = (*rec)->status;
    if (status == StepStatus::pending || status == StepStatus::failed || status == StepStatus::skipped) {
      if (auto done = step.is_complete(distro_); done && *done) {
        if (auto r = state_.mark_completed(id); !r) return r;
      }
    }
    if (id == SetupStepId::enable_wsl) {
      refresh_distro();
      if ((*rec)->status == StepStatus::completed) state_.pending_reboot = false;
    }
  }
  if (state_.all_done() && !state_.completed_at) state_.completed_at = time::now_rfc3339();
  return state_.save();
}

Result<void> SetupRunner::reset_step(SetupStepId id) {
  if (auto r = state_.reset_step(id); !r) return r;
  return state_.save();
}

}  // namespace tv::setup
