// Model downloads against the fake hub: the file that lands, the records and
// events on the way, cancellation of running and stalled transfers, every way
// a transfer fails, and names from outside that are refused.
#include "core/models/download.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/models/catalog.hpp"
#include "core/models/import_scan.hpp"
#include "core/util/sqlite.hpp"
#include "core/util/task_pool.hpp"
#include "platform/process.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_file_names.hpp"
#include "support/invoke_tool.hpp"
#include "support/models_fixture.hpp"
#include "support/spawn.hpp"
#include "support/wait_scale.hpp"

namespace tv::models {
namespace {

using nlohmann::json;
using testing::FakeHub;
using testing::sqlite_cli;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The events of one or more downloads, in order, and a wait on them.
class Events {
 public:
  EventSink sink() {
    return [this](std::string_view name, Json payload) {
      const std::lock_guard lock(mutex_);
      EXPECT_EQ(name, "download-progress");
      events_.push_back(std::move(payload));
      changed_.notify_all();
    };
  }
  std::vector<Json> all() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `count` events satisfy `pred`; false after `limit`.
  bool wait_for(const std::function<bool(const Json&)>& pred, std::chrono::seconds limit = std::chrono::seconds(20),
                std::ptrdiff_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::scaled(limit),
                             [&] { return std::ranges::count_if(events_, pred) >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

std::vector<std::pair<double, std::string>> pairs(const std::vector<Json>& events) {
  std::vector<std::pair<double, std::string>> out;
  for (const auto& e : events) out.emplace_back(e["progress"].get<double>(), e["status"].get<std::string>());
  return out;
}

long rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  return 0;
}

class Downloads : public testing::ModelsFolder {
 protected:
  Result<ModelRecord> download(const std::string& file, ModelType type = ModelType::llm,
                               std::optional<std::string> token = std::nullopt, const std::string& repo = "org/repo") {
    return download_model(models, hub.endpoints(), token, {"Model", repo, file, type, false}, events.sink());
  }
  std::string row(const std::string& id, const std::string& columns = "status") {
    return sqlite_cli(db(), "SELECT " + columns + " FROM models WHERE id = '" + id + "'");
  }
  std::string only_id() { return sqlite_cli(db(), "SELECT id FROM models"); }
  [[nodiscard]] std::vector<fs::path> files_under(const fs::path& dir) const {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  // cancel_download on a thread of its own, which is left to end by itself
  // when it does not answer: a test then fails instead of waiting with it.
  std::future<Result<void>> cancel_on_a_thread(const std::string& id, std::chrono::milliseconds grace) {
    auto answered = std::make_shared<std::promise<Result<void>>>();
    auto answer = answered->get_future();
    std::thread([dir = models, id, grace, sink = events.sink(), answered] {
      answered->set_value(cancel_download(dir, id, sink, grace));
    }).detach();
    return answer;
  }

  FakeHub hub{machine.root / "hub"};
  Events events;
};

// Longer than any test waits: a cancel answers once the download has ended,
// not once its grace is over.
constexpr std::chrono::hours kLongGrace(1);

TEST_F(Downloads, LargeFileStreamsIntactWithFlatMemoryAndOrderedEvents) {
  constexpr std::uint64_t kSize = 64ull << 20;
  hub.answer({{"files", {{"big.gguf", {{"size", kSize}, {"seed", 7}}}}}});
  const std::string expected = hub.sha256("big.gguf");
  // Peak memory from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = rss_kib("VmRSS:");
  auto r = download("big.gguf", ModelType::llm, "tok");
  const long peak = rss_kib("VmHWM:");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(peak - before, 16 * 1024) << "peak growth in KiB";

  const fs::path file = models / "llm" / "big.gguf";
  auto sum = platform::run(platform::Command{"sha256sum", {file.string()}});
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->out.substr(0, 64), expected);
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".part")));

