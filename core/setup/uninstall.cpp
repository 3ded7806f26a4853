#include "core/setup/uninstall.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/setup/scan.hpp"
#include "core/util/log.hpp"
#include "core/wsl/command.hpp"
#include "core/wsl/session.hpp"
#include "core/wsl/wsl_text.hpp"
#include "platform/file_tree.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tv::setup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tolvanger::setup::uninstall";

// wsl.exe's own messages are UTF-16LE, a program's inside it UTF-8; the
// user reads one line, never NULs.
std::string message_text(std::string_view bytes) {
  std::string joined;
  for (const auto& line : wsl::wsl_output_lines(wsl::decode_wsl_output(bytes))) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  return joined;
}

// The error output, or what it printed on standard output when that is empty.
std::string failure_text(const platform::Output& o) {
  std::string err = message_text(o.err);
  return err.empty() ? message_text(o.out) : err;
}

platform::Command folder_removal(const std::string& distro) {
  return wsl::bash_command_in(distro, "rm -rf ~/.tolvanger");
}

void remove_folder_inside(const std::string& distro, UninstallResult& r) {
  auto o = platform::run(folder_removal(distro));
  if (!o) {
    r.errors.push_back(fmt::format("Failed to run WSL cleanup: {}", o.error().message()));
    return;
  }
  r.wsl_cleaned = true;
  if (o->exit_code != 0) {
    r.errors.push_back(fmt::format("WSL cleanup partial: {}", failure_text(*o)));
    return;
  }
  log::info(kTarget, "Tolvanger WSL components removed");
}

void unregister(const std::string& distro, UninstallResult& r) {
  log::info(kTarget, "Unregistering WSL distro: {}", distro);
  (void)platform::run(folder_removal(distro));
  auto o = platform::run(wsl::wsl_command({"--unregister", distro}));
  if (!o) {
    r.errors.push_back(fmt::format("Failed to run wsl --unregister: {}", o.error().message()));
    return;
  }
  if (o->exit_code != 0) {
    r.errors.push_back(fmt::format("Failed to unregister {}: {}", distro, failure_text(*o)));
    return;
  }
  log::info(kTarget, "WSL distro {} unregistered", distro);
  r.wsl_cleaned = true;
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return fs::absolute(p, ec).lexically_normal();
  return c.lexically_normal();
}

// `outer` is `inner` or one of the folders above it.
bool holds(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// Something stands at `p` (a link counts, wherever it leads).
bool exists_here(const fs::path& p) {
  auto info = platform::file_info(p, platform::Links::own);
  return info && *info;
}

std::string path_text(const fs::path& p) { return platform::path_to_utf8(p); }

// The folder a configured path names, written one way: without "." steps
// or a separator at the end. "LINK/" and "LINK/." lead through the link, so
// that a link would be taken for its folder (measured and emptied through,
// then never removed); ".." stays, since it means something else after a link.
fs::path plain_folder(const fs::path& p) {
  fs::path out = p.root_path();
  for (const auto& part : p.relative_path())
    if (!part.empty() && part != ".") out /= part;
  return out.empty() ? p : out;
}

void delete_models(const AppConfig& config, const fs::path& app_data, UninstallResult& r) {
  const fs::path& models = config.models_dir;
  if (models.empty()) return;
  auto own = platform::file_info(models, platform::Links::own);
  if (!own || !*own) return;
  const auto failed = [&](std::string_view why) {
    r.errors.push_back(fmt::format("Failed to delete models dir {}: {}", path_text(models), why));
  };
  // What the size counted is what goes: when the models folder is a link
  // (to a bigger disk, say), the folder it leads to, resolved once so that
  // the guards judge the very folder that is removed, and then the link.
  const bool is_link = (*own)->kind == platform::FileKind::link;
  fs::path target = models;
  if (is_link) {
    auto led_to = platform::file_info(models);
    if (led_to && !*led_to) return;  // a link that leads nowhere: nothing was counted, nothing is there
    auto real = platform::real_path(models);
    if (!real) return failed(real.error().message());
    target = *real;
  }
  if (auto why = models_dir_refusal(target, config.outputs_dir, app_data, platform::home_dir().value_or(fs::path())))
    return failed(*why);
  // Links inside are removed as links, never what they lead to.
  if (auto removed = platform::remove_tree(target); !removed) return failed(removed.error().message());
  // The models are gone now, whatever becomes of a link to them.
  r.models_deleted = true;
  if (is_link)
    if (auto removed = platform::remove_tree(models); !removed) return failed(removed.error().message());
}

// Removes everything under `dir` but the folders in `keep` (and what lies
// above them); `dir` itself goes when nothing is kept in it. The first
// failure's text, if any.
std::optional<std::string> remove_except(const fs::path& dir, const std::vector<fs::path>& keep) {
  auto entries = platform::list_folder(dir);
  if (!entries) return entries.error().message();
  std::optional<std::string> first;
  bool kept = false;
  for (const auto& e : *entries) {
    const fs::path p = dir / platform::path_from_utf8(e.name);
    bool inside = false, same = false;
    for (const auto& k : keep) {
      same = same || k == p;
      inside = inside || holds(p, k);
    }
    const bool real_dir = e.kind == platform::FileKind::directory;
    if (same || (inside && !real_dir)) {
      kept = true;
      continue;
    }
    std::optional<std::string> err;
    if (inside) {
      err = remove_except(p, keep);
      kept = true;
    } else if (auto removed = platform::remove_tree(p); !removed) {
      err = removed.error().message();
    }
    if (err && !first) first = err;
  }
  if (!kept && !first)
    if (auto removed = platform::remove_tree(dir); !removed) first = removed.error().message();
  return first;
}

void remove_app_data(const AppConfig& config, const fs::path& app_data, UninstallResult& r) {
  if (!exists_here(app_data)) {
    r.config_cleaned = true;
    return;
  }
  const fs::path base = resolved(app_data);
  std::vector<fs::path> keep;
  for (const auto& p : {config.outputs_dir, config.models_dir}) {
    if (p.empty()) continue;
    const fs::path k = resolved(p);
    if (k == base) {
      r.errors.push_back(
          fmt::format("Failed to remove config dir {}: it is also the outputs or models folder", path_text(app_data)));
      return;
    }
    if (holds(base, k)) keep.push_back(k);
  }
  if (auto why = remove_except(base, keep)) {
    r.errors.push_back(fmt::format("Failed to remove config dir {}: {}", path_text(app_data), *why));
    return;
  }
  log::info(kTarget, "Config directory removed: {}", path_text(app_data));
  r.config_cleaned = true;
}

}  // namespace

