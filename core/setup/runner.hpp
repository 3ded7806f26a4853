#pragma once
// The working set of one setup command: the state loaded from its file, the
// step list, and the distribution every step works in.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/setup/state.hpp"
#include "core/setup/step.hpp"

namespace tv::setup {

// One setup step runs at a time in this process: the state file has no lock,
// and two runs would each save over the other's outcome. The claim is held
// for the whole run; it does not own the lock while another run holds it.
[[nodiscard]] std::unique_lock<std::mutex> try_claim_step_run();

inline constexpr std::string_view kStepAlreadyRunning =
    "Another setup step is still running; wait for it to finish before starting one";

class SetupRunner {
 public:
  SetupRunner(SetupState state, StepList steps, std::string distro)
      : state_(std::move(state)), steps_(std::move(steps)), distro_(std::move(distro)) {}

  // Loads the state (its error unchanged); the runner drives its own copy
  // of `steps`.
  [[nodiscard]] static Result<SetupRunner> create(std::string distro, StepList steps);

  [[nodiscard]] std::optional<std::size_t> step_index(SetupStepId id) const;

  // Runs one step unless its work is there already, recording the outcome in
  // the state and saving it. The sender is dropped when this returns.
  [[nodiscard]] Result<void> run_step(SetupStepId id, StepOutputSender sender);

  // run_step with its events, through `sink` in this order: the step's
  // "setup-step-status" running, every line it prints as its own
  // "setup-step-output", then its final status. A step can print far faster
  // than a page takes lines in, so `sink` should hold this thread back while
  // the listener is far behind; the step then waits on its full channel. A
  // run that fails is logged and shows in the final status; the call fails
  // only when the state has no record of the step (the final event says so).
  [[nodiscard]] Result<void> run_step_reporting(SetupStepId id, const EventSink& sink);

  // Asks every pending, failed or skipped step whether its work is there.
  [[nodiscard]] Result<void> check_all();

  // Sets the step back to pending and saves.
  [[nodiscard]] Result<void> reset_step(SetupStepId id);

  [[nodiscard]] SetupState& state() { return state_; }
  [[nodiscard]] const SetupState& state() const { return state_; }
  [[nodiscard]] const std::string& distro() const { return distro_; }
  [[nodiscard]] const StepList& steps() const { return steps_; }

 private:
  // The WSL step may have settled on another distribution.
  void refresh_distro();

  SetupState state_;
  StepList steps_;
  std::string distro_;
};

}  // namespace tv::setup
