// The setup wizard's commands: the setup state, running and resetting steps
// with live output, and the restart in the middle of setup.
#include <memory>

#include "core/events.hpp"
#include "core/setup/resume.hpp"
#include "core/setup/runner.hpp"
#include "core/util/log.hpp"
#include "core/wsl/session.hpp"
#include "desktop/commands/commands.hpp"
#include "platform/paths.hpp"

namespace tv {
namespace {

using setup::SetupRunner;
using setup::SetupState;
using setup::SetupStepId;
using shell::AppHandle;
using shell::Json;
using shell::RunMode;

constexpr const char* kTarget = "tolvanger::commands::setup";

Json state_json(const SetupState& st) { return st.to_json(); }

using Steps = std::shared_ptr<const setup::StepList>;

Result<SetupRunner> make_runner(const setup::StepList& steps) {
  return and_then(wsl::load_config(),
                  [&](const AppConfig& config) { return SetupRunner::create(config.wsl_distro, steps); });
}

Result<Json> run_setup_step(const AppHandle& app, SetupStepId id, const setup::StepList& steps) {
  // Claimed before the state is loaded, so the run starts from the outcome
  // of the one before it.
  auto claim = setup::try_claim_step_run();
  if (!claim.owns_lock()) return fail(std::string(setup::kStepAlreadyRunning));
  Error early;
  std::optional<SetupRunner> runner;
  if (auto config = wsl::load_config(); !config) {
    early = config.error().prefixed("Failed to load config");
  } else if (auto r = SetupRunner::create(config->wsl_distro, steps); !r) {
    early = r.error().prefixed("Failed to create setup runner");
  } else {
    runner.emplace(std::move(*r));
  }
  if (!runner) {
    // The interface still learns where things stand from the stored state.
    log::error(kTarget, "Setup step {} failed: {}", setup::step_display_name(id), early.message());
    auto st = SetupState::load();
    if (!st) return fail(early);
    return state_json(*st);
  }

  // The step's output may flood the page: its sink waits while the page is behind.
  if (auto r = runner->run_step_reporting(id, app.waiting_sink()); !r) return fail(r.error());
  return state_json(runner->state());
}

}  // namespace

void register_setup_commands(shell::CommandTable& table, setup::StepList steps, const timeouts::Limits& limits) {
  const Steps list = std::make_shared<const setup::StepList>(std::move(steps));
  table.add<>("get_setup_state", RunMode::async, {}, [](const AppHandle&) -> Result<Json> {
    auto st = SetupState::load();
    if (!st) return fail(st.error());
    return state_json(*st);
  });
  table.add<>("check_all_setup_steps", RunMode::async, {}, [list](const AppHandle&) -> Result<Json> {
    auto runner = make_runner(*list);
    if (!runner) return fail(runner.error());
    if (auto r = runner->check_all(); !r) return fail(r.error());
    return state_json(runner->state());
  });
  table.add<setup::SetupUserConfig>("set_setup_user_config", RunMode::async, {"userConfig"},
                                    [](const AppHandle&, setup::SetupUserConfig uc) -> Result<Json> {
                                      auto st = SetupState::load();
                                      if (!st) return fail(st.error());
                                      st->user_config = std::move(uc);
                                      if (auto r = st->save(); !r) return fail(r.error());
                                      return Json(nullptr);
                                    });
  table.add<SetupStepId>("run_setup_step", RunMode::async, {"stepId"},
                         [list](const AppHandle& app, SetupStepId id) { return run_setup_step(app, id, *list); });
  table.add<SetupStepId>("reset_setup_step", RunMode::async, {"stepId"},
                         [list](const AppHandle&, SetupStepId id) -> Result<Json> {
                           auto runner = make_runner(*list);
                           if (!runner) return fail(runner.error());
                           if (auto r = runner->reset_step(id); !r) return fail(r.error());
                           return state_json(runner->state());
                         });

  // The restart and the resume wait for reg, wsl.exe and the user's console:
  // on the serial lane, in order with the configuration's commands, never
  // on the main thread.
  table.add<>("restart_computer", RunMode::serial, {}, [](const AppHandle&) -> Result<Json> {
    if (auto r = setup::restart_computer(platform::executable_path()); !r) return fail(r.error());
    return Json(nullptr);
  });
  table.add<>("check_resume_after_restart", RunMode::serial, {},
              [limits](const AppHandle&) -> Result<Json> { return Json(setup::check_resume_after_restart(limits)); });
  table.add<>("has_setup_in_progress", RunMode::serial, {}, [](const AppHandle&) -> Result<Json> {
    auto r = setup::has_setup_in_progress();
    if (!r) return fail(r.error());
    return Json(*r);
  });
  table.add<>("reset_setup", RunMode::serial, {}, [](const AppHandle&) -> Result<Json> {
    setup::reset_setup();
    return Json(nullptr);
  });
}

}  // namespace tv