  auto ev = pairs(events.all());
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front(), (std::pair<double, std::string>{0.0, "downloading"}));
  EXPECT_EQ(ev[ev.size() - 1], (std::pair<double, std::string>{1.0, "complete"}));
  EXPECT_EQ(ev[ev.size() - 2], (std::pair<double, std::string>{1.0, "complete"}));
  for (std::size_t k = 1; k < ev.size(); ++k) {
    EXPECT_GE(ev[k].first, ev[k - 1].first);
    EXPECT_LE(ev[k].first, 1.0);
    EXPECT_EQ(ev[k].second, ev[k].first >= 1.0 ? "complete" : "downloading");
  }
  for (const auto& e : events.all()) EXPECT_EQ(e["model_id"], r->id);

  EXPECT_EQ(r->status, ModelStatus::available);
  EXPECT_EQ(r->size_bytes, kSize);
  EXPECT_EQ(r->local_path, file.string());
  EXPECT_EQ(r->format, ModelFormat::gguf);
  EXPECT_EQ(r->download_pct, 1.0);
  EXPECT_EQ(row(r->id, "status, download_pct, size_bytes"), "\"available\"|1.0|" + std::to_string(kSize));
  EXPECT_EQ(hub.requests().back()["headers"]["Authorization"], "Bearer tok");
}

TEST_F(Downloads, UnknownLengthAndSubPaths) {
  hub.answer({{"files",
               {{"c.gguf", {{"size", 3 << 20}, {"mode", "chunked"}}},
                {"split_files/diffusion_models/m.safetensors", {{"size", 1000}}}}}});
  auto r = download("c.gguf");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pairs(events.all()),
            (std::vector<std::pair<double, std::string>>{{0.0, "downloading"}, {1.0, "complete"}, {1.0, "complete"}}));
  EXPECT_EQ(r->size_bytes, 3u << 20);

  auto sub = download("split_files/diffusion_models/m.safetensors", ModelType::video_gen);
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->local_path, (models / "video/split_files/diffusion_models/m.safetensors").string());
  EXPECT_EQ(sub->format, ModelFormat::safetensors);
  EXPECT_EQ(fs::file_size(*sub->local_path), 1000u);
}

struct FailCase {
  std::string name;
  json file_answer;  // the file's answer; null: the hub is unreachable
  std::string text;
  std::string cause;  // a part of the reason kept below the text, for the log; empty: none
};
class DownloadFailure : public Downloads, public ::testing::WithParamInterface<FailCase> {};
TEST_P(DownloadFailure, StoresErrorAndLeavesNoFile) {
  const auto& c = GetParam();
  hub.answer({{"files", {{"f.gguf", c.file_answer}}}});
  auto r = c.file_answer.is_null()
               ? download_model(models, {"http://127.0.0.1:1", "http://127.0.0.1:1/api"}, "tok",
                                {"Model", "org/repo", "f.gguf", ModelType::llm, false}, events.sink())
               : download("f.gguf", ModelType::llm, "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.text);
  EXPECT_EQ(r.error().full().find("tok"), std::string::npos);
  if (c.cause.empty()) {
    EXPECT_EQ(r.error().chain().size(), 1u) << r.error().full();
  } else {
    ASSERT_EQ(r.error().chain().size(), 2u) << r.error().full();
    EXPECT_NE(r.error().chain()[1].find(c.cause), std::string::npos) << r.error().full();
  }
  auto ev = pairs(events.all());
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), (std::pair<double, std::string>{0.0, "error"}));
  EXPECT_EQ(row(only_id(), "status, download_pct"), "\"error\"|-1.0");
  EXPECT_EQ(files_under(models / "llm"), std::vector<fs::path>{});
  // Nothing for a scan to find either.
  auto scanned = scan_model_folders(models);
  ASSERT_TRUE(scanned);
  EXPECT_TRUE(scanned->empty());
}
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailure,
    ::testing::Values(
        FailCase{"Status500",
                 {{"status", 500}},
                 "Download failed with status 500 Internal Server Error: Internal Server Error"},
        FailCase{"Status404", {{"status", 404}}, "Download failed with status 404 Not Found: Not Found"},
        FailCase{"Status599", {{"status", 599}}, "Download failed with status 599 <unknown status code>: unknown"},
        FailCase{"CutOff",
                 {{"size", 1 << 20}, {"mode", "cut"}, {"chunk", 64 << 10}},
                 "Error reading download stream",
                 "bytes remaining to read"},
        FailCase{"RedirectLoop",
                 {{"size", 10}, {"redirect", "loop"}},
                 "Failed to request model file",
                 "Maximum (10) redirects followed"},
        FailCase{"Unreachable", nullptr, "Failed to request model file", "127.0.0.1 port 1"}),
    [](const auto& info) { return info.param.name; });

