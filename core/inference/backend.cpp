#include "core/inference/backend.hpp"

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/inference/llm.hpp"
#include "core/util/http.hpp"
#include "core/util/json_record.hpp"
#include "core/util/limits.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/bridge.hpp"
#include "core/wsl/wsl_text.hpp"

namespace tv::inference {
namespace {

namespace jr = json_record;

// The service's replies are read with the library's own syntax texts and
// positions; their values are no secret.
constexpr jr::Dialect kReply{};

constexpr const char* kTarget = "tolvanger::inference::backend";

bool success(long status) { return status >= 200 && status < 300; }

const http::Headers kJson = {{"Content-Type", "application/json"}};

// The error of a request that got no whole answer: `unanswered`, with the
// client's text as its cause, unless the answer was too large to read,
// which `unreadable` is followed by.
Error failure_text(http::Failure f, std::string_view unanswered, std::string_view unreadable) {
  if (f.kind == http::Failure::Kind::too_large) return Error(fmt::format("{}: {}", unreadable, f.detail));
  return Error(std::move(f.detail)).context(std::string(unanswered));
}

// One probe: a reply with a success status within `timeout`.
bool answers(const std::string& url, std::chrono::milliseconds timeout) {
  auto r = http::Client().fetch(http::Request{.url = url, .timeout = timeout, .max_bytes = limits::service_reply});
  return r && success(r->status);
}

Result<std::string> launch_and_wait(const AppConfig& config, const timeouts::Limits& limits) {
  const wsl::WslBridge bridge(config);
  if (auto r = bridge.start_orchestrator(); !r) return fail(r.error());
  const auto url = bridge.orchestrator_url("/health");
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    if (answers(url, limits.orchestrator_probe)) return std::string("Orchestrator started");
    if (std::chrono::steady_clock::now() - began > limits.orchestrator_start_deadline) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(timeouts::Limits{}.orchestrator_start_deadline).count();
      return fail("Orchestrator failed to start within {}s", seconds);
    }
    std::this_thread::sleep_for(limits.orchestrator_probe_pause);
  }
}

// The service's "detail" of a reply, as text; none when it has none.
std::optional<std::string> detail_of(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("detail");
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // A validation reply lists its faults: shown as the service wrote them.
  return dump_json(*it);
}

}  // namespace

const jr::Table<BackendInfo>& BackendInfo::record_table() {
  static const jr::Table<BackendInfo> t("BackendInfo", {
                                                           {"name", jr::member(&BackendInfo::name)},
                                                           {"running", jr::member(&BackendInfo::running)},
                                                           {"pid", jr::member(&BackendInfo::pid)},
                                                           {"port", jr::member(&BackendInfo::port)},
                                                           {"loaded_model", jr::member(&BackendInfo::loaded_model)},
                                                       });
  return t;
}

const jr::Table<OrchestratorStatus>& OrchestratorStatus::record_table() {
  static const jr::Table<OrchestratorStatus> t(
      "OrchestratorStatus", {
                                {"healthy", jr::member(&OrchestratorStatus::healthy)},
                                {"backends", jr::member(&OrchestratorStatus::backends)},
                                {"gpu_name", jr::member(&OrchestratorStatus::gpu_name)},
                                {"gpu_memory_used_mb", jr::member(&OrchestratorStatus::gpu_memory_used_mb)},
                                {"gpu_memory_total_mb", jr::member(&OrchestratorStatus::gpu_memory_total_mb)},
                            });
  return t;
}

const jr::Table<StartResponse>& StartResponse::record_table() {
  static const jr::Table<StartResponse> t("StartResponse", {
                                                               {"status", jr::member(&StartResponse::status)},
                                                               {"pid", jr::member(&StartResponse::pid)},
                                                               {"port", jr::member(&StartResponse::port)},
                                                           });
  return t;
}

Result<OrchestratorStatus> OrchestratorStatus::parse(std::string_view text) {
  return record_table().read_text(text, kReply);
}

Json OrchestratorStatus::to_json() const { return record_table().to_json(*this); }

Result<StartResponse> StartResponse::parse(std::string_view text) { return record_table().read_text(text, kReply); }

std::string StartLlmRequest::to_body() const {
  Json body{{"model_path", model_path}, {"context_size", context_size}, {"gpu_layers", gpu_layers}};
  if (api_key) body["api_key"] = *api_key;
  return dump_json(body);
}

