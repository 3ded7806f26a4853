// The updater plugin end to end: a loopback HTTPS server with a certificate
// authority made for the test run serves the manifest and the package; the
// plugin is called as the page calls it, through the framework.
#include "desktop/shell/plugins/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/app.hpp"
#include "desktop/shell/plugins/update_install.hpp"
#include "desktop/shell/plugins/updater_http.hpp"
#include "desktop/shell/queue_loop.hpp"
#include "minisign_test_keys.hpp"
#include "updater_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tv::shell::Json;
using tv::testing::base64;
using tv::testing::read_text;
using tv::testing::run_ok;
using tv::testing::TestKey;
using tv::testing::write_text;

// A certificate authority, a server certificate for 127.0.0.1 signed by it,
// and a second authority that signed nothing.
struct TestPki {
  explicit TestPki(const fs::path& dir)
      : ca(dir / "ca.pem"), stranger_ca(dir / "stranger.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> args) {
      std::vector<std::string> all{"req"};
      all.insert(all.end(), ec.begin(), ec.end());
      all.insert(all.end(), args.begin(), args.end());
      run_ok({"openssl", all});
    };
    req({"-x509", "-days", "2", "-subj", "/CN=Tolvanger Test CA", "-keyout", (dir / "ca.key").string(), "-out",
         ca.string()});
    req({"-x509", "-days", "2", "-subj", "/CN=Stranger CA", "-keyout", (dir / "stranger.key").string(), "-out",
         stranger_ca.string()});
    req({"-subj", "/CN=127.0.0.1", "-keyout", key.string(), "-out", (dir / "server.csr").string()});
    write_text(dir / "server.ext",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    run_ok(
        {"openssl",
         {"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.string(), "-CAkey", (dir / "ca.key").string(),
          "-set_serial", "1", "-days", "2", "-extfile", (dir / "server.ext").string(), "-out", cert.string()}});
  }
  fs::path ca, stranger_ca, cert, key;
};

// tests/doubles/https_server.py serving `root`, stopped by its pid.
class HttpsServer {
 public:
  HttpsServer(const fs::path& root, const TestPki& pki, const fs::path& work) : log_(work / "requests.log") {
    const fs::path port_file = work / "port";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(TV_TESTS_DIR) + "/doubles/https_server.py",
                                     "--root",
                                     root.string(),
                                     "--cert",
                                     pki.cert.string(),
                                     "--key",
                                     pki.key.string(),
                                     "--port-file",
                                     port_file.string(),
                                     "--log",
                                     log_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // It starts in well under a second; the bound only keeps a broken start from hanging the suite.
    for (int i = 0; pid_ > 0 && i < 1500 && !fs::exists(port_file); ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fs::exists(port_file)) port_ = std::stoi(read_text(port_file));
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}/{}", port_, path);
  }
  [[nodiscard]] std::string requests() const { return fs::exists(log_) ? read_text(log_) : ""; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  fs::path log_;
};

// What the page receives, in order: channel messages and the reply.
class PageHost : public tv::shell::Host {
 public:
  std::vector<Json> received;

 protected:
  void deliver(tv::shell::Frame kind, std::string text) override {
    if (kind == tv::shell::Frame::channel) received.push_back(Json::parse(text));
  }
};

struct Page {
  Page(tv::shell::AppContext ctx, tv::shell::UpdaterOptions options)
      : context(std::move(ctx)), framework(context, table, tv::shell::AppHandle(loop, host)) {
    tv::shell::add_updater_plugin(table, context, std::move(options));
  }

  tv::shell::Reply call(const std::string& command, Json args = Json::object()) {
    bool done = false;
    tv::shell::Reply reply;
    tv::shell::Invocation inv;
    inv.command = "plugin:updater|" + command;
    inv.args = std::move(args);
    inv.responder = tv::shell::Responder([&](tv::shell::Reply r) {
      loop.post([&, r = std::move(r)]() mutable {
        host.received.push_back({{"reply", command}});
        reply = std::move(r);
        done = true;
      });
    });
    loop.post([&] { framework.invoke(std::move(inv)); });
    loop.run_until([&] { return done; });
    return reply;
  }