// The hub is on this machine's http: a redirect to any other plain http
// origin is not followed, and nothing reaches the other listener.
TEST_F(Downloads, RedirectOverHttpToAnotherOriginIsRefused) {
  hub.answer({{"files", {{"r.gguf", {{"size", 4096}, {"redirect", "second"}}}}}});
  auto r = download("r.gguf", ModelType::llm, "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to request model file");
  EXPECT_EQ(r.error().full(),
            "Failed to request model file: an address that is neither https nor the origin allowed was refused");
  auto reqs = hub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["listener"], "main");
  EXPECT_EQ(files_under(models / "llm"), std::vector<fs::path>{});
}

// Another process's download of the same file holds DEST.part (here: a second
// open of it holds the lock). It is neither removed nor renamed, and this
// download is refused before anything is recorded or requested. Once no
// writer holds it, the part file is a leftover and is replaced.
TEST_F(Downloads, APartFileAnotherWriterHoldsIsLeftAlone) {
  hub.answer({{"files", {{"p.gguf", {{"size", 4096}}}}}});
  fs::create_directories(models / "llm");
  const fs::path part = models / "llm/p.gguf.part";
  std::ofstream(part) << "theirs";
  const int held = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto r = download("p.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Download already in progress: p.gguf");
  EXPECT_EQ(testing::read_text(part), "theirs");
  EXPECT_FALSE(fs::exists(models / "llm/p.gguf"));
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_TRUE(hub.requests().empty());

  ::close(held);
  auto again = download("p.gguf");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(fs::file_size(models / "llm/p.gguf"), 4096u);
  EXPECT_EQ(files_under(models / "llm"), std::vector<fs::path>{models / "llm/p.gguf"});
}

TEST_F(Downloads, RefusedNamesTouchNothing) {
  for (const auto& [repo, file] : std::vector<std::pair<std::string, std::string>>{{"org/repo", "../x"},
                                                                                   {"org/repo", "/etc/x"},
                                                                                   {"org/repo", "C:\\x"},
                                                                                   {"org/repo", "a/../../x"},
                                                                                   {"org/repo", ""},
                                                                                   {"org/repo", "a//b"},
                                                                                   {"org/repo", std::string("a\0b", 3)},
                                                                                   // Names that would show
                                                                                   // otherwise than they are.
                                                                                   {"org/repo", "a\nb.gguf"},
                                                                                   {"org/repo", "a\x7f.gguf"},
                                                                                   {"org/repo", "a\xc2\x85.gguf"},
                                                                                   {"org/repo", "fdp.\u202egguf"},
                                                                                   {"org/repo", "\u2066x.gguf"},
                                                                                   {"org/repo", "a\u200f.gguf"},
                                                                                   {"org/repo", "a\u2028b.gguf"},
                                                                                   {"org/repo", "\ufeffx.gguf"},
                                                                                   {"org/repo", "   "},
                                                                                   {"org/repo", "a/ /b.gguf"},
                                                                                   {"org/\u202bx", "x.gguf"},
                                                                                   {"../repo", "x.gguf"},
                                                                                   {"org/./x", "x.gguf"},
                                                                                   {"", "x.gguf"}}) {
    auto r = download(file, ModelType::llm, std::nullopt, repo);
    ASSERT_FALSE(r) << repo << " " << file;
  }
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(events.all().empty());
}

