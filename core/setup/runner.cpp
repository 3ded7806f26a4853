#include "core/setup/runner.hpp"

#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "core/util/log.hpp"
#include "core/util/rfc3339.hpp"
#include "core/util/task_pool.hpp"
#include "core/wsl/session.hpp"

namespace tv::setup {
namespace {

constexpr const char* kTarget = "tolvanger::setup";

std::mutex g_step_run_mutex;

void emit_status(const EventSink& sink, SetupStepId id, std::string_view status,
                 const std::optional<std::string>& error) {
  sink(events::setup_step_status,
       events::SetupStepStatusPayload{std::string(step_name(id)), std::string(status), error}.to_json());
}

// Emits every line of the channel as its own "setup-step-output", in order,
// until the last sender is gone. Lines are taken as many at a time as are
// waiting; while the sink holds the forwarder back, the step in turn waits
// on the full channel.
void forward_step_output(StepOutputReceiver receiver, const EventSink& sink, SetupStepId id) {
  constexpr std::size_t kBatch = 1024;
  events::SetupStepOutputPayload payload{std::string(step_name(id)), {}, false};
  std::vector<StepOutputLine> lines;
  while (receiver.recv_batch(lines, kBatch)) {
    for (auto& l : lines) {
      payload.line = std::move(l.line);
      payload.is_error = l.is_error;
      sink(events::setup_step_output, payload.to_json());
    }
  }
}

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
  if (auto config = wsl::load_config()) distro_ = config->wsl_distro;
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

Result<void> SetupRunner::run_step_reporting(SetupStepId id, const EventSink& sink) {
  emit_status(sink, id, "running", std::nullopt);
  auto channel = make_step_output_channel();
  std::promise<void> forwarded;
  auto forwarder_done = forwarded.get_future();
  // The sink outlives the forwarder: this call waits for it below.
  TaskPool::async_runtime().spawn(
      [receiver = std::move(channel.receiver), &sink, id, forwarded = std::move(forwarded)]() mutable {
        forward_step_output(std::move(receiver), sink, id);
        forwarded.set_value();
      });

  if (auto r = run_step(id, std::move(channel.sender)); !r)
    log::error(kTarget, "Step {} execution error: {}", step_display_name(id), r.error().message());
  // Every output line goes out before the final status.
  forwarder_done.wait();

  // A stored state without this step has no record to show: the final
  // event and the answer both report that, instead of a state that says
  // nothing about the step.
  const auto* rec = state_.find(id);
  if (!rec) {
    emit_status(sink, id, "failed", std::string(kMissingStep));
    return fail(std::string(kMissingStep));
  }
  emit_status(sink, id, status_name(rec->status), rec->error);
  return {};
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
