#pragma once
// The application assembled around a host: its context, its command table,
// the framework with the plugins, in the order the application registers them.
#include <memory>
#include <optional>

#include "core/setup/steps/list.hpp"
#include "desktop/shell/framework.hpp"
#include "desktop/shell/host_services.hpp"
#include "desktop/shell/plugins/updater.hpp"

namespace tv {

struct Application {
  shell::AppContext context;
  shell::CommandTable commands;
  shell::HostServices services;
  std::unique_ptr<shell::Framework> framework;
};

// Registers every application command in `table`; the setup commands drive
// `setup_steps`.
void register_commands(shell::CommandTable& table, setup::StepList setup_steps = setup::make_step_list());

// Builds the application for one host. The context is built by the caller
// (start-up builds it on a thread of its own). The updater's options and the
// setup steps are the product's unless a test host gives its own.
std::unique_ptr<Application> make_application(shell::AppContext context, shell::MainLoop& loop, shell::Host& host,
                                              shell::HostServices services = {},
                                              std::optional<shell::UpdaterOptions> updater = std::nullopt,
                                              setup::StepList setup_steps = setup::make_step_list());

}  // namespace tv
