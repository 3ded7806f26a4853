#include "core/inference/backend.hpp"

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/inference/records.hpp"
#include "core/util/http.hpp"
#include "core/util/json_record.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/bridge.hpp"
#include "core/wsl/wsl_text.hpp"

namespace tv::inference {
namespace {

using json_record::Field;
using json_record::into;

constexpr const char* kTarget = "tolvanger::inference::backend";

const std::array<Field<BackendInfo>, 5> kBackendFields = {{
    {"name", into(&BackendInfo::name, json_record::read_string)},
    {"running", into(&BackendInfo::running, json_record::read_bool)},
    {"pid", into(&BackendInfo::pid, records::nullable(json_record::read_unsigned<std::uint32_t>)), false},
    {"port", into(&BackendInfo::port, json_record::read_unsigned<std::uint16_t>)},
    {"loaded_model", into(&BackendInfo::loaded_model, json_record::read_optional_string), false},
}};

const std::array<Field<OrchestratorStatus>, 5> kStatusFields = {{
    {"healthy", into(&OrchestratorStatus::healthy, json_record::read_bool)},
    {"backends", into(&OrchestratorStatus::backends,
                      records::list(records::record<BackendInfo>("BackendInfo", kBackendFields)))},
    {"gpu_name", into(&OrchestratorStatus::gpu_name, json_record::read_optional_string), false},
    {"gpu_memory_used_mb",
     into(&OrchestratorStatus::gpu_memory_used_mb, records::nullable(json_record::read_unsigned<std::uint64_t>)), false},
    {"gpu_memory_total_mb",
     into(&OrchestratorStatus::gpu_memory_total_mb, records::nullable(json_record::read_unsigned<std::uint64_t>)),
     false},
}};

const std::array<Field<StartResponse>, 3> kStartFields = {{
    {"status", into(&StartResponse::status, json_record::read_string)},
    {"pid", into(&StartResponse::pid, records::nullable(json_record::read_unsigned<std::uint32_t>)), false},
    {"port", into(&StartResponse::port, records::nullable(json_record::read_unsigned<std::uint16_t>)), false},
}};

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

bool success(long status) { return status >= 200 && status < 300; }

const http::Headers kJson = {{"Content-Type", "application/json"}};

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One probe: a reply with a success status within `timeout`.
bool answers(const std::string& url, std::chrono::milliseconds timeout) {
  auto r = http::Client().get(url, timeout);
  return r && success(r->status);
}

Result<std::string> launch_and_wait(const AppConfig& config) {
  const wsl::WslBridge bridge(config);
  if (auto r = bridge.start_orchestrator(); !r) return fail(r.error());
  const auto limits = timeouts::current();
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
std::optional<std::string> detail_of(const json_record::Document& doc) {
  if (doc.root.kind != json_record::Node::Kind::object) return std::nullopt;
  for (const auto& m : doc.root.children) {
    if (m.key != "detail" || !m.whole()) continue;
    if (m.kind == json_record::Node::Kind::scalar && m.value.is_string()) return m.value.get<std::string>();
    // A validation reply lists its faults: shown as the service wrote them.
    if (!m.colon_end) continue;
    return std::string(text::trim(doc.text.substr(*m.colon_end, m.end - *m.colon_end)));
  }
  return std::nullopt;
}

}  // namespace

Result<OrchestratorStatus> OrchestratorStatus::parse(std::string_view text) {
  const auto doc = json_record::parse(text, json_record::Style::event_reader);
  return json_record::read_document<OrchestratorStatus>(doc, "OrchestratorStatus", kStatusFields);
}

Json OrchestratorStatus::to_json() const {
  Json list = Json::array();
  for (const auto& b : backends)
    list.push_back(Json{{"name", b.name},
                        {"running", b.running},
                        {"pid", or_null(b.pid)},
                        {"port", b.port},
                        {"loaded_model", or_null(b.loaded_model)}});
  return Json{{"healthy", healthy},
              {"backends", std::move(list)},
              {"gpu_name", or_null(gpu_name)},
              {"gpu_memory_used_mb", or_null(gpu_memory_used_mb)},
              {"gpu_memory_total_mb", or_null(gpu_memory_total_mb)}};
}

Result<StartResponse> StartResponse::parse(std::string_view text) {
  const auto doc = json_record::parse(text, json_record::Style::event_reader);
  return json_record::read_document<StartResponse>(doc, "StartResponse", kStartFields);
}

std::string StartLlmRequest::to_body() const {
  return dump(Json{{"model_path", model_path}, {"context_size", context_size}, {"gpu_layers", gpu_layers}});
}

Result<std::string> start_orchestrator(const AppConfig& config) {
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

  auto r = launch_and_wait(config);
  lock.lock();
  running.reset();
  promise.set_value(r);
  return r;
}

Result<OrchestratorStatus> get_orchestrator_status(const AppConfig& config) {
  const wsl::WslBridge bridge(config);
  auto r = http::Client().get(bridge.orchestrator_url("/status"), timeouts::current().orchestrator_status);
  if (!r) return fail(std::move(r.error()).context("Failed to reach orchestrator"));
  auto status = OrchestratorStatus::parse(r->body);
  if (!status) return fail(std::move(status.error()).context("Failed to parse orchestrator status"));
  return status;
}

Result<std::string> start_llm_server(const AppConfig& config, std::string model_path,
                                     std::optional<std::uint32_t> context_size) {
  const wsl::WslBridge bridge(config);
  const StartLlmRequest request{.model_path = std::move(model_path), .context_size = context_size.value_or(4096)};
  auto r = http::Client().post(bridge.orchestrator_url("/start/llm"), request.to_body(), timeouts::current().start_llm,
                               kJson);
  if (!r) return fail(std::move(r.error()).context("Failed to start LLM server"));
  auto reply = StartResponse::parse(r->body);
  if (!reply) {
    // The service says why only in its "detail"; the command's text stays fixed.
    log::warn(kTarget, "LLM server start failed (HTTP {}): {}", r->status, r->body);
    return fail(std::move(reply.error()).context("Failed to parse start LLM response"));
  }
  return std::move(reply->status);
}

Result<void> stop_backend(const AppConfig& config, std::string_view backend) {
  return wsl::WslBridge(config).stop_backend(backend);
}

Result<std::string> start_comfyui(const AppConfig& config) {
  const wsl::WslBridge bridge(config);
  const std::string body = dump(Json{{"models_dir", wsl::to_wsl_path(config.models_dir)}});
  auto r = http::Client().post(bridge.orchestrator_url("/start/comfyui"), body, timeouts::current().start_comfyui, kJson);
  if (!r) return fail("Failed to reach orchestrator: {}", r.error().message());
  // This reader keeps where each member's value begins, for a "detail" that is no text.
  const auto doc = json_record::parse(r->body, json_record::Style::pull_reader);
  auto detail = detail_of(doc);
  if (detail) return fail("ComfyUI failed to start: {}", *detail);
  if (!success(r->status)) return fail("ComfyUI failed to start: the orchestrator answered HTTP {}", r->status);
  if (!doc.syntax_error.empty()) return fail(doc.syntax_error);
  if (doc.root.kind == json_record::Node::Kind::object)
    for (const auto& m : doc.root.children)
      if (m.key == "status" && m.kind == json_record::Node::Kind::scalar && m.value.is_string())
        return m.value.get<std::string>();
  return std::string("unknown");
}

bool check_llm_health(const AppConfig& config) {
  return answers(fmt::format("http://localhost:{}/health", config.llm_server_port), timeouts::current().llm_health);
}

bool check_comfyui_health(const AppConfig& config) {
  return answers(fmt::format("http://localhost:{}/system_stats", config.comfyui_port),
                 timeouts::current().comfyui_health);
}

}  // namespace tv::inference