// A name Windows would refuse, or store under another name, is refused on
// both systems with the same text, before anything is recorded, requested or
// written; the near misses download as they are.
TEST_F(Downloads, NamesWindowsCannotHoldAreRefusedBeforeAnyRequest) {
  json files;
  for (const auto& name : testing::names_windows_cannot_hold()) files[name] = {{"size", 10}};
  for (const auto& name : testing::names_both_systems_hold()) files[name] = {{"size", 10}};
  hub.answer({{"files", files}});
  for (const auto& name : testing::names_windows_cannot_hold()) {
    auto r = download(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Invalid model file name: " + name);
  }
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(events.all().empty());
  EXPECT_EQ(files_under(models), std::vector<fs::path>{});

  for (const auto& name : testing::names_both_systems_hold()) {
    auto r = download(name);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(fs::file_size(models / "llm" / name), 10u) << name;
  }
}

struct CancelCase {
  std::string name;
  json file_answer;
  // From the cancel to download_model's end: far below the two minutes after
  // which a silent stream ends on its own, however busy the machine.
  std::chrono::milliseconds limit;
};
class DownloadCancel : public Downloads, public ::testing::WithParamInterface<CancelCase> {};
TEST_P(DownloadCancel, EndsSoonRemovesEverythingAndStaysDeleted) {
  hub.answer({{"files", {{"slow.gguf", GetParam().file_answer}}}});
  auto running = std::async(std::launch::async, [&] { return download("slow.gguf"); });
  ASSERT_TRUE(events.wait_for([](const Json& e) { return e["progress"].get<double>() >= 0.0001; }));
  std::string id = events.all().front()["model_id"];

  const auto cancelled_at = Clock::now();
  auto cancel = cancel_on_a_thread(id, kLongGrace);
  auto r = running.get();
  const auto ended = Clock::now() - cancelled_at;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Download cancelled");
  EXPECT_LT(ended, GetParam().limit);
  ASSERT_EQ(cancel.wait_for(testing::scaled(std::chrono::seconds(60))), std::future_status::ready)
      << "the cancel waited out its grace";
  ASSERT_TRUE(cancel.get());

  EXPECT_EQ(files_under(models / "llm"), std::vector<fs::path>{});
  EXPECT_EQ(row(id), "\"deleted\"");
  // The transfer's own "error", then the cancel's "cancelled": the cancel
  // waited for the transfer's end.
  auto ev = pairs(events.all());
  EXPECT_EQ(std::ranges::count(ev, std::pair<double, std::string>{0.0, "cancelled"}), 1);
  EXPECT_EQ(std::ranges::count(ev, std::pair<double, std::string>{0.0, "error"}), 1);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2], (std::pair<double, std::string>{0.0, "error"}));
  EXPECT_EQ(ev.back(), (std::pair<double, std::string>{0.0, "cancelled"}));
  auto end = hub.transfer_end("/org/repo/resolve/main/slow.gguf");
  ASSERT_FALSE(end.is_null());
  EXPECT_LT(end["sent"].get<std::uint64_t>(), GetParam().file_answer["size"].get<std::uint64_t>());
  EXPECT_FALSE(end["done"].get<bool>());

  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(row(id), "\"deleted\"");
  auto listed = list_models(models);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadCancel,
    ::testing::Values(CancelCase{"Slow", {{"size", 64 << 20}, {"mode", "slow"}}, std::chrono::seconds(30)},
                      CancelCase{"Stalled", {{"size", 64 << 20}, {"mode", "stall"}}, std::chrono::seconds(30)}),
    [](const auto& info) { return info.param.name; });

