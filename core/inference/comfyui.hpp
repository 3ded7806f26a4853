#pragma once
// The conversation with ComfyUI that image and video jobs share: queue a
// prompt graph, read the job's history until its outputs are listed,
// download each through "/view", follow the job's step progress on the
// websocket, and keep each output as a new file that never replaces another.
// What differs between the two jobs (the lists of outputs looked at, the
// pauses and limits, the client id, what a failure is called) comes in as
// parameters; the texts shown to the user are each job's own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/util/http.hpp"
#include "core/util/json.hpp"
#include "platform/files.hpp"

namespace tv::inference::comfyui {

using std::chrono::milliseconds;

// One file a job's history lists: where "/view" finds it.
struct OutputRef {
  std::string filename;
  std::string subfolder;
  std::string type;

  bool operator==(const OutputRef&) const = default;
};

// Why a request to ComfyUI, or the wait for a job's outputs, came to
// nothing. Each operation says which kinds it answers; the texts shown to the
// user are each job's own.
struct Failure {
  enum class Kind {
    not_sent,      // no answer in time (detail: the HTTP client's text)
    rejected,      // a status outside 200-299 for a prompt (detail: the body, its first limits::error_body bytes)
    refused,       // a status outside 200-299 for a file: an error page, never a file
    not_json,      // a 2xx body that is no JSON (detail: the decoder's text)
    no_prompt_id,  // a queue answer without a string "prompt_id"
    too_large,     // an answer over its cap (detail: the HTTP client's text)
    unreadable,    // the answer broke off in its body (detail: the HTTP client's text)
    not_plain,     // a file name that would leave ComfyUI's folder: nothing was asked
    timed_out,     // the job listed no output within the wait's limit
    ended,         // the job ended without outputs (detail: ended_without_outputs' text)
  };
  Kind kind = Kind::not_sent;
  std::string detail;
};

// ComfyUI at "http://localhost:{port}"; each request sets its own time
// limit, and its answer's size is bounded (core/util/limits.hpp).
class Client {
 public:
  explicit Client(std::uint16_t port);

  [[nodiscard]] const std::string& base() const { return base_; }

  // POST /prompt with {"prompt": graph} (keys sorted, compact, no client id):
  // the job's prompt id. Fails not_sent, rejected, not_json, no_prompt_id or
  // too_large (over limits::service_reply).
  [[nodiscard]] std::expected<std::string, Failure> queue_prompt(const nlohmann::json& graph,
                                                                 milliseconds timeout) const;
  // GET /history/{id}, whatever its status: the body as JSON. Fails
  // not_sent, not_json or too_large (over limits::comfy_history).
  [[nodiscard]] std::expected<Json, Failure> history(std::string_view prompt_id, milliseconds timeout) const;
  // GET /view?filename=…&subfolder=…&type=… (form-encoded): the file's bytes,
  // at most `max_bytes`, to `stream` as they arrive. A file name that is not
  // one plain name is not asked for. Fails not_sent, unreadable, refused
  // (detail: "ComfyUI answered HTTP 404"), too_large or not_plain (detail:
  // "not a plain file name").
  [[nodiscard]] std::expected<void, Failure> view(const OutputRef& ref, milliseconds timeout, std::uint64_t max_bytes,
                                                  http::BodyStream stream) const;
  // POST `path` with an optional JSON body; the outcome is not looked at.
  void post_ignoring_reply(std::string_view path, std::optional<std::string> json_body, milliseconds timeout) const;

