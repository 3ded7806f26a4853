/*
 * Holds the ComfyUI talk that image and video jobs share. Client owns one HTTP client bound to
 * localhost and turns each failed or non-2xx fetch into a Failure kind. queue_prompt yields the
 * prompt id that everything after it needs. wait_for_outputs polls history with that id and passes
 * each reply to collect_outputs and then ended_without_outputs until one of them settles the wait
 * or its limit passes. Meanwhile a ProgressWatcher reads the websocket on its own jthread through
 * progress_step. download_output streams one "/view" body into a base64 encoder and a temporary
 * file at once, and publish_new_output then gives that file a name not yet taken.
 */
#include "core/inference/comfyui.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/util/base64.hpp"
#include "core/util/limits.hpp"
#include "core/util/text.hpp"
#include "core/util/websocket.hpp"
#include "platform/calendar.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tv::inference::comfyui {
namespace {

// The name an output has while it is downloaded, beside the outputs.
const platform::TempName kOutputTemporary{".tolvanger-output-", ".part"};

// The bounds are inclusive: 204 counts as success, 300 does not.
bool is_success(long status) { return status >= 200 && status <= 299; }

// A non-negative JSON integer; a fraction, a negative number or anything
// else is none.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  // A value held as unsigned is taken as it is; a signed one only when it is at least 0, so -1
  // gives none, and a float such as 3.0 passes neither test.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// Every request URL is this base plus a path, and comfy_ws_url rewrites the same text for the
// socket.
Client::Client(std::uint16_t port) : base_(fmt::format("http://localhost:{}", port)) {}

std::expected<std::string, Failure> Client::queue_prompt(const nlohmann::json& graph, milliseconds timeout) const {
  const nlohmann::json body = {{"prompt", graph}};
  auto r = client_.fetch(http::Request{
      .method = "POST",
      .url = base_ + "/prompt",
      .headers = {{"Content-Type", "application/json"}},
      .body = dump_json(body),
      .timeout = timeout,
      .max_bytes = limits::service_reply,
      .max_error_bytes = limits::error_body,
  });
  // The order of checks picks the kind. A non-2xx status from the head wins over too_large, so a
  // rejected prompt whose error body overflowed is still rejected. After that, a status with a
  // broken body counts as not_json, and no status at all as not_sent.
  if (!r) {
    const auto& f = r.error();
    // A head that arrived before the body broke off still tells the verdict.
    if (f.status && !is_success(*f.status)) return std::unexpected(Failure{Failure::Kind::rejected, ""});
    if (f.kind == http::Failure::Kind::too_large) return std::unexpected(Failure{Failure::Kind::too_large, f.detail});
    if (f.status) return std::unexpected(Failure{Failure::Kind::not_json, f.detail});
    return std::unexpected(Failure{Failure::Kind::not_sent, f.detail});
  }
  // The detail is the error body, which the request capped at limits::error_body bytes.
  if (!is_success(r->status)) return std::unexpected(Failure{Failure::Kind::rejected, std::move(r->body)});
  auto reply = parse_json(r->body);
  if (!reply) return std::unexpected(Failure{Failure::Kind::not_json, std::move(reply.error())});
  const Json* id = find_member(*reply, "prompt_id");
  // A reply that parses but whose "prompt_id" is missing or not a string, for example a number,
  // gives no_prompt_id.
  if (!id || !id->is_string()) return std::unexpected(Failure{Failure::Kind::no_prompt_id, ""});
  return id->get<std::string>();
}

// The status is never checked, so any answer whose body parses goes back to the caller. An empty
// object for an unknown id, for example, lets collect_outputs and ended_without_outputs both find
// nothing, and the wait simply polls again.
std::expected<Json, Failure> Client::history(std::string_view prompt_id, milliseconds timeout) const {
  // The id is percent-encoded so that it stays one path segment.
  auto r = client_.fetch(http::Request{.url = base_ + "/history/" + text::percent_encode(prompt_id),
                                       .timeout = timeout,
                                       .max_bytes = limits::comfy_history});
  if (!r) {
    // Every fetch failure except too_large becomes not_sent, even one that carried a status.
    const auto kind =
        r.error().kind == http::Failure::Kind::too_large ? Failure::Kind::too_large : Failure::Kind::not_sent;
    return std::unexpected(Failure{kind, r.error().detail});
  }
  auto body = parse_json(r->body);
  if (!body) return std::unexpected(Failure{Failure::Kind::not_json, std::move(body.error())});
  return std::move(*body);
}

std::expected<void, Failure> Client::view(const OutputRef& ref, milliseconds timeout, std::uint64_t max_bytes,
                                          http::BodyStream stream) const {
  // The check runs before any request, so a name such as "../x" never reaches the server.
  if (!is_plain_file_name(ref.filename))
    return std::unexpected(Failure{Failure::Kind::not_plain, "not a plain file name"});
  const std::string url =
      fmt::format("{}/view?filename={}&subfolder={}&type={}", base_, text::percent_encode(ref.filename),
                  text::percent_encode(ref.subfolder), text::percent_encode(ref.type));
  const auto refused = [](long status) {
    return std::unexpected(Failure{Failure::Kind::refused, fmt::format("ComfyUI answered HTTP {}", status)});
  };
  // Only a success is streamed; of an error page no more is read than a glance.
  auto r = client_.fetch(http::Request{.url = url,
                                       .timeout = timeout,
                                       .max_bytes = max_bytes,
                                       .max_error_bytes = limits::error_body,
                                       .stream = std::move(stream)});
  // The precedence matches queue_prompt. An error status becomes refused, even when its page
  // overflowed. Then comes too_large. A status whose body broke off is unreadable, and no status
  // at all is not_sent.
  if (!r) {
    const auto& f = r.error();
    if (f.status && !is_success(*f.status)) return refused(*f.status);
    if (f.kind == http::Failure::Kind::too_large) return std::unexpected(Failure{Failure::Kind::too_large, f.detail});
    const auto kind = f.status ? Failure::Kind::unreadable : Failure::Kind::not_sent;
    return std::unexpected(Failure{kind, f.detail});
  }
  if (!is_success(r->status)) return refused(r->status);
  // The bytes have already gone to the stream's callbacks, so success carries no value.
  return {};
}

void Client::post_ignoring_reply(std::string_view path, std::optional<std::string> json_body,
                                 milliseconds timeout) const {
  http::Headers headers;
  // Content-Type is sent only with a body; a bare POST goes without it.
  if (json_body) headers.emplace_back("Content-Type", "application/json");
  (void)client_.fetch(http::Request{.method = "POST",
                                    .url = base_ + std::string(path),
                                    .headers = std::move(headers),
                                    .body = std::move(json_body),
                                    .timeout = timeout,
                                    .max_bytes = limits::service_reply});
}

std::string comfy_ws_url(std::string_view base) {
  std::string out;
  constexpr std::string_view kFrom = "http://";
  for (std::size_t i = 0; i < base.size();) {
    if (base.substr(i).starts_with(kFrom)) {
      out += "ws://";
      i += kFrom.size();
    } else {
      out += base[i++];
    }
  }
  return out;
}

std::vector<OutputRef> collect_outputs(const Json& history, std::string_view prompt_id,
                                       std::span<const std::string_view> list_keys) {
  std::vector<OutputRef> refs;
  const Json* entry = find_member(history, prompt_id);
  const Json* outputs = entry ? find_member(*entry, "outputs") : nullptr;
  // A history without this id, or whose "outputs" is not an object, yields an empty list, which
  // the wait reads as nothing ready yet.
  if (!outputs || !outputs->is_object()) return refs;
  // Node ids in ascending order as texts, whatever order the reply had.
  std::vector<const std::string*> keys;
  for (const auto& [key, value] : outputs->items()) keys.push_back(&key);
  // The keys are compared as texts, so node "10" comes before "9". The pointers stay valid because
  // outputs is not changed while they are used.
  std::ranges::sort(keys, [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* key : keys) {
    const Json& node = outputs->at(*key);
    for (std::string_view list_key : list_keys) {
      const Json* list = find_member(node, list_key);
      if (!list || !list->is_array()) continue;
      for (const Json& item : *list) {
        const Json* f = find_member(item, "filename");
        const Json* s = find_member(item, "subfolder");
        const Json* t = find_member(item, "type");
        // An item lacking any of the three strings is skipped without a word, so a node can add
        // nothing.
        if (!f || !s || !t || !f->is_string() || !s->is_string() || !t->is_string()) continue;
        refs.push_back(OutputRef{f->get<std::string>(), s->get<std::string>(), t->get<std::string>()});
      }
    }
  }
  return refs;
}

std::optional<std::string> ended_without_outputs(const Json& history, std::string_view prompt_id,
                                                 std::string_view noun) {
  const Json* entry = find_member(history, prompt_id);
  const Json* status = entry ? find_member(*entry, "status") : nullptr;
  // No status object means the job is still pending or running.
  if (!status || !status->is_object()) return std::nullopt;
  const Json* status_str = find_member(*status, "status_str");
  const Json* completed = find_member(*status, "completed");
  // "error" is tested before "completed", so a failed job is reported as failed even when
  // completed is true.
  if (status_str && status_str->is_string() && status_str->get<std::string>() == "error") {
    const Json* messages = find_member(*status, "messages");
    if (messages && messages->is_array()) {
      // Messages are scanned in order, and the first interruption or the first error with a
      // non-blank exception_message decides. For example,
      // [["execution_start",{}],["execution_error",{"exception_message":" OOM "}]] gives "ComfyUI
      // failed the job: OOM".
      for (const Json& m : *messages) {
        // At least two elements are required because m[1] is read below.
        if (!m.is_array() || m.size() < 2 || !m[0].is_string()) continue;
        const auto name = m[0].get<std::string>();
        if (name == "execution_interrupted")
          return fmt::format("The job was interrupted in ComfyUI before any {} was made", noun);
        const Json* why = name == "execution_error" ? find_member(m[1], "exception_message") : nullptr;
        if (why && why->is_string() && !text::trim(why->get<std::string>()).empty())
          return fmt::format("ComfyUI failed the job: {}", text::trim(why->get<std::string>()));
      }
    }
    return fmt::format("ComfyUI failed the job before any {} was made", noun);
  }
  // A job that completed without error but produced nothing gets its own sentence.
  if (completed && completed->is_boolean() && completed->get<bool>())
    return fmt::format("ComfyUI finished the job without any {}", noun);
  return std::nullopt;
}

std::expected<std::vector<OutputRef>, Failure> wait_for_outputs(const Client& client, std::string_view prompt_id,
                                                                const WaitPlan& plan) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The limit is checked before each read, so the first read goes out at once. An elapsed time
    // exactly equal to the limit still reads. One slow read can run past the limit by up to
    // history_timeout.
    if (std::chrono::steady_clock::now() - start > plan.limit)
      return std::unexpected(Failure{Failure::Kind::timed_out, ""});
    auto history = client.history(prompt_id, plan.history_timeout);
    // Any failed history read ends the wait at once; it is not retried.
    if (!history) return std::unexpected(std::move(history.error()));
    auto refs = collect_outputs(*history, prompt_id, plan.list_keys);
    // Outputs are looked for before an end, so a finished job that lists files returns them.
    if (!refs.empty()) return refs;
    if (auto why = ended_without_outputs(*history, prompt_id, plan.noun))
      return std::unexpected(Failure{Failure::Kind::ended, std::move(*why)});
    // This sleeps the calling thread, which is blocked for the whole wait.
    std::this_thread::sleep_for(plan.pause);
  }
}

