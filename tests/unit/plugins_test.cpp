// The framework plugins at plugin level: link opening with a stand-in
// opener, the dialogs' option checks, and process exit and restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/shell/plugins/plugins.hpp"
#include "desktop/shell/process_control.hpp"
#include "support/shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using tv::shell::Json;

// Returns a fresh private folder under the system temp folder, or an empty path after recording a
// non-fatal failure when mkdtemp fails.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tv-plugins-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX inside tmpl itself, so the buffer must be writable, and
  // it returns a pointer into tmpl or null.
  const char* dir = ::mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  return dir ? fs::path(dir) : fs::path();
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is saved only if the variable was set, so the destructor can tell "was unset"
  // from "was set to empty".
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Unsets the variable rather than setting it to empty when it had no value before, so later
  // tests see the environment as it was.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Holds the pointer, not a copy; each caller here passes a string literal, which outlives the
  // object.
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

// Adds each extra permission string to whatever build_app_context grants by default; the exit
// tests below need "process|exit" among them.
tv::shell::AppContext context_allowing(std::initializer_list<const char*> extra) {
  auto ctx = tv::shell::build_app_context({});
  for (const char* e : extra) ctx.grant.allow.emplace_back(e);
  return ctx;
}

// ---- link opening ---------------------------------------------------------

TEST(ShellPlugin, ScopeAdmitsOnlyWebMailAndPhoneLinksWithAnAddress) {
  struct Case {
    std::string link;
    bool in_scope;
  };
  const std::vector<Case> cases = {
      {"https://tolvanger.app/", true},
      {"http://localhost:8188", true},
      {"mailto:help@tolvanger.app", true},
      {"tel:12", true},
      {"https://ab", true},
      {"https://_x", true},
      {"https://bl\xc3\xa5"
       "b\xc3\xa6r.no",
       true},
      // a letter, digit or underscore must come first, and one more character after it
      {"tel:+4712345678", false},
      {"https://a", false},
      {"https://", false},
      {"https:///etc", false},
      {"mailto:x", false},
      {"http:/x.org", false},
      // a scheme is the same in any case, as the system's opener takes it
      {"HTTPS://x.org", true},
      {"Http://X.org", true},
      {"MAILTO:help@tolvanger.app", true},
      {"Tel:12", true},
      {"HTTPS:/x.org", false},
      {"FILE:///etc/passwd", false},
      // other schemes, paths and option-like text
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://x.org", false},
      {"/home/user", false},
      {"-https://x.org", false},
      {"", false},
      // control characters anywhere, and text that is not UTF-8
      {"https://x.org/\na", false},
      {"https://x.org/\x7f", false},
      {"https://x.org/\tb", false},
      {std::string("https://x.org/\0a", 16), false},
      {"https://\xff\xfe", false},
  };
  // Streaming the link names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(tv::shell::link_in_scope(c.link), c.in_scope) << c.link;
}