TEST_F(Downloads, SideBySideSameDestinationRefusedAndCancelAnswersDuringTenTransfers) {
  json files;
  for (int k = 0; k < 10; ++k) files["s" + std::to_string(k) + ".gguf"] = {{"size", 8 << 20}, {"mode", "stall"}};
  files["whole.gguf"] = {{"size", 2 << 20}, {"mode", "slow"}, {"chunk", 256 << 10}};
  hub.answer({{"files", files}});

  // Ten transfers that never end on their own, on the command runtime.
  std::vector<std::future<Result<ModelRecord>>> slow;
  for (int k = 0; k < 10; ++k) {
    auto p = std::make_shared<std::promise<Result<ModelRecord>>>();
    slow.push_back(p->get_future());
    TaskPool::async_runtime().spawn([this, k, p] { p->set_value(download("s" + std::to_string(k) + ".gguf")); });
  }
  // Each has told its start: the stops at the end reach every one of them.
  ASSERT_TRUE(events.wait_for([](const Json& e) { return e["status"] == "downloading" && e["progress"] == 0.0; },
                              std::chrono::seconds(60), 10));
  EXPECT_EQ(ACTIVE_DOWNLOADS().size(), 10u);

  auto dup = download("s3.gguf");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Download already in progress: s3.gguf");

  // An eleventh runs to its end beside them, intact.
  auto whole = std::make_shared<std::promise<Result<ModelRecord>>>();
  auto whole_done = whole->get_future();
  TaskPool::async_runtime().spawn([this, whole] { whole->set_value(download("whole.gguf")); });

  // A cancel of one answers without waiting for the others, which go on
  // (stalled, they would hold a cancel that waited for them for minutes).
  std::string first_id;
  for (const auto& e : events.all()) {
    first_id = e["model_id"];
    break;
  }
  auto answered = std::make_shared<std::promise<Result<void>>>();
  auto answer = answered->get_future();
  TaskPool::async_runtime().spawn(
      [this, first_id, answered] { answered->set_value(cancel_download(models, first_id, events.sink())); });
  ASSERT_EQ(answer.wait_for(testing::scaled(std::chrono::seconds(60))), std::future_status::ready);
  ASSERT_TRUE(answer.get());

  auto w = whole_done.get();
  ASSERT_TRUE(w) << w.error().message();
  auto sum = platform::run(platform::Command{"sha256sum", {(models / "llm/whole.gguf").string()}});
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->out.substr(0, 64), hub.sha256("whole.gguf"));

  int cancelled = 0;
  for (const auto& e : events.all())
    if (e["status"] == "cancelled") ++cancelled;
  EXPECT_EQ(cancelled, 1);
  // The rest are stopped so the test ends; each ends cancelled.
  for (const auto& e : events.all())
    if (e["progress"] == 0.0 && e["status"] == "downloading")
      ACTIVE_DOWNLOADS().request_stop(e["model_id"].get<std::string>());
  for (auto& f : slow) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Download cancelled");
  }
}

// A cancel that reaches the backend after the end (the page runs behind)
// undoes nothing: the model stays listed, with its file, for delete_model to
// remove. An id no record has is still told to the page.
TEST_F(Downloads, CancelAfterTheEndKeepsTheModelAndAnUnknownIdIsStillTold) {
  hub.answer({{"files", {{"done.gguf", {{"size", 10}}}}}});
  auto r = download("done.gguf");
  ASSERT_TRUE(r);
  const auto seen = events.all().size();
  // Nothing runs: the cancel answers at once, whatever its grace.
  auto answer = cancel_on_a_thread(r->id, kLongGrace);
  ASSERT_EQ(answer.wait_for(testing::scaled(std::chrono::seconds(60))), std::future_status::ready)
      << "the cancel waited out its grace";
  auto late = answer.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Download already finished");
  EXPECT_EQ(row(r->id), "\"available\"");
  EXPECT_EQ(fs::file_size(models / "llm/done.gguf"), 10u);
  EXPECT_EQ(events.all().size(), seen);
  ASSERT_TRUE(delete_model(models, r->id));
  EXPECT_EQ(files_under(models / "llm"), std::vector<fs::path>{});

  auto unknown = cancel_on_a_thread("no-such-id", kLongGrace);
  ASSERT_EQ(unknown.wait_for(testing::scaled(std::chrono::seconds(60))), std::future_status::ready)
      << "the cancel waited out its grace";
  ASSERT_TRUE(unknown.get());
  auto ev = events.all();
  EXPECT_EQ(ev.back(), Json::parse(R"({"model_id":"no-such-id","progress":0.0,"status":"cancelled"})"));
}