  tv::shell::AppContext context;
  tv::shell::CommandTable table;
  tv::shell::QueueLoop loop;
  PageHost host;
  tv::shell::Framework framework;
};

constexpr std::uint64_t kChannel = 7;
const std::string kOldExe = "#!/bin/sh\necho old tolvanger\n";

// A package larger than one read, with every byte value in it.
std::string package_bytes() {
  std::string p =
      "\x7f"
      "ELF new tolvanger 0.2.3\n";
  for (int i = 0; p.size() < 50'000; ++i) p += static_cast<char>(i * 7 + i / 256);
  return p;
}

// One release as the server publishes it; each case changes what it tests.
struct Release {
  std::string running = "0.2.2";  // the application's own version
  std::string version = "0.2.3";
  std::string package = package_bytes();  // what the server sends
  std::string signed_bytes = package;     // what the signature covers
  TestKey signer = TestKey::generate();
  TestKey trusted = signer;  // the key the application is configured with
  bool prehashed = true;
  // What the signature says of the release; minisign's own form by default.
  std::string trusted_comment = tv::testing::SignOptions{}.trusted_comment;
  std::function<std::string(std::string)> edit_signature;  // applied to the .minisig text
  std::string package_path = "package";                    // under the server root; "nolength/…", "redirect-http/…"
  bool plain_http_endpoint = false;
  bool plain_http_package = false;
  bool trust_stranger_ca = false;
  bool unreachable_endpoint = false;
  std::uint64_t max_package_bytes = 1 << 20;
  // Filled in by the minisign-tool case: the tool's own key and signature texts.
  std::string tool_public_key, tool_signature;
};

struct UpdateCase {
  const char* name;
  std::function<void(Release&)> change;
  std::string error;    // empty: installs
  bool offered = true;  // false: the check answers null
};

class Updater : public ::testing::Test {
 protected:
  Updater() : pki(pki_dir.path()), server(root.path(), pki, work.path()) {}

  void SetUp() override {
    ASSERT_GT(server.port(), 0) << "the test HTTPS server did not start";
    exe = work / "tolvanger";
    write_text(exe, kOldExe);
    fs::permissions(exe, fs::perms(0755));
  }

  // Publishes `r` and answers the page's view of the plugin configured for it.
  std::unique_ptr<Page> publish(const Release& r) {
    const std::string key_setting =
        !r.tool_public_key.empty() ? base64(r.tool_public_key) : r.trusted.public_key_setting();
    std::string minisig =
        !r.tool_signature.empty()
            ? r.tool_signature
            : r.signer.sign(r.signed_bytes, {.prehashed = r.prehashed, .trusted_comment = r.trusted_comment});
    if (r.edit_signature) minisig = r.edit_signature(minisig);
    write_text(root / "package", r.package);
    std::string package_url = server.url(r.package_path);
    if (r.plain_http_package) package_url.replace(0, 5, "http");
    write_text(root / "latest.json",
               Json{{"version", r.version},
                    {"notes", "Faster downloads"},
                    {"pub_date", "2025-03-01T12:00:00Z"},
                    {"platforms",
                     {{"windows-x86_64", {{"url", "https://example.invalid/x.msi"}, {"signature", "x"}}},
                      {"linux-x86_64", {{"url", package_url}, {"signature", base64(minisig)}}}}}}
                   .dump());
    auto ctx = tv::shell::build_app_context({});
    ctx.version = r.running;
    ctx.plugin_settings["updater"]["pubkey"] = key_setting;
    std::string endpoint = server.url("latest.json");
    if (r.plain_http_endpoint) endpoint.replace(0, 5, "http");
    if (r.unreachable_endpoint) endpoint = "https://127.0.0.1:1/latest.json";
    ctx.plugin_settings["updater"]["endpoints"] = Json::array({endpoint});
    return std::make_unique<Page>(ctx, tv::shell::UpdaterOptions{
                                           .executable = exe,
                                           .ca_bundle = r.trust_stranger_ca ? pki.stranger_ca : pki.ca,
                                           .max_package_bytes = r.max_package_bytes,
                                       });
  }

  void expect_old_executable_untouched() {
    EXPECT_EQ(read_text(exe), kOldExe);
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  }

  tv::testing::TempDir pki_dir, root, work;
  TestPki pki;
  HttpsServer server;
  fs::path exe;
};

class UpdaterTable : public Updater, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdaterTable, InstallsOnlyAVerifiedNewerReleaseAndSaysWhyNot) {
  Release r;
  if (GetParam().change) GetParam().change(r);
  auto page = publish(r);