// Reads one run of the stand-in opener: its arguments, in order. Blocks
// until the opener has written them.
std::vector<std::string> next_opening(const fs::path& fifo) {
  int fd = ::open(fifo.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  std::string data;
  char buf[4096];
  // Reads until end of file, which comes when the opener closes its end.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::vector<std::string> fields;
  for (std::size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(data.substr(start, end - start));
  if (fields.empty()) return {};
  EXPECT_EQ(fields.front(), std::to_string(fields.size() - 1));
  return {fields.begin() + 1, fields.end()};
}

TEST(ShellPlugin, OpensLinksInScopeWithTheSystemOpenerAndRefusesTheRest) {
  const fs::path dir = make_temp_dir();
  const fs::path fifo = dir / "opened";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ScopedEnv path("PATH", std::string(TV_TESTS_DIR "/doubles/opener:") + std::getenv("PATH"));
  ScopedEnv opener("TV_OPENER_FIFO", fifo.string());

  tv::testing::ShellHarness h;
  tv::shell::add_shell_plugin(h.table, h.context);
  struct Case {
    Json args;
    std::string refusal;  // empty: opened
  };
  // Each accepted link is read back before the next call, so an opening
  // that should not have happened shows up as the wrong link; the table ends
  // with an accepted one to catch a stray opening after the last refusal.
  const std::vector<Case> cases = {
      {{{"path", "https://tolvanger.app/download?os=linux&x=$(id)"}}, ""},
      {{{"path", "mailto:help@tolvanger.app"}}, ""},
      {{{"path", "file:///etc/passwd"}},
       "Refused to open \"file:///etc/passwd\": only http, https, mailto and tel links can be opened"},
      {{{"path", "javascript:alert(1)"}},
       "Refused to open \"javascript:alert(1)\": only http, https, mailto and tel links can be opened"},
      {{{"path", "https://"}}, "Refused to open \"https://\": only http, https, mailto and tel links can be opened"},
      {{{"path", "https://x.org/\n--help"}},
       "Refused to open \"https://x.org/\\n--help\": only http, https, mailto and tel links can be opened"},
      {{{"path", 5}},
       "invalid args `path` for command `plugin:shell|open`: invalid type: integer `5`, expected a string"},
      {Json::object(),
       "invalid args `path` for command `plugin:shell|open`: command plugin:shell|open missing required key path"},
      {{{"path", "tel:4712345678"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Each call goes through the harness's command table, with the plugin registered above.
    auto reply = h.call("plugin:shell|open", c.args);
    // Refused cases never read the FIFO.
    if (!c.refusal.empty()) {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.error, c.refusal);
      continue;
    }
    ASSERT_TRUE(reply.ok) << reply.error;
    // A successful open answers null.
    EXPECT_EQ(reply.value, nullptr);
    // Blocks until the opener has run once, and checks it got the link as its only argument.
    EXPECT_EQ(next_opening(fifo), std::vector<std::string>{c.args["path"].get<std::string>()});
  }
  // Not reached if an ASSERT above fails, which leaves the folder behind.
  fs::remove_all(dir);
}

TEST(ShellPlugin, RefusesEverythingWhenOpeningIsNotEnabled) {
  auto ctx = tv::shell::build_app_context({});
  // The link below is in scope, so the refusal can only come from this setting.
  ctx.plugin_settings["shell"]["open"] = false;
  tv::testing::ShellHarness h(ctx);
  tv::shell::add_shell_plugin(h.table, h.context);
  EXPECT_EQ(h.call("plugin:shell|open", Json{{"path", "https://tolvanger.app/"}}).error,
            "Opening links is not enabled");
}

// ---- dialogs --------------------------------------------------------------

struct DialogCall {
  std::string kind;
  Json options;
};

TEST(DialogPlugin, HandsCheckedOptionsToTheHostAndAnswersWithItsChoice) {
  std::vector<DialogCall> seen;
  Json next_answer;
  tv::shell::HostServices services;
  services.dialog = [&](const std::string& kind, const Json& options, tv::shell::HostServices::DialogDone done) {
    seen.push_back({kind, options});
    done(next_answer);
  };
  tv::testing::ShellHarness h;
  tv::shell::add_dialog_plugin(h.table, services);

  struct Case {
    std::string command;
    Json args;
    Json answer;
    // The options after the plugin's checks: missing booleans filled in, unknown keys dropped.
    Json forwarded;  // what the host is asked for
  };
  // open fills "directory" and "multiple" with false when absent and drops "unknown"; confirm and
  // message get kind "info" when none is given; ask and save forward only what they were given.
  const std::vector<Case> cases = {
      {"open",
       {{"options", {{"directory", true}, {"title", "Choose model storage folder"}}}},
       "/data/models",
       {{"directory", true}, {"multiple", false}, {"title", "Choose model storage folder"}}},
      {"open", Json::object(), nullptr, {{"directory", false}, {"multiple", false}}},
      {"open",
       {{"options", {{"multiple", true}, {"defaultPath", "/srv"}, {"unknown", 1}}}},
       Json::array({"/a", "/b"}),
       {{"directory", false}, {"multiple", true}, {"defaultPath", "/srv"}}},
      {"save", {{"options", {{"defaultPath", "/tmp/x.png"}}}}, "/tmp/x.png", {{"defaultPath", "/tmp/x.png"}}},
      {"ask",
       {{"message", "Delete the model?"}, {"kind", "warning"}},
       true,
       {{"message", "Delete the model?"}, {"kind", "warning"}}},
      {"confirm",
       {{"message", "Sure?"}, {"title", "Tolvanger"}},
       false,
       {{"message", "Sure?"}, {"kind", "info"}, {"title", "Tolvanger"}}},
      {"message", {{"message", "Done"}}, nullptr, {{"message", "Done"}, {"kind", "info"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    seen.clear();
    next_answer = c.answer;
    auto reply = h.call("plugin:dialog|" + c.command, c.args);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, c.answer);
    // Exactly one dialog per call.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, c.command);
    EXPECT_EQ(seen[0].options, c.forwarded);
  }
}

TEST(DialogPlugin, RefusesBadOptionsBeforeAnyDialogOpens) {
  int opened = 0;
  tv::shell::HostServices services;
  services.dialog = [&](const std::string&, const Json&, tv::shell::HostServices::DialogDone done) {
    ++opened;
    done(nullptr);
  };
  tv::testing::ShellHarness h;
  tv::shell::add_dialog_plugin(h.table, services);
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Each error is "invalid args `key` for command `name`: " followed by the reason, with the
  // option's own name in front of it when the fault is inside options.
  const std::vector<Case> cases = {
      {"open",
       {{"options", 5}},
       "invalid args `options` for command `plugin:dialog|open`: invalid type: integer `5`, expected a map"},
      {"open",
       {{"options", {{"directory", "yes"}}}},
       "invalid args `options` for command `plugin:dialog|open`: directory: invalid type: string \"yes\", expected a "
       "boolean"},
      {"save",
       {{"options", {{"title", 1}}}},
       "invalid args `options` for command `plugin:dialog|save`: title: invalid type: integer `1`, expected a string"},
      {"ask", Json::object(),
       "invalid args `message` for command `plugin:dialog|ask`: command plugin:dialog|ask missing required key "
       "message"},
      {"message",
       {{"message", "x"}, {"kind", "loud"}},
       "invalid args `kind` for command `plugin:dialog|message`: unknown variant `loud`, expected one of `info`, "
       "`warning`, `error`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(h.call("plugin:dialog|" + c.command, c.args).error, c.error);
  }
  // Zero shows every check ran before the host was asked.
  EXPECT_EQ(opened, 0);
}

TEST(DialogPlugin, WithoutHostDialogsTheCallIsRefused) {
  tv::testing::ShellHarness h;
  // Empty HostServices: no dialog function at all.
  tv::shell::add_dialog_plugin(h.table, {});
  EXPECT_EQ(h.call("plugin:dialog|open", Json::object()).error, "Dialogs are not available here");
}

// ---- process --------------------------------------------------------------

// Runs the queued work (the exit or restart behind the answer) until the
// process is gone.
[[noreturn]] void run_forever(tv::testing::ShellHarness& h) {
  // The predicate never becomes true, so the loop runs queued work until that work ends the
  // process.
  h.loop.run_until([] { return false; });
  // Returning from the loop means no exit happened; abort ends by signal, which fails the
  // EXPECT_EXIT check.
  std::abort();
}

TEST(ProcessPlugin, ExitAnswersNullThenEndsTheProcessWithTheCode) {
  // Zero is included so a code of 0 is passed through too, not only a nonzero one.
  for (int code : {3, 0}) {
    // The block runs in a child process; the test passes only if it exits with the code and its
    // standard error matches the text, which is printed before the loop runs, so the answer comes
    // before the exit.
    EXPECT_EXIT(
        {
          tv::testing::ShellHarness h(context_allowing({"process|exit"}));
          tv::shell::add_process_plugin(h.table, {});
          auto reply = h.call("plugin:process|exit", Json{{"code", code}});
          std::fprintf(stderr, "answered ok=%d value=%s\n", reply.ok, reply.value.dump().c_str());
          run_forever(h);
        },
        ::testing::ExitedWithCode(code), "answered ok=1 value=null");
  }
}

TEST(ProcessPlugin, ExitRefusesABadCodeAndKeepsRunning) {
  tv::testing::ShellHarness h(context_allowing({"process|exit"}));
  tv::shell::add_process_plugin(h.table, {});
  // 3000000000 is above the largest signed 32-bit value, 2147483647.
  EXPECT_EQ(h.call("plugin:process|exit", Json{{"code", 3000000000LL}}).error,
            "invalid args `code` for command `plugin:process|exit`: invalid value: integer `3000000000`, expected a "
            "signed 32-bit integer");
  // Reaching this call at all shows the bad code did not end the process.
  EXPECT_EQ(
      h.call("plugin:process|exit", Json::object()).error,
      "invalid args `code` for command `plugin:process|exit`: command plugin:process|exit missing required key code");
}

TEST(ProcessPlugin, RestartAnswersNullThenStartsTheSavedPathAgain) {
  const fs::path dir = make_temp_dir();
  const fs::path marker = dir / "restarted";
  const fs::path helper = TV_TESTS_DIR "/doubles/restart/restart-marker";
  // The helper inherits this variable through the restart and writes its marker line there.
  ScopedEnv env("TV_RESTART_MARKER", marker.string());
  // save_executable_path runs inside the child process, so the saved path in the test process
  // itself is untouched.
  EXPECT_EXIT(
      {
        tv::shell::save_executable_path(helper);
        tv::testing::ShellHarness h;
        tv::shell::add_process_plugin(h.table, {});
        auto reply = h.call("plugin:process|restart");
        std::fprintf(stderr, "answered ok=%d value=%s\n", reply.ok, reply.value.dump().c_str());
        run_forever(h);
      },
      ::testing::ExitedWithCode(7), "answered ok=1 value=null");
  // Read in the parent after the child and the restarted helper have ended.
  std::ifstream in(marker);
  std::string started;
  std::getline(in, started);
  // The first line of the marker starts with the saved path the restart started.
  EXPECT_EQ(started, helper.string() + " 0");
  fs::remove_all(dir);
}

TEST(ProcessPlugin, RestartIsRefusedWhenTheSavedPathCannotBeStarted) {
  const fs::path dir = make_temp_dir();
  const fs::path plain = dir / "not-executable";
  // Written without any execute bit, so starting it fails with Permission denied and the restart
  // is refused before the process ends.
  std::ofstream(plain) << "data\n";
  tv::shell::save_executable_path(plain);
  tv::testing::ShellHarness h;
  tv::shell::add_process_plugin(h.table, {});
  auto reply = h.call("plugin:process|restart");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "Cannot restart: " + plain.string() + " cannot be executed: Permission denied");
  fs::remove_all(dir);
}

// ---- registration ---------------------------------------------------------

class NoHost : public tv::shell::Host {
 protected:
  // Discards every delivery; it exists only because make_application needs a Host.
  void deliver(tv::shell::Frame, std::string) override {}
};

TEST(Application, RegistersThePluginsInOrder) {
  tv::shell::QueueLoop loop;
  NoHost host;
  auto app = tv::make_application(tv::shell::build_app_context({}), loop, host);
  std::vector<std::string> names;
  // plugins() yields names in registration order, which the expected list fixes.
  for (const auto& p : app->framework->plugins()) names.push_back(p);
  EXPECT_EQ(names, (std::vector<std::string>{"shell", "dialog", "updater", "process"}));
}

}  // namespace