const json_record::Table<UninstallResult>& UninstallResult::record_table() {
  namespace jr = json_record;
  static const jr::Table<UninstallResult> t("UninstallResult",
                                            {
                                                {"wsl_cleaned", jr::member(&UninstallResult::wsl_cleaned)},
                                                {"config_cleaned", jr::member(&UninstallResult::config_cleaned)},
                                                {"models_deleted", jr::member(&UninstallResult::models_deleted)},
                                                {"errors", jr::member(&UninstallResult::errors)},
                                            });
  return t;
}

UninstallResult run_uninstall(bool delete_models_too) {
  UninstallResult r;
  AppConfig config = wsl::load_config().value_or(AppConfig::default_config());
  config.models_dir = plain_folder(config.models_dir);
  const auto scan = ScanResult::load();
  const fs::path app_data = platform::app_data_dir();

  // Only a distribution that setup itself installed goes as a whole.
  if (scan && !scan->wsl.ubuntu_preexisted && config.wsl_distro == "Ubuntu") {
    unregister(config.wsl_distro, r);
  } else {
    if (scan && scan->wsl.ubuntu_preexisted)
      log::info(kTarget, "Ubuntu was pre-existing, removing only Tolvanger components");
    remove_folder_inside(config.wsl_distro, r);
  }
  if (delete_models_too) delete_models(config, app_data, r);
  remove_app_data(config, app_data, r);
  return r;
}

std::optional<std::string> models_dir_refusal(const fs::path& models, const fs::path& outputs, const fs::path& app_data,
                                              const fs::path& home) {
  const fs::path m = resolved(models);
  if (m == m.root_path()) return "refusing to delete a filesystem root";
  if (!home.empty() && holds(m, resolved(home))) return "refusing to delete the home folder or a folder that holds it";
  if (!outputs.empty() && holds(m, resolved(outputs)))
    return "refusing to delete a folder that holds the outputs folder";
  if (holds(m, resolved(app_data))) return "refusing to delete a folder that holds the application data";
  return std::nullopt;
}

std::uint64_t dir_size(const fs::path& dir) {
  auto entries = platform::list_folder(dir);
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const auto& e : *entries) {
    const fs::path p = dir / platform::path_from_utf8(e.name);
    auto info = platform::file_info(p, platform::Links::own);
    if (!info || !*info) continue;
    if ((*info)->kind == platform::FileKind::directory)
      total += dir_size(p);
    else
      total += (*info)->size;
  }
  return total;
}

std::uint64_t models_dir_size() {
  return dir_size(plain_folder(wsl::load_config().value_or(AppConfig::default_config()).models_dir));
}

}  // namespace tv::setup