// Deleting a model that is still downloading stops its transfer first: the
// transfer's end never brings the record back, and nothing of it stays.
TEST_F(Downloads, DeleteDuringTheTransferStopsItAndTheRecordStaysDeleted) {
  hub.answer({{"files", {{"slow.gguf", {{"size", 64 << 20}, {"mode", "slow"}}}}}});
  auto running = std::async(std::launch::async, [&] { return download("slow.gguf"); });
  ASSERT_TRUE(events.wait_for([](const Json& e) { return e["progress"].get<double>() > 0.0; }));
  const std::string id = events.all().front()["model_id"];
  ASSERT_TRUE(delete_model(models, id));
  // The transfer was stopped, not left to run to its end.
  ASSERT_EQ(running.wait_for(testing::scaled(std::chrono::seconds(30))), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Download cancelled");
  EXPECT_EQ(row(id), "\"deleted\"");
  EXPECT_EQ(files_under(models / "llm"), std::vector<fs::path>{});
  auto listed = list_models(models);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// Holds the registry's write lock while it lives; readers go on.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& db) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    db_.reset(raw);
    EXPECT_TRUE(sqlite::execute_batch(db_.get(), "BEGIN IMMEDIATE"));
  }
  void release() {
    if (!db_) return;
    EXPECT_TRUE(sqlite::execute_batch(db_.get(), "COMMIT"));
    db_.reset();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() { release(); }

 private:
  sqlite::DatabaseHandle db_;
};

// The moment between the file's rename into place and its final record:
// the Models screen's scan (each time it opens) registers nothing, and a
// cancel that comes then finds the download finishing and keeps it.
TEST_F(Downloads, ScanAndCancelBetweenTheRenameAndTheFinalRecordLeaveOneCompleteModel) {
  hub.answer({{"files", {{"w.gguf", {{"size", 4 << 20}, {"mode", "slow"}}}}}});
  auto running = std::async(std::launch::async, [&] { return download("w.gguf"); });
  ASSERT_TRUE(events.wait_for([](const Json& e) { return e["progress"].get<double>() > 0.0; }));
  const std::string id = events.all().front()["model_id"];
  const fs::path file = models / "llm/w.gguf";
  WriteLock lock(db());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!fs::exists(file) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(file)) << "the transfer did not end";
  EXPECT_EQ(row(id), "\"downloading\"");
  EXPECT_EQ(ACTIVE_DOWNLOADS().request_stop(id), ActiveDownloads::Stop::finishing);
  auto wsl_path = get_model_wsl_path(models, id);
  ASSERT_FALSE(wsl_path);
  EXPECT_EQ(wsl_path.error().message(), "Model has no local path");

  auto scanned = scan_model_folders(models);
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(scanned->size(), 0u);
  auto cancel = std::async(std::launch::async, [&] { return cancel_download(models, id, events.sink()); });
  lock.release();
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().message();
  auto c = cancel.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Download already finished");

  auto listed = list_models(models);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, id);
  EXPECT_EQ(listed->front().status, ModelStatus::available);
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM models"), "1");
  EXPECT_EQ(fs::file_size(file), 4u << 20);
}

// Another process's download has put its file in place and not yet written
// its final record: the record says downloading, and no part file is left.
// This process's scans and lists, which cannot see that download run, leave
// the record to it and never register the file a second time; its final
// record then makes it the one model listed.
TEST_F(Downloads, AFileInPlaceBeforeItsFinalRecordIsLeftToItsDownloadInAnotherProcess) {
  const fs::path file = models / "llm/theirs.gguf";
  testing::write_text(file, "whole");
  ModelRecord record{.id = "their-download",
                     .name = "Theirs",
                     .hf_repo_id = "org/repo",
                     .hf_filename = "theirs.gguf",
                     .model_type = ModelType::llm,
                     .format = ModelFormat::gguf,
                     .local_path = file.string(),
                     .status = ModelStatus::downloading,
                     .download_pct = 0.5};
  auto registry = ModelRegistry::open(db());
  ASSERT_TRUE(registry) << registry.error().message();
  ASSERT_TRUE(registry->upsert(record));

  for (int pass = 0; pass < 2; ++pass) {
    auto scanned = scan_model_folders(models);
    ASSERT_TRUE(scanned) << scanned.error().message();
    EXPECT_TRUE(scanned->empty());
    auto listed = list_models(models);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().status, ModelStatus::downloading);
  }

  record.status = ModelStatus::available;
  record.download_pct = 1.0;
  ASSERT_TRUE(registry->upsert(record));
  auto listed = list_models(models);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "their-download");
  EXPECT_EQ(listed->front().status, ModelStatus::available);
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM models"), "1");
}