std::optional<Step> progress_step(std::string_view message, std::string_view prompt_id) {
  auto parsed = parse_json(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* type = find_member(*parsed, "type");
  if (!type || !type->is_string() || type->get<std::string>() != "progress") return std::nullopt;
  const Json* data = find_member(*parsed, "data");
  if (!data) return std::nullopt;
  // A message naming another job by a text id is dropped; one without a text "prompt_id" is
  // accepted.
  if (const Json* id = find_member(*data, "prompt_id"); id && id->is_string() && id->get<std::string>() != prompt_id)
    return std::nullopt;
  const Json* max = find_member(*data, "max");
  const auto max_value = max ? non_negative_integer(*max) : std::nullopt;
  if (!max_value) return std::nullopt;
  // The cast keeps the low 32 bits. A max of 4294967296 becomes 0 and is dropped below, while
  // 4294967297 becomes 1.
  const auto max32 = static_cast<std::uint32_t>(*max_value);
  if (max32 == 0) return std::nullopt;
  const Json* value = find_member(*data, "value");
  const auto value_value = value ? non_negative_integer(*value) : std::nullopt;
  // A missing or invalid value counts as 0. The value is truncated the same way and is not clamped
  // to max.
  return Step{static_cast<std::uint32_t>(value_value.value_or(0)), max32};
}

ProgressWatcher::ProgressWatcher(std::string url, std::string prompt_id, std::function<void(const Step&)> on_step)
    : thread_([url = std::move(url), prompt_id = std::move(prompt_id),
               on_step = std::move(on_step)](const std::stop_token& stop) {
        // The lambda owns its own copies of url, prompt_id and on_step. connect and read_text both
        // get the thread's stop token. A failed connect or an empty read ends the thread without
        // any report.
        auto socket = websocket::Client::connect(url, {}, stop);
        if (!socket) return;
        for (;;) {
          auto message = socket->read_text(stop);
          if (!message) return;
          // on_step runs on the watcher's thread, not on the caller's.
          if (auto step = progress_step(*message, prompt_id)) on_step(*step);
        }
      }) {}

ProgressWatcher::~ProgressWatcher() { stop(); }

void ProgressWatcher::stop() {
  // The stop is requested before the join, and the join waits for the lambda to return. A second
  // call finds the thread no longer joinable and does nothing.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::int64_t random_seed() {
  // One engine per thread, seeded once from random_device on its first use in that thread.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // The range starts at 0, so the seed is never negative and never reads as a request for a random
  // seed.
  return std::uniform_int_distribution<std::int64_t>(0, std::numeric_limits<std::int64_t>::max())(engine);
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm tm = platform::local_calendar(now).tm;
  char buf[32];
  // The stamp is 15 characters, well within 32; strftime returns 0 on overflow, which would give
  // an empty string.
  const auto n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return std::string(buf, n);
}

Result<std::filesystem::path> publish_new_output(platform::TempFile& file, const std::filesystem::path& dir,
                                                 std::string_view stem, std::string_view extension) {
  // Far more than one second's worth of outputs could ever take.
  constexpr int kMaxSuffix = 10'000;
  // 10,001 names are tried: the bare stem, then suffixes _1 through _10000.
  for (int n = 0; n <= kMaxSuffix; ++n) {
    const std::string name = n == 0 ? fmt::format("{}{}", stem, extension) : fmt::format("{}_{}{}", stem, n, extension);
    const auto path = dir / platform::path_from_utf8(name);
    auto published = file.publish_new(path);
    // A filesystem error stops the search at once; only a taken name moves on to the next suffix.
    if (!published) return fail(std::move(published.error()));
    if (*published) return path;
  }
  return fail("No free file name for {}{} in {}", stem, extension, platform::path_to_utf8(dir));
}

std::expected<DownloadedOutput, Failure> download_output(const Client& client, const OutputRef& ref,
                                                         const DownloadPlan& plan) {
  std::error_code ignored;
  std::filesystem::create_directories(plan.dir, ignored);  // a folder that cannot be made fails the file below
  // A download cut off with the process leaves its temporary behind; the next one takes it away.
  platform::remove_stale_temporaries(plan.dir, kOutputTemporary);
  // A failure to create the file is kept in `file` rather than returned, so the download still
  // goes ahead for its base64 text.
  Result<platform::TempFile> file = platform::TempFile::create_named(
      plan.dir / platform::path_from_utf8("tolvanger" + plan.extension), kOutputTemporary, 0644);
  base64::Encoder text;
  auto got = client.view(ref, plan.timeout, plan.max_bytes,
                         http::BodyStream{
                             .started =
                                 [&](std::optional<std::uint64_t> length) {
                                   // The reserve receives the raw byte length the server
                                   // announced, when it announced one.
                                   if (length) text.reserve(static_cast<std::size_t>(*length));
                                 },
                             .piece =
                                 [&](std::string_view piece) {
                                   text.add(piece);
                                   // The bytes still reach the page when the file cannot take them.
                                   if (file)
                                     if (auto w = file->write(piece); !w) file = fail(std::move(w.error()));
                                   // True is returned for every piece, so a file that fails to
                                   // write never stops the stream.
                                   return true;
                                 },
                         });
  // A failed view returns its Failure, and neither the text nor any file is handed back.
  if (!got) return std::unexpected(std::move(got.error()));
  // `saved` holds either the file's first failure or the publish result. Either way it travels
  // beside the base64 text, so a failed file never loses the output.
  auto saved = [&]() -> Result<std::filesystem::path> {
    if (!file) return fail(std::move(file.error()));
    // The stamp is taken once the download is complete, not when it began.
    return publish_new_output(*file, plan.dir, "tolvanger_" + local_stamp(), plan.extension);
  }();
  return DownloadedOutput{.data_base64 = std::move(text).finish(), .file = std::move(saved)};
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace tv::inference::comfyui