  auto check = page->call("check");
  if (!GetParam().offered) {
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_TRUE(check.value.is_null()) << check.value;
    EXPECT_THAT(server.requests(), ::testing::Not(HasSubstr("package")));
    expect_old_executable_untouched();
    return;
  }
  std::string error;
  if (check.ok) {
    ASSERT_TRUE(check.value.is_object()) << check.value;
    EXPECT_EQ(check.value["currentVersion"], "0.2.2");
    EXPECT_EQ(check.value["version"], r.version);
    EXPECT_EQ(check.value["date"], "2025-03-01T12:00:00Z");
    EXPECT_EQ(check.value["body"], "Faster downloads");
    auto done = page->call("download_and_install", {{"rid", check.value["rid"]}, {"onEvent", kChannel}});
    if (done.ok) {
      EXPECT_TRUE(done.value.is_null());
    }
    error = done.ok ? "" : done.error;
  } else {
    error = check.error;
  }

  if (GetParam().error.empty()) {
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_text(exe), r.package);
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  } else {
    EXPECT_THAT(error, HasSubstr(GetParam().error));
    expect_old_executable_untouched();
  }
}

const std::string kRefused = "The update was refused because its signature is not valid: ";
const std::string kLegacy =
    "The update's signature is not usable: it is in minisign's legacy form (\"Ed\"); updates must be signed in the "
    "prehashed form (\"ED\", the default of minisign -S)";

INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterTable,
    ::testing::Values(
        UpdateCase{"good_prehashed_signature", nullptr, ""},
        UpdateCase{"legacy_signature_refused", [](Release& r) { r.prehashed = false; }, kLegacy},
        UpdateCase{"signed_by_the_minisign_tool",
                   [](Release& r) {
                     tv::testing::TempDir d;
                     write_text(d / "package", r.package);
                     run_ok({"minisign", {"-G", "-W", "-p", (d / "k.pub").string(), "-s", (d / "k.key").string()}});
                     run_ok({"minisign",
                             {"-S", "-s", (d / "k.key").string(), "-m", (d / "package").string(), "-t",
                              "tolvanger 0.2.3"}});
                     r.tool_public_key = read_text(d / "k.pub");
                     r.tool_signature = read_text(d / "package.minisig");
                   },
                   ""},
        UpdateCase{"package_without_content_length", [](Release& r) { r.package_path = "nolength/package"; }, ""},
        UpdateCase{"tampered_package", [](Release& r) { r.package[100] ^= 0x20; },
                   kRefused + "The signature does not match the file: the file was altered or is not the signed one"},
        UpdateCase{"tampered_package_plain_signature",
                   [](Release& r) {
                     r.prehashed = false;
                     r.package += "appended";
                   },
                   kLegacy},
        UpdateCase{"wrong_key_id", [](Release& r) { r.trusted = TestKey::generate(); },
                   kRefused + "The signature was made with key "},
        UpdateCase{"altered_trusted_comment",
                   [](Release& r) {
                     r.edit_signature = [](std::string s) {
                       return tv::testing::with_trusted_comment(std::move(s), "timestamp:1\tfile:evil");
                     };
                   },
                   kRefused + "The signature's trusted comment does not match its global signature"},
        UpdateCase{"malformed_signature", [](Release& r) { r.edit_signature = [](std::string) { return "junk"; }; },
                   "The update's signature is not usable: The signature is neither a minisign signature file nor its "
                   "base64 text"},
        UpdateCase{"plain_http_endpoint", [](Release& r) { r.plain_http_endpoint = true; },
                   "Could not check for updates: Invalid update address \"http://127.0.0.1:"},
        UpdateCase{"plain_http_package", [](Release& r) { r.plain_http_package = true; },
                   "Could not download the update: Invalid update address \"http://"},
        UpdateCase{"package_redirected_to_plain_http", [](Release& r) { r.package_path = "redirect-http/package"; },
                   "/redirect-http/package redirected to an address that is not https"},
        UpdateCase{"certificate_of_an_unknown_authority", [](Release& r) { r.trust_stranger_ca = true; },
                   "Could not check for updates: The secure connection for https://127.0.0.1:"},
        UpdateCase{"endpoint_unreachable", [](Release& r) { r.unreachable_endpoint = true; },
                   "Could not check for updates: Could not download https://127.0.0.1:1/latest.json"},
        UpdateCase{"package_over_the_size_limit", [](Release& r) { r.max_package_bytes = 10'000; },
                   "/package is larger than the limit of 10000 bytes"},
        UpdateCase{"package_without_length_over_the_size_limit",
                   [](Release& r) {
                     r.max_package_bytes = 10'000;
                     r.package_path = "nolength/package";
                   },
                   "/nolength/package is larger than the limit of 10000 bytes"},
        UpdateCase{"package_missing", [](Release& r) { r.package_path = "gone"; },
                   "Could not download the update: The server answered https://127.0.0.1:"},
        UpdateCase{"manifest_same_version", [](Release& r) { r.version = "0.2.2"; }, "", false},
        UpdateCase{"manifest_older_version", [](Release& r) { r.version = "0.2.1"; }, "", false},
        // The manifest is not signed: what the signature says the release is holds over it.
        UpdateCase{"signed_as_the_offered_version",
                   [](Release& r) { r.trusted_comment = "timestamp:1700000000\tfile:tolvanger\tversion:0.2.3"; }, ""},
        UpdateCase{"signed_as_an_older_version",
                   [](Release& r) { r.trusted_comment = "timestamp:1700000000\tfile:tolvanger\tversion:0.2.1"; },
                   "The update was refused: it is signed as version 0.2.1, which is not newer than the running 0.2.2"},
        UpdateCase{"signed_as_the_running_version",
                   [](Release& r) { r.trusted_comment = "version:0.2.2\ttimestamp:1700000000"; },
                   "The update was refused: it is signed as version 0.2.2, which is not newer than the running 0.2.2"},
        UpdateCase{"signed_as_another_newer_version",
                   [](Release& r) { r.trusted_comment = "timestamp:1700000000\tversion:0.3.0"; },
                   "The update was refused: it is signed as version 0.3.0, but the update manifest offers 0.2.3"},
        UpdateCase{"signed_twice_over_with_one_older_version",
                   [](Release& r) { r.trusted_comment = "version:0.2.3\tversion:0.1.0"; },
                   "The update was refused: it is signed as version 0.1.0, which is not newer than the running 0.2.2"},
        UpdateCase{"signed_with_a_version_that_is_not_one",
                   [](Release& r) { r.trusted_comment = "timestamp:1700000000\tversion:latest\x1b"; },
                   "The update was refused: its signature names the version \"latest\\x1b\", which is not a semantic "
                   "version"},
        UpdateCase{"manifest_pre_release_of_the_running_version", [](Release& r) { r.version = "0.2.2-rc.1"; }, "",
                   false},
        UpdateCase{"running_version_not_semantic", [](Release& r) { r.running = "dev"; },
                   "Could not check for updates: the running version \"dev\" is not a semantic version"},
        UpdateCase{"manifest_bad_version", [](Release& r) { r.version = "next"; },
                   "Could not check for updates: The update manifest's version \"next\" is not a semantic version"}),
    [](const auto& info) { return info.param.name; });