// A download cut off (its part file left, held by nobody) while its record
// cannot be written (another command holds the registry's write): its part
// file stays, so that a later look finds it again and marks the record
// failed, and only then does it go.
TEST_F(Downloads, ACutOffDownloadKeepsItsPartFileUntilItsRecordSaysSo) {
  const fs::path file = models / "llm/cut.gguf";
  const fs::path part = partial_path(file);
  testing::write_text(part, "half");
  auto registry = ModelRegistry::open(db());
  ASSERT_TRUE(registry) << registry.error().message();
  ASSERT_TRUE(registry->upsert(ModelRecord{.id = "cut-off",
                                           .name = "Cut",
                                           .hf_repo_id = "org/repo",
                                           .hf_filename = "cut.gguf",
                                           .model_type = ModelType::llm,
                                           .local_path = file.string(),
                                           .status = ModelStatus::downloading,
                                           .download_pct = 0.5}));
  {
    WriteLock lock(db());
    auto scanned = scan_model_folders(models);
    ASSERT_TRUE(scanned) << scanned.error().message();
    EXPECT_TRUE(fs::exists(part));
  }
  EXPECT_EQ(row("cut-off", "status, download_pct"), "\"downloading\"|0.5");
  auto scanned = scan_model_folders(models);
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_TRUE(scanned->empty());
  EXPECT_EQ(row("cut-off", "status, download_pct"), "\"error\"|-1.0");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Downloads, ReDownloadKeepsTheEarlierCopyUntilTheNewOneIsWhole) {
  hub.answer({{"files", {{"keep.gguf", {{"size", 1 << 20}, {"mode", "cut"}}}}}});
  testing::write_text(models / "llm/keep.gguf", "earlier complete copy");
  ASSERT_FALSE(download("keep.gguf"));
  EXPECT_EQ(testing::read_text(models / "llm/keep.gguf"), "earlier complete copy");
}

// A download whose process ended before its end (killed, or the machine
// lost power) at the point the fake hub holds the rest back: it shows as
// failed from the next list on, and its part file, which no process holds
// any longer, goes when a cancel, a delete, a scan or a new download of the
// same file comes across it.
struct KillCase {
  std::string name;
  json file_answer;  // its "hold_at" is where the process ends
  int signal;
  std::string then;  // the command that comes across the part file
};

class InterruptedDownload : public Downloads, public ::testing::WithParamInterface<KillCase> {
 protected:
  InterruptedDownload() {
    machine.distributions({"Ubuntu"});
    write_config(models);
    env.set("TOLVANGER_HUB_URL", hub.site());
  }
  // tolvanger-invoke in a process of its own, to be ended from outside.
  static pid_t start_invoke(const std::string& name, const json& args) {
    const pid_t pid = testing::spawn_program({std::string(TV_BIN_DIR) + "/tolvanger-invoke", name, args.dump()});
    EXPECT_GT(pid, 0);
    return pid;
  }
  [[nodiscard]] std::vector<fs::path> part_files() const {
    std::vector<fs::path> out;
    for (const auto& f : files_under(models))
      if (f.extension() == ".part") out.push_back(f);
    return out;
  }
  static json listed() {
    auto r = testing::invoke_tool("list_models");
    EXPECT_EQ(r.exit_code, 0) << r.error;
    return json::parse(r.reply, nullptr, false);
  }

  testing::ScopedEnv env;
  const json request = {{"name", "Big"},
                        {"hf_repo_id", "org/repo"},
                        {"hf_filename", "big.gguf"},
                        {"model_type", "llm"},
                        {"is_baseline", false}};
};

