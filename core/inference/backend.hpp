#pragma once
// Bringing the local AI stack up and down: launching the orchestrator service
// in the Linux environment and waiting until it answers, reading its status,
// starting and stopping the chat server and ComfyUI through it, and probing
// both servers directly. Every call takes the configuration just loaded and
// the limits of its waits, and keeps nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/util/json.hpp"
#include "core/util/json_record.hpp"
#include "core/util/timeouts.hpp"

namespace tv::inference {

// One backend of the service's status.
struct BackendInfo {
  std::string name;
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::uint16_t port = 0;
  std::optional<std::string> loaded_model;

  bool operator==(const BackendInfo&) const = default;
  static const json_record::Table<BackendInfo>& record_table();
};

struct OrchestratorStatus {
  bool healthy = false;
  std::vector<BackendInfo> backends;
  std::optional<std::string> gpu_name;
  std::optional<std::uint64_t> gpu_memory_used_mb;
  std::optional<std::uint64_t> gpu_memory_total_mb;

  bool operator==(const OrchestratorStatus&) const = default;
  static const json_record::Table<OrchestratorStatus>& record_table();

  // The service's reply (object or array form; unknown keys skipped; a
  // duplicate key, a wrong type or a value out of range fails).
  [[nodiscard]] static Result<OrchestratorStatus> parse(std::string_view text);
  // All five keys in order, each backend with its five; absent values null.
  [[nodiscard]] Json to_json() const;
};

// The reply of the chat server's start.
struct StartResponse {
  std::string status;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;

  static const json_record::Table<StartResponse>& record_table();
  [[nodiscard]] static Result<StartResponse> parse(std::string_view text);
};

// The body of the chat server's start.
struct StartLlmRequest {
  std::string model_path;
  std::uint32_t context_size = 4096;
  std::int32_t gpu_layers = -1;
  std::optional<std::string> api_key;  // the chat server's key, when it is to have one

  // {"model_path":…,"context_size":…,"gpu_layers":…[,"api_key":…]}
  [[nodiscard]] std::string to_body() const;
};

// Runs the launch script, then probes "/health" until it answers with a
// success status: "Orchestrator started", or "Orchestrator failed to start
// within 30s". A call made while another runs waits for it and answers its
// outcome, so that the two never end each other's service.
[[nodiscard]] Result<std::string> start_orchestrator(const AppConfig& config, const timeouts::Limits& limits);

// GET /status: "Failed to reach orchestrator", "Failed to parse orchestrator status".
[[nodiscard]] Result<OrchestratorStatus> get_orchestrator_status(const AppConfig& config,
                                                                 const timeouts::Limits& limits);

// POST /start/llm with a new key for the chat server, kept once the server
// has started with it (a server that already runs keeps the key it has): the
// status text of the reply ("started", "already_running").
[[nodiscard]] Result<std::string> start_llm_server(const AppConfig& config, std::string model_path,
                                                   std::optional<std::uint32_t> context_size,
                                                   const timeouts::Limits& limits);

// POST /stop/{backend}: "Failed to stop backend" when no answer comes in time.
[[nodiscard]] Result<void> stop_backend(const AppConfig& config, std::string_view backend,
                                        const timeouts::Limits& limits);

// POST /start/comfyui with the Linux form of the models folder: the reply's
// status text, or "unknown" for a reply without one. A reply that is not a
// success or that carries the service's "detail" fails with that text.
[[nodiscard]] Result<std::string> start_comfyui(const AppConfig& config, const timeouts::Limits& limits);

// Whether the chat server's "/health" and ComfyUI's "/system_stats" answer
// with a status from 200 to 299; anything else, no answer included, is false.
[[nodiscard]] bool check_llm_health(const AppConfig& config, const timeouts::Limits& limits);
[[nodiscard]] bool check_comfyui_health(const AppConfig& config, const timeouts::Limits& limits);

}  // namespace tv::inference