// The page's progress bar: "Started" (with the length when the server sent
// one), "Progress" messages adding up to the whole, "Finished", and only
// then the reply.
class UpdaterProgress : public Updater, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdaterProgress, ReportsEveryPieceBeforeTheReply) {
  const bool with_length = GetParam();
  Release r;
  if (!with_length) r.package_path = "nolength/package";
  auto page = publish(r);
  auto check = page->call("check");
  ASSERT_TRUE(check.ok && check.value.is_object()) << check.error;
  // The page passes its channel object; its id is what counts.
  auto done = page->call("download_and_install", {{"rid", check.value["rid"]}, {"onEvent", {{"id", kChannel}}}});
  ASSERT_TRUE(done.ok) << done.error;

  auto& got = page->host.received;
  ASSERT_GE(got.size(), 5u);  // check's reply, Started, Progress…, Finished, the reply
  EXPECT_EQ(got.front(), Json({{"reply", "check"}}));
  EXPECT_EQ(got.back(), Json({{"reply", "download_and_install"}}));
  const Json started = with_length ? Json{{"contentLength", r.package.size()}} : Json::object();
  EXPECT_EQ(got[1], Json({{"channel", kChannel}, {"message", {{"event", "Started"}, {"data", started}}}}));
  EXPECT_EQ(got[got.size() - 2], Json({{"channel", kChannel}, {"message", {{"event", "Finished"}}}}));
  std::uint64_t total = 0;
  for (std::size_t i = 2; i + 2 < got.size(); ++i) {
    ASSERT_EQ(got[i]["message"]["event"], "Progress") << got[i];
    EXPECT_EQ(got[i]["channel"], kChannel);
    total += got[i]["message"]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, r.package.size());
}

INSTANTIATE_TEST_SUITE_P(ContentLength, UpdaterProgress, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "known" : "unknown"; });

TEST_F(Updater, DownloadAndInstallAreAlsoSeparateSteps) {
  Release r;
  auto page = publish(r);
  auto check = page->call("check");
  ASSERT_TRUE(check.ok && check.value.is_object()) << check.error;
  const Json rid = check.value["rid"];

  auto early = page->call("install", {{"rid", rid}});
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.error, "The update 0.2.3 has not been downloaded yet");

  auto unknown = page->call("download", {{"rid", 999}, {"onEvent", kChannel}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "No update with id 999 is known; check for updates again");

  auto no_channel = page->call("download", {{"rid", rid}});
  EXPECT_FALSE(no_channel.ok);
  EXPECT_THAT(no_channel.error, HasSubstr("onEvent"));

  auto downloaded = page->call("download", {{"rid", rid}, {"onEvent", kChannel}});
  ASSERT_TRUE(downloaded.ok) << downloaded.error;
  // Downloading leaves the executable as it was; the release waits beside it.
  EXPECT_EQ(read_text(exe), kOldExe);
  EXPECT_EQ(read_text(exe.string() + ".new"), r.package);

  auto installed = page->call("install", {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(read_text(exe), r.package);
}

TEST_F(Updater, AFailedInstallLeavesTheExecutableAndCanBeRetried) {
  Release r;
  auto page = publish(r);
  auto check = page->call("check");
  ASSERT_TRUE(check.ok && check.value.is_object()) << check.error;
  const Json rid = check.value["rid"];
  ASSERT_TRUE(page->call("download", {{"rid", rid}, {"onEvent", kChannel}}).ok);

  // Something in place of the executable that a file cannot be renamed over.
  fs::remove(exe);
  fs::create_directory(exe);
  write_text(exe / "blocker", "x");
  auto failed = page->call("install", {{"rid", rid}});
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.error, HasSubstr("Could not install the update: Could not put the update in place of "));
  EXPECT_EQ(read_text(exe / "blocker"), "x");
  EXPECT_EQ(read_text(exe.string() + ".new"), r.package);

  fs::remove_all(exe);
  auto retried = page->call("install", {{"rid", rid}});
  ASSERT_TRUE(retried.ok) << retried.error;
  EXPECT_EQ(read_text(exe), r.package);
}

// The running program keeps the file it was started from; the path names the
// whole new one, executable whatever the umask.
TEST(UpdateInstall, ReplacesTheFileAtomically) {
  tv::testing::TempDir dir;
  const fs::path target = dir / "tolvanger";
  write_text(target, "old");
  const int running = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);
  write_text(target.string() + ".new", "stale leftover");

  const mode_t old_mask = ::umask(077);
  auto ok = tv::shell::updater::replace_file_atomically(target, "brand new");
  ::umask(old_mask);
  ASSERT_TRUE(ok) << ok.error().message();

  EXPECT_EQ(read_text(target), "brand new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
  char buf[8] = {};
  EXPECT_EQ(::pread(running, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  ::close(running);
}

TEST(UpdateInstall, FailsWithoutLeavingAnythingBehind) {
  tv::testing::TempDir dir;
  // The target is a folder: the rename over it fails after the file was written.
  fs::create_directory(dir / "tolvanger");
  auto r = tv::shell::updater::replace_file_atomically(dir / "tolvanger", "new");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Could not put the update in place of "));
  EXPECT_FALSE(fs::exists(dir / "tolvanger.new"));
  EXPECT_TRUE(fs::is_directory(dir / "tolvanger"));

  auto missing = tv::shell::updater::replace_file_atomically(dir / "no-such-folder" / "tolvanger", "new");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("Could not write the update to "));

  auto unknown = tv::shell::updater::replace_file_atomically({}, "new");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "The path of the running executable is unknown, so the update cannot be installed");
}

TEST(UpdaterRegistration, TheApplicationOffersTheUpdaterBetweenDialogAndProcess) {
  tv::shell::QueueLoop loop;
  PageHost host;
  auto app = tv::make_application(tv::shell::build_app_context({}), loop, host);
  const auto plugins = app->framework->plugins();
  auto at = std::find(plugins.begin(), plugins.end(), "updater");
  ASSERT_NE(at, plugins.end());
  ASSERT_TRUE(at != plugins.begin() && at + 1 != plugins.end());
  EXPECT_EQ(*(at - 1), "dialog");
  EXPECT_EQ(*(at + 1), "process");
  std::vector<std::string> names;
  for (const auto& name : app->commands.names())
    if (name.starts_with("plugin:updater|")) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:updater|check", "plugin:updater|download",
                                             "plugin:updater|download_and_install", "plugin:updater|install"}));
}

}  // namespace