TEST_P(InterruptedDownload, ShowsAsFailedAtTheNextListAndLeavesNoPartFile) {
  const auto& c = GetParam();
  hub.answer({{"files", {{"big.gguf", c.file_answer}}}});
  const pid_t pid = start_invoke("download_model", {{"request", request}});
  ASSERT_GT(pid, 0);
  const auto held = hub.held("/org/repo/resolve/main/big.gguf");
  ASSERT_FALSE(held.is_null()) << "the transfer did not get to its point";
  // What the process wrote out of what it got: all but at most the stretch
  // it keeps before a write.
  const fs::path part = models / "llm/big.gguf.part";
  const std::uint64_t on_disk = held["held"].get<std::uint64_t>() - (1u << 20);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (!(fs::file_size(part, ec) >= on_disk && !ec) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(fs::file_size(part), on_disk);
  // While its process lives and holds the part file, another process's list
  // leaves it downloading.
  auto running = listed();
  ASSERT_EQ(running.size(), 1u) << running.dump();
  EXPECT_EQ(running[0]["status"], "downloading");
  ASSERT_EQ(::kill(pid, c.signal), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal);

  const std::string id = only_id();
  EXPECT_EQ(row(id, "status, download_pct"), "\"downloading\"|0.0");
  auto list = listed();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["status"], "error");
  EXPECT_EQ(list[0]["download_pct"], -1.0);

  if (c.then == "download_model") {
    hub.answer({{"files", {{"big.gguf", {{"size", 4096}}}}}});
    auto again = testing::invoke_tool("download_model", json{{"request", request}}.dump());
    ASSERT_EQ(again.exit_code, 0) << again.error;
    EXPECT_EQ(fs::file_size(models / "llm/big.gguf"), 4096u);
    list = listed();
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(std::ranges::count_if(list, [](const json& m) { return m["status"] == "available"; }), 1);
    EXPECT_EQ(row(id), "\"error\"");
  } else {
    const json args = c.then == "scan_model_folders" ? json::object() : json{{"modelId", id}};
    auto r = testing::invoke_tool(c.then, args.dump());
    ASSERT_EQ(r.exit_code, 0) << r.error;
    EXPECT_EQ(r.reply, c.then == "scan_model_folders" ? "[]" : "null");
    EXPECT_EQ(row(id), c.then == "scan_model_folders" ? "\"error\"" : "\"deleted\"");
  }
  EXPECT_EQ(part_files(), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedDownload,
    ::testing::Values(
        KillCase{"KilledAtTheFirstChunkThenCancelled",
                 {{"size", 8 << 20}, {"hold_at", 3 << 19}},
                 SIGKILL,
                 "cancel_download"},
        KillCase{"TerminatedHalfWayThenDeleted", {{"size", 8 << 20}, {"hold_at", 4 << 20}}, SIGTERM, "delete_model"},
        KillCase{"KilledAfterTheLastByteBeforeTheRenameThenScanned",
                 {{"size", 3 << 20}, {"mode", "chunked"}, {"hold_at", 3 << 20}},
                 SIGKILL,
                 "scan_model_folders"},
        KillCase{
            "KilledHalfWayThenDownloadedAgain", {{"size", 8 << 20}, {"hold_at", 4 << 20}}, SIGKILL, "download_model"}),
    [](const auto& info) { return info.param.name; });

struct ArgCase {
  Json arg;
  std::string error;  // empty: read
};
class RequestArg : public ::testing::TestWithParam<ArgCase> {};
TEST_P(RequestArg, ObjectOrArrayWithTheReaderTexts) {
  auto r = DownloadRequest::from_arg(GetParam().arg);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (DownloadRequest{"N", "o/r", "f.gguf", ModelType::image_gen, true}));
    EXPECT_EQ(
        r->to_json(),
        Json::parse(
            R"({"name":"N","hf_repo_id":"o/r","hf_filename":"f.gguf","model_type":"image_gen","is_baseline":true})"));
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestArg,
    ::testing::Values(
        ArgCase{
            Json::parse(
                R"({"name":"N","hf_repo_id":"o/r","hf_filename":"f.gguf","model_type":"image_gen","is_baseline":true,"x":1})"),
            ""},
        ArgCase{Json::parse(R"(["N","o/r","f.gguf","image_gen",true])"), ""},
        ArgCase{Json::parse(R"({"name":"N","hf_repo_id":"o/r","model_type":"llm","is_baseline":true})"),
                "missing field `hf_filename`"},
        ArgCase{Json::parse(R"(["N","o/r","f.gguf","llm"])"),
                "invalid length 4, expected struct DownloadRequest with 5 elements"},
        ArgCase{
            Json::parse(R"({"name":"N","hf_repo_id":"o/r","hf_filename":"f","model_type":"gpt","is_baseline":true})"),
            "unknown variant `gpt`, expected one of `llm`, `image_gen`, `video_gen`"},
        ArgCase{Json("text"), "invalid type: string \"text\", expected struct DownloadRequest"}));

}  // namespace
}  // namespace tv::models
