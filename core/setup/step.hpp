#pragma once
// What a setup step is, and the channel that carries a running step's output
// lines to the window (the ways a step acts inside the distribution are in
// core/setup/wsl_script.hpp, the eight steps in core/setup/steps/).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/setup/state.hpp"
#include "core/util/channel.hpp"

namespace tv::setup {

struct StepOutputLine {
  std::string line;       // without its line end
  bool is_error = false;  // true for the script's standard error

  friend bool operator==(const StepOutputLine&, const StepOutputLine&) = default;
};

// The channel that carries a running step's output lines to the window.
using StepOutputSender = channel::Sender<StepOutputLine>;
using StepOutputReceiver = channel::Receiver<StepOutputLine>;
using StepOutputChannel = channel::Pair<StepOutputLine>;

inline constexpr std::size_t kStepOutputCapacity = 256;

[[nodiscard]] inline StepOutputChannel make_step_output_channel(std::size_t capacity = kStepOutputCapacity) {
  return channel::make<StepOutputLine>(capacity);
}

// One setup step: who it is and what it does, as values. Each step's file
// builds its own, with every operation filled in. The operations keep
// nothing between calls: what they need comes in the arguments. Those that
// take the distribution run on the caller's worker thread and may block it
// for as long as the programs they start run.
struct SetupStep {
  SetupStepId id{};
  std::string name;
  std::string description;
  bool requires_admin = false;
  // Asked once after each run, before the verification: the result only
  // counts after a restart.
  std::function<bool()> needs_reboot;
  // Whether the step's work is there already.
  std::function<Result<bool>(const std::string& distro)> is_complete;
  // Does the work, sending its output lines. The sender goes with the call:
  // the reader sees the output end when the run returns.
  std::function<Result<void>(const std::string& distro, StepOutputSender sender)> run;
  // Checks the work after a successful run.
  std::function<Result<bool>(const std::string& distro)> verify;
};

// The steps one runner drives, in step order.
using StepList = std::vector<SetupStep>;

}  // namespace tv::setup