namespace {

// Pieces of a download as (length, milliseconds since the start); the
// messages they make, and the rest sent at the end.
struct CoalesceCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, int>> pieces;
  std::vector<std::uint64_t> sent;
};

class ProgressCoalescing : public ::testing::TestWithParam<CoalesceCase> {};

TEST_P(ProgressCoalescing, SendsAtMostOneMessagePerQuarterMebibyteOrFiftyMillisecondsAndLosesNoByte) {
  using tv::shell::updater::ProgressCoalescer;
  const auto start = ProgressCoalescer::Clock::now();
  std::vector<std::uint64_t> sent;
  ProgressCoalescer progress([&](std::uint64_t n) { sent.push_back(n); }, ProgressCoalescer::kBytes,
                             ProgressCoalescer::kEvery, start);
  for (const auto& [length, ms] : GetParam().pieces) progress.add(length, start + std::chrono::milliseconds(ms));
  progress.finish();
  EXPECT_EQ(sent, GetParam().sent);
}

constexpr std::uint64_t kQuarter = 256 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Table, ProgressCoalescing,
    ::testing::Values(
        CoalesceCase{"small_quick_pieces_become_one", {{16384, 1}, {16384, 2}, {100, 3}}, {32868}},
        CoalesceCase{"each_quarter_mebibyte_goes_out",
                     {{kQuarter - 1, 1}, {1, 2}, {kQuarter, 3}, {7, 4}},
                     {kQuarter, kQuarter, 7}},
        CoalesceCase{
            "a_slow_trickle_goes_out_every_fifty_ms", {{10, 10}, {10, 49}, {10, 50}, {10, 60}, {10, 101}}, {30, 20}},
        CoalesceCase{"a_piece_larger_than_the_threshold_goes_at_once", {{3 * kQuarter, 1}}, {3 * kQuarter}},
        CoalesceCase{"no_pieces_no_message", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