Result<std::string> start_orchestrator(const AppConfig& config, const timeouts::Limits& limits) {
  // The launch ends whatever service holds the port; a second call while one
  // runs would end the service the first has just started.
  static std::mutex mutex;
  static std::optional<std::shared_future<Result<std::string>>> running;
  std::unique_lock lock(mutex);
  if (running) {
    auto outcome = *running;
    lock.unlock();
    return outcome.get();
  }
  std::promise<Result<std::string>> promise;
  running = promise.get_future().share();
  lock.unlock();

  auto r = launch_and_wait(config, limits);
  lock.lock();
  running.reset();
  promise.set_value(r);
  return r;
}

Result<OrchestratorStatus> get_orchestrator_status(const AppConfig& config, const timeouts::Limits& limits) {
  const wsl::WslBridge bridge(config);
  auto r = http::Client().fetch(http::Request{.url = bridge.orchestrator_url("/status"),
                                              .timeout = limits.orchestrator_status,
                                              .max_bytes = tv::limits::service_reply});
  if (!r)
    return fail(
        failure_text(std::move(r.error()), "Failed to reach orchestrator", "Failed to parse orchestrator status"));
  auto status = OrchestratorStatus::parse(r->body);
  if (!status) return fail(std::move(status.error()).context("Failed to parse orchestrator status"));
  return status;
}

Result<std::string> start_llm_server(const AppConfig& config, std::string model_path,
                                     std::optional<std::uint32_t> context_size, const timeouts::Limits& limits) {
  const wsl::WslBridge bridge(config);
  const StartLlmRequest request{
      .model_path = std::move(model_path), .context_size = context_size.value_or(4096), .api_key = new_chat_key()};
  auto r = http::Client().fetch(http::Request{.method = "POST",
                                              .url = bridge.orchestrator_url("/start/llm"),
                                              .headers = kJson,
                                              .body = request.to_body(),
                                              .timeout = limits.start_llm,
                                              .max_bytes = tv::limits::service_reply});
  if (!r)
    return fail(failure_text(std::move(r.error()), "Failed to start LLM server", "Failed to parse start LLM response"));
  auto reply = StartResponse::parse(r->body);
  if (!reply) {
    // The service says why only in its "detail"; the command's text stays fixed.
    log::warn(kTarget, "LLM server start failed (HTTP {}): {}", r->status, r->body);
    return fail(std::move(reply.error()).context("Failed to parse start LLM response"));
  }
  if (reply->status == "started")
    if (auto saved = save_chat_key(*request.api_key); !saved)
      log::warn(kTarget, "the chat server's key could not be kept: {}", saved.error().message());
  return std::move(reply->status);
}

Result<void> stop_backend(const AppConfig& config, std::string_view backend, const timeouts::Limits& limits) {
  return wsl::WslBridge(config).stop_backend(backend, limits);
}

Result<std::string> start_comfyui(const AppConfig& config, const timeouts::Limits& limits) {
  const wsl::WslBridge bridge(config);
  const std::string body = dump_json(Json{{"models_dir", wsl::to_wsl_path(config.models_dir)}});
  auto r = http::Client().fetch(http::Request{.method = "POST",
                                              .url = bridge.orchestrator_url("/start/comfyui"),
                                              .headers = kJson,
                                              .body = body,
                                              .timeout = limits.start_comfyui,
                                              .max_bytes = tv::limits::service_reply});
  // The client's description, "the answer is larger than 1 MiB" included.
  if (!r) return fail("Failed to reach orchestrator: {}", r.error().detail);
  const auto reply = parse_json(r->body);
  if (auto detail = reply ? detail_of(*reply) : std::nullopt) return fail("ComfyUI failed to start: {}", *detail);
  if (!success(r->status)) return fail("ComfyUI failed to start: the orchestrator answered HTTP {}", r->status);
  if (!reply) return fail(reply.error());
  if (reply->is_object())
    if (auto it = reply->find("status"); it != reply->end() && it->is_string()) return it->get<std::string>();
  return std::string("unknown");
}

bool check_llm_health(const AppConfig& config, const timeouts::Limits& limits) {
  return answers(fmt::format("http://localhost:{}/health", config.llm_server_port), limits.llm_health);
}

bool check_comfyui_health(const AppConfig& config, const timeouts::Limits& limits) {
  return answers(fmt::format("http://localhost:{}/system_stats", config.comfyui_port), limits.comfyui_health);
}

}  // namespace tv::inference
