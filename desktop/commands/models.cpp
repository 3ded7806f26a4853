// The model commands: the installed models (list, delete, Linux path), import
// and folder scan, and checkpoint and LoRA family detection. Each loads the
// configuration and opens its own registry connection on the worker it runs
// on; nothing is kept between calls.
#include "core/models/catalog.hpp"
#include "core/models/detection.hpp"
#include "core/models/import_scan.hpp"
#include "core/wsl/session.hpp"
#include "desktop/commands/commands.hpp"

namespace tv {
namespace {

using shell::AppHandle;
using shell::Json;
using shell::RunMode;

}  // namespace

void register_model_commands(shell::CommandTable& table) {
  table.add<>("list_models", RunMode::async, {}, [](const AppHandle&) {
    return and_then(wsl::load_config(), [](const AppConfig& config) -> Result<Json> {
      auto list = models::list_models(config.models_dir);
      if (!list) return fail(list.error());
      return models::to_json(*list);
    });
  });
  table.add<std::string>("delete_model", RunMode::async, {"modelId"}, [](const AppHandle&, const std::string& id) {
    return and_then(wsl::load_config(), [&](const AppConfig& config) -> Result<Json> {
      if (auto r = models::delete_model(config.models_dir, id); !r) return fail(r.error());
      return Json(nullptr);
    });
  });
  table.add<std::string>("get_model_wsl_path", RunMode::async, {"modelId"},
                         [](const AppHandle&, const std::string& id) {
                           return and_then(wsl::load_config(), [&](const AppConfig& config) -> Result<Json> {
                             auto path = models::get_model_wsl_path(config.models_dir, id);
                             if (!path) return fail(path.error());
                             return Json(*path);
                           });
                         });
  table.add<std::string, models::ModelType>(
      "import_model", RunMode::async, {"filePath", "modelType"},
      [](const AppHandle&, const std::string& file_path, models::ModelType type) {
        return and_then(wsl::load_config(), [&](const AppConfig& config) -> Result<Json> {
          auto record = models::import_model(config.models_dir, file_path, type);
          if (!record) return fail(record.error());
          return record->to_json();
        });
      });
  table.add<>("scan_model_folders", RunMode::async, {}, [](const AppHandle&) {
    return and_then(wsl::load_config(), [](const AppConfig& config) -> Result<Json> {
      auto found = models::scan_model_folders(config.models_dir);
      if (!found) return fail(found.error());
      return models::to_json(*found);
    });
  });
  table.add<std::string>("detect_checkpoint_type", RunMode::async, {"filename"},
                         [](const AppHandle&, const std::string& name) -> Result<Json> {
                           // The name alone often answers: no configuration is loaded then.
                           auto arch = models::detect_checkpoint_type(name, [] {
                             return transform(wsl::load_config(), [](const AppConfig& c) { return c.models_dir; });
                           });
                           if (!arch) return fail(arch.error());
                           return Json(*arch);
                         });
  table.add<std::string>("detect_lora_type", RunMode::async, {"filename"},
                         [](const AppHandle&, const std::string& name) {
                           return and_then(wsl::load_config(), [&](const AppConfig& config) -> Result<Json> {
                             auto result = models::detect_lora_type(name, config.models_dir);
                             if (!result) return fail(result.error());
                             return result->to_json();
                           });
                         });
}

}  // namespace tv
