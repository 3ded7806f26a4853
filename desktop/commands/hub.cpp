// The hub commands: search, a repository's details and files, and model
// downloads with their cancellation. Each builds its own hub client from the
// configuration's token; the only state shared between commands is the table
// of running downloads. A download runs for the whole transfer on its own
// worker of the async runtime, which grows, so no number of downloads ever
// holds up another command.
#include "core/models/hub.hpp"
#include "core/models/download.hpp"
#include "core/wsl/session.hpp"
#include "desktop/commands/commands.hpp"

namespace tv {
namespace {

using shell::AppHandle;
using shell::Json;
using shell::RunMode;

// With the configuration's token; the hub is asked without one when the
// configuration does not load.
Result<models::HfClient> hub_client() {
  auto hub = models::hub_endpoints();
  if (!hub) return fail(hub.error());
  auto config = wsl::load_config();
  return models::HfClient(config ? config->hf_token : std::nullopt, std::move(*hub));
}

}  // namespace

void register_hub_commands(shell::CommandTable& table) {
  table.add<std::string, std::optional<std::string>, std::optional<std::uint32_t>>(
      "search_hf_models", RunMode::async, {"query", "modelType", "limit"},
      [](const AppHandle&, const std::string& query, const std::optional<std::string>& type,
         std::optional<std::uint32_t> limit) -> Result<Json> {
        auto found = and_then(hub_client(), [&](const models::HfClient& client) {
          return client.search_models(query, type, limit.value_or(20));
        });
        return transform(std::move(found),
                         [](const auto& list) { return models::HfModelSummary::list_to_json_value(list); });
      });
  table.add<std::string>(
      "get_hf_model_detail", RunMode::async, {"modelId"}, [](const AppHandle&, const std::string& id) -> Result<Json> {
        auto detail =
            and_then(hub_client(), [&](const models::HfClient& client) { return client.get_model_detail(id); });
        return transform(std::move(detail), [](const auto& d) { return d.to_json(); });
      });
  table.add<std::string, std::optional<std::string>>(
      "list_hf_model_files", RunMode::async, {"modelId", "extension"},
      [](const AppHandle&, const std::string& id, const std::optional<std::string>& extension) -> Result<Json> {
        auto files = and_then(hub_client(),
                              [&](const models::HfClient& client) { return client.list_model_files(id, extension); });
        return transform(std::move(files), [](const auto& list) { return models::HfFile::list_to_json_value(list); });
      });
  table.add<models::DownloadRequest>(
      "download_model", RunMode::async, {"request"},
      [](const AppHandle& app, const models::DownloadRequest& request) -> Result<Json> {
        auto config = wsl::load_config();
        if (!config) return fail(config.error());
        auto hub = models::hub_endpoints();
        if (!hub) return fail(hub.error());
        auto record = models::download_model(config->models_dir, *hub, config->hf_token, request, app.event_sink());
        return transform(std::move(record), [](const models::ModelRecord& r) { return r.to_json(); });
      });
  table.add<std::string>("cancel_download", RunMode::async, {"modelId"},
                         [](const AppHandle& app, const std::string& id) -> Result<Json> {
                           // The transfer is stopped first, whatever the configuration holds.
                           models::ACTIVE_DOWNLOADS().request_stop(id);
                           auto cancelled = and_then(wsl::load_config(), [&](const AppConfig& config) {
                             return models::cancel_download(config.models_dir, id, app.event_sink());
                           });
                           return transform(std::move(cancelled), [] { return Json(nullptr); });
                         });
}

}  // namespace tv
