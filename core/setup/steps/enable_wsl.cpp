// The first setup step: WSL with a distribution that answers and has a user
// account. It installs WSL (elevated, through PowerShell) or Ubuntu (in a
// console, where the user creates the account) when needed, and records the
// distribution it ends up with in the configuration.
#include <fmt/format.h>

#include "core/setup/distro.hpp"
#include "core/setup/steps/list.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/wsl/command.hpp"
#include "core/wsl/distros.hpp"
#include "platform/process.hpp"

namespace tv::setup {
namespace {

// The elevated install, exactly as PowerShell is asked for it.
constexpr const char* kElevatedWslInstall =
    "Start-Process 'wsl.exe' -ArgumentList '--install -d Ubuntu' -Verb RunAs -Wait";

constexpr const char* kTarget = "tolvanger::setup";
constexpr auto kVerifyWait = std::chrono::seconds(3);
constexpr auto kAfterUpdateWait = std::chrono::seconds(3);
constexpr int kVerifyAttempts = 5;

// Progress lines are best effort: one that finds the queue full is dropped.
void say(const StepOutputSender& sender, std::string line) {
  (void)sender.try_send(StepOutputLine{std::move(line), false});
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool wsl_installed() {
  platform::RunOptions quiet;
  quiet.discard_output = true;
  auto r = platform::run(wsl::wsl_command({"--version"}), quiet);
  return r && r->exit_code == 0;
}

// WSL itself is missing: the elevated install through PowerShell.
Result<void> install_wsl(const StepOutputSender& sender) {
  say(sender, "Installing WSL2 with Ubuntu (this requires administrator privileges)...");
  say(sender,
      "A setup window will appear — please create your Ubuntu username and password, then close the terminal window "
      "to continue.");
  auto ps = platform::run(platform::Command{"powershell.exe", {"-Command", kElevatedWslInstall}, {}, {}});
  if (!ps) return fail_from(ps.error(), "Failed to run WSL2 install");
  if (ps->exit_code != 0) {
    // Most often the user declined the elevation: nothing was installed, and
    // counting the step done would only lead to a pointless restart.
    std::string line = fmt::format("WSL2 install returned non-zero: {}", text::utf8_lossy(ps->err));
    say(sender, line);
    return fail(std::move(line));
  }
  say(sender, "WSL2 installation command completed.");
  if (auto d = find_accessible_distro()) {
    say(sender, fmt::format("WSL2 with {} is ready!", *d));
    remember_distro(*d);
  } else {
    say(sender, "WSL2 installation initiated. A system restart is required.");
  }
  return {};
}

// WSL is there but nothing answers: the console install of Ubuntu.
void install_ubuntu(const StepOutputSender& sender, const PauseFn& pause) {
  const auto names = wsl::list_wsl_distros();
  if (!names.empty())
    say(sender, fmt::format("WSL2 is enabled with distros: {}. None are Ubuntu-based.", join(names)));
  else
    say(sender, "WSL2 is enabled but no distros are registered.");
  say(sender, "Attempting to install Ubuntu...");
  say(sender,
      "Installing Ubuntu — a setup window will appear. Please create your username and password, then close the "
      "terminal window to continue.");
  auto install = platform::run_console(wsl::wsl_command({"--install", "-d", "Ubuntu"}));
  if (!install)
    say(sender, fmt::format("Ubuntu install error: {}", install.error().message()));
  else
    say(sender, fmt::format("Ubuntu install exited with: {}", exit_status_text(static_cast<std::uint32_t>(*install))));

  say(sender, "Updating WSL...");
  platform::RunOptions quiet;
  quiet.discard_output = true;
  (void)platform::run(wsl::wsl_command({"--update"}), quiet);
  pause(kAfterUpdateWait);

  const bool answering = probe_distro("Ubuntu") || find_accessible_distro().has_value();
  const auto d = find_accessible_distro();
  if (answering) {
    if (d) {
      say(sender, fmt::format("Distro ready: {}", *d));
      remember_distro(*d);
    } else {
      say(sender, "Ubuntu installed and accessible!");
    }
  } else if (d) {
    say(sender, fmt::format("Using existing distro: {}", *d));
    remember_distro(*d);
  } else {
    say(sender, "Ubuntu is registered but not yet accessible — a system restart is required.");
  }
}

// Nothing answers yet: the result only counts after a restart.
bool needs_reboot() { return !find_accessible_distro().has_value(); }

Result<bool> is_complete(const std::string& distro) {
  if (probe_distro(distro) && distro_has_user(distro)) return true;
  if (auto d = find_accessible_distro(); d && distro_has_user(*d)) {
    remember_distro(*d);
    return true;
  }
  return false;
}

Result<void> run(const std::string& distro, const StepOutputSender& sender, const PauseFn& pause) {
  if (auto d = find_accessible_distro()) {
    say(sender, fmt::format("Found existing WSL2 distro: {}", *d));
    if (*d != distro) {
      say(sender, fmt::format("Using {} instead of {}", *d, distro));
      remember_distro(*d);
    }
    say(sender, "WSL2 is ready!");
    return {};
  }
  if (!wsl_installed()) return install_wsl(sender);
  install_ubuntu(sender, pause);
  return {};
}

Result<bool> verify(const std::string& distro, const PauseFn& pause) {
  for (int attempt = 1; attempt <= kVerifyAttempts; ++attempt) {
    std::optional<std::string> candidate;
    if (probe_distro(distro))
      candidate = distro;
    else
      candidate = find_accessible_distro();
    if (candidate) {
      const std::string& d = *candidate;
      if (distro_has_user(d)) {
        if (d != distro) remember_distro(d);
        return true;
      }
      log::info(kTarget, "WSL verify: distro {} accessible but no user in /home/ — launching first-run setup", d);
      launch_first_run(d);
      if (!distro_has_user(d)) return false;
      if (d != distro) remember_distro(d);
      return true;
    }
    if (attempt < kVerifyAttempts) {
      log::info(kTarget, "WSL verify attempt {}/5 — waiting 3s...", attempt);
      pause(kVerifyWait);
    }
  }
  log::info(kTarget, "WSL verify: no distro accessible after 5 attempts, marking as needing reboot");
  return true;
}

}  // namespace

SetupStep enable_wsl_step(const PauseFn& pause) {
  return {
      .id = SetupStepId::enable_wsl,
      .name = "Enable WSL2",
      .description = "Install Windows Subsystem for Linux with Ubuntu",
      .requires_admin = true,
      .needs_reboot = needs_reboot,
      .is_complete = is_complete,
      .run = [pause](const std::string& distro, const StepOutputSender& sender) { return run(distro, sender, pause); },
      .verify = [pause](const std::string& distro) { return verify(distro, pause); }};
}

}  // namespace tv::setup