 private:
  std::string base_;
  http::Client client_;
};

// The websocket address for a base address: every "http://" as "ws://".
[[nodiscard]] std::string comfy_ws_url(std::string_view base);

// The files a history lists for the job: its "outputs" visited in ascending
// order of their keys, in each the lists named by `list_keys` in that order,
// every element whose "filename", "subfolder" and "type" are all texts.
[[nodiscard]] std::vector<OutputRef> collect_outputs(const Json& history, std::string_view prompt_id,
                                                     std::span<const std::string_view> list_keys);

// Why a job whose history lists nothing will never list anything: the
// history says it ended (completed, failed or interrupted). `noun` names the
// output ("image", "video"). None while the job is still pending or running.
[[nodiscard]] std::optional<std::string> ended_without_outputs(const Json& history, std::string_view prompt_id,
                                                               std::string_view noun);

struct WaitPlan {
  milliseconds limit{0};  // a wait longer than this gives up; as long still counts
  milliseconds pause{0};  // between two history reads; the first goes out at once
  milliseconds history_timeout{0};
  std::span<const std::string_view> list_keys;
  std::string_view noun;  // for ended_without_outputs
};

// Reads the job's history until it lists at least one output. Fails
// timed_out, ended, or as the history read failed.
[[nodiscard]] std::expected<std::vector<OutputRef>, Failure> wait_for_outputs(const Client& client,
                                                                              std::string_view prompt_id,
                                                                              const WaitPlan& plan);

// One step that ComfyUI reports for a job.
struct Step {
  std::uint32_t value = 0;
  std::uint32_t max = 0;

  bool operator==(const Step&) const = default;
};

// The step in one websocket text message, for the job `prompt_id`: a
// "progress" message with "data", whose "prompt_id" (when it is a text) is
// the job's, whose "max" is a non-negative integer other than 0 (its low 32
// bits), and whose "value" counts when it is a non-negative integer (else
// 0). None for every other message.
[[nodiscard]] std::optional<Step> progress_step(std::string_view message, std::string_view prompt_id);

// Follows the job's steps on ComfyUI's websocket, on a thread of its own,
// until the socket ends or stop() is called. A socket that cannot be opened
// ends it silently.
class ProgressWatcher {
 public:
  ProgressWatcher(std::string url, std::string prompt_id, std::function<void(const Step&)> on_step);
  ~ProgressWatcher();  // stop()
  ProgressWatcher(const ProgressWatcher&) = delete;
  ProgressWatcher& operator=(const ProgressWatcher&) = delete;

  // Ends the watcher and waits for it: no step is reported after it returns.
  void stop();

 private:
  std::jthread thread_;
};

// A seed for a job that asked for a random one: uniform from 0 to 2^63 - 1,
// from the calling thread's generator.
[[nodiscard]] std::int64_t random_seed();

// The local time as "%Y%m%d_%H%M%S".
[[nodiscard]] std::string local_stamp();

// Puts `file` in `dir` as "{stem}{extension}", or, when that name is taken,
// "{stem}_1{extension}", "{stem}_2{extension}", …: nothing is ever
// replaced. The path it got.
[[nodiscard]] Result<std::filesystem::path> publish_new_output(platform::TempFile& file,
                                                               const std::filesystem::path& dir, std::string_view stem,
                                                               std::string_view extension);

// Where and how one output is downloaded.
struct DownloadPlan {
  milliseconds timeout{0};
  std::uint64_t max_bytes = 0;  // limits::image_output, limits::video_output
  std::filesystem::path dir;    // created when missing
  std::string extension;        // the file is "tolvanger_{local_stamp()}{extension}", with a suffix when taken
};

// An output downloaded: its bytes in base64, and the file that keeps them.
struct DownloadedOutput {
  std::string data_base64;
  Result<std::filesystem::path> file;  // the file, or why none could be written
};

// Downloads one output through "/view", its bytes going to a new file in
// the plan's folder and to their base64 text as they arrive, so they are
// never held whole beside it. The file appears only once the download is
// whole: an error page or a download that fails leaves nothing behind.
[[nodiscard]] std::expected<DownloadedOutput, Failure> download_output(const Client& client, const OutputRef& ref,
                                                                       const DownloadPlan& plan);

// Whether a file name from ComfyUI or the page stays in its folder: not
// empty, not "." or "..", without "/", back-slash or NUL.
[[nodiscard]] bool is_plain_file_name(std::string_view name);

}  // namespace tv::inference::comfyui
