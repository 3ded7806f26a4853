/*
 * Provides the self-update commands, all backed by one shared Updater that keeps the pending
 * updates. check fetches and parses the manifest and, when it offers something newer than the
 * running version, records the package under a new rid. download then fetches that package beside
 * the executable, verifies its minisign signature and any signed version, and keeps the staged
 * release; install puts a kept release in place. A rid moves through these steps in that order,
 * and claim with the Release guard lets only one download or install work on a rid at a time.
 * mutex_ guards updates_ and next_rid_, while the network and file work runs unlocked on the
 * caller's copy.
 */
#include "desktop/shell/plugins/updater.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "core/util/json_record.hpp"
#include "core/util/log.hpp"
#include "core/util/minisign.hpp"
#include "desktop/shell/args.hpp"
#include "desktop/shell/plugins/update_install.hpp"
#include "desktop/shell/plugins/update_manifest.hpp"
#include "desktop/shell/plugins/updater_http.hpp"
#include "platform/paths.hpp"

namespace tv::shell {
namespace {

constexpr std::string_view kLog = "tolvanger::updater";
constexpr long kManifestTimeoutSeconds = 30;

// The reply of a check that found an update; date and body are null when the
// manifest leaves them out.
struct UpdateCheckReply {
  std::uint32_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;

  // Built once on first use and then reused; it maps each member to its camelCase key in the
  // reply.
  static const json_record::Table<UpdateCheckReply>& record_table() {
    namespace jr = json_record;
    static const jr::Table<UpdateCheckReply> t("UpdateCheckReply",
                                               {
                                                   {"rid", jr::member(&UpdateCheckReply::rid)},
                                                   {"currentVersion", jr::member(&UpdateCheckReply::current_version)},
                                                   {"version", jr::member(&UpdateCheckReply::version)},
                                                   {"date", jr::member(&UpdateCheckReply::date)},
                                                   {"body", jr::member(&UpdateCheckReply::body)},
                                               });
    return t;
  }
};

// Anything but a string, JSON null included, becomes nullopt, which the reply writes as null.
std::optional<std::string> optional_text(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// The page's progress channel: its id, or the channel object that carries it.
struct ChannelRef {
  std::uint64_t id = 0;
  static std::expected<ChannelRef, std::string> from_arg(const Json& v) {
    // Accepts either a bare number or an object with an "id" member: 7 and {"id": 7} both give 7.
    // A negative, fractional or string id fails.
    const Json& id = v.is_object() && v.contains("id") ? v["id"] : v;
    if (id.is_number_unsigned()) return ChannelRef{id.get<std::uint64_t>()};
    return std::unexpected(fmt::format("invalid type: {}, expected a channel", describe_json(v)));
  }
};

// A shown text that keeps the cause's own text after the summary.
Error explained(std::string summary, const Error& cause) {
  return Error(fmt::format("{}: {}", summary, cause.message()));
}

// claim sets busy and Release clears it. verified stays null until a download succeeds, and
// becomes null again once install takes it.
struct PendingUpdate {
  std::string version;
  updater::Package package;
  // The downloaded package beside the executable, once its signature checked out.
  std::shared_ptr<updater::StagedRelease> verified;
  bool busy = false;  // a download or install runs
};

class Updater {
 public:
  Updater(const AppContext& context, UpdaterOptions options)
      : current_version_(context.version),
        running_(updater::parse_version(context.version)),
        options_(std::move(options)) {
    // Missing or non-object settings read as an empty object, which leaves the endpoint empty and
    // the key a failure.
    const Json& settings = context.plugin_settings.is_object() && context.plugin_settings.contains("updater")
                               ? context.plugin_settings["updater"]
                               : Json::object();
    // Only the first endpoint is used, and only when it is a string.
    if (auto it = settings.find("endpoints");
        it != settings.end() && it->is_array() && !it->empty() && it->front().is_string())
      endpoint_ = it->front().get<std::string>();
    // A missing or unusable key is kept as a failure value rather than stopping construction, so
    // check still works and download reports the problem.
    if (auto it = settings.find("pubkey"); it != settings.end() && it->is_string())
      public_key_ = minisign::parse_public_key(it->get<std::string>());
    else
      public_key_ = fail("No public key is configured");
  }

  // Returns JSON null when the offer is not newer; otherwise it returns the reply with a new rid,
  // which download and install then look up.
  Result<Json> check() {
    if (endpoint_.empty()) return fail("Could not check for updates: no update endpoint is configured");
    // Without an order to the running version nothing could be told newer.
    if (!running_)
      return fail("Could not check for updates: the running version \"{}\" is not a semantic version",
                  current_version_);
    log::info(kLog, "checking {} for updates", endpoint_);
    auto body = updater::https_get(endpoint_, {.ca_bundle = options_.ca_bundle,
                                               .max_bytes = options_.max_manifest_bytes,
                                               .total_timeout_seconds = kManifestTimeoutSeconds});
    if (!body) return std::unexpected(explained("Could not check for updates", body.error()));
    auto manifest = updater::parse_manifest(*body);
    if (!manifest) return std::unexpected(explained("Could not check for updates", manifest.error()));

    // Equal counts as not newer, and so does a pre-release of the running version: running 0.2.3
    // against an offered 0.2.3-rc.1 compares less and gives null.
    if (std::is_lteq(updater::compare(manifest->parsed, *running_))) {
      log::info(kLog, "no update: the server offers {}, running {}", manifest->version, current_version_);
      return Json(nullptr);
    }
    auto package = updater::package_for(*manifest);
    if (!package) return std::unexpected(explained("Could not check for updates", package.error()));

    // Every check that finds an update gets a fresh rid, counting up from 1, even when it offers
    // the same version as an earlier check.
    std::uint32_t rid = 0;
    {
      std::lock_guard lock(mutex_);
      rid = next_rid_++;
      updates_[rid] = PendingUpdate{manifest->version, std::move(*package), nullptr, false};
    }
    log::info(kLog, "update {} available (running {})", manifest->version, current_version_);
    return UpdateCheckReply::record_table().to_json(UpdateCheckReply{.rid = rid,
                                                                     .current_version = current_version_,
                                                                     .version = manifest->version,
                                                                     .date = optional_text(manifest->pub_date),
                                                                     .body = optional_text(manifest->notes)});
  }

  // Downloads beside the executable and verifies; the verified release stays
  // there, with the update, until it is installed.
  Result<void> download(std::uint32_t rid, const AppHandle& app, std::uint64_t channel) {
    // Release is built only after claim succeeds, because a claim refused while another call holds
    // the rid must not clear that call's busy flag.
    auto claimed = claim(rid);
    if (!claimed) return std::unexpected(claimed.error());
    // Clears busy on every way out of this method, the early returns below included.
    Release release(*this, rid);
    const PendingUpdate& update = *claimed;

    if (!public_key_) return std::unexpected(explained("The updater's public key is not usable", public_key_.error()));
    auto signature = minisign::parse_signature(update.package.signature);
    if (!signature) return std::unexpected(explained("The update's signature is not usable", signature.error()));
    // The legacy form signs the bytes it is given, so a prehashed signature
    // relabelled as legacy would verify the 64-byte hash instead of the
    // release: only the prehashed form, the signing tool's default, is taken.
    if (signature->algorithm != minisign::Algorithm::prehashed)
      return std::unexpected(Error(
          "The update's signature is not usable: it is in minisign's legacy form (\"Ed\"); updates must be signed "
          "in the prehashed form (\"ED\", the default of minisign -S)"));

    log::info(kLog, "downloading update {} from {}", update.version, update.package.url);
    // These callbacks capture app, channel and progress by reference; they run only inside
    // download_release, while all three are alive.
    updater::ProgressCoalescer progress([&](std::uint64_t length) {
      app.send_channel(channel, Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
    });
    updater::DownloadObserver observer{
        .started =
            [&](std::optional<std::uint64_t> length) {
              Json data = Json::object();
              if (length) data["contentLength"] = *length;
              app.send_channel(channel, Json{{"event", "Started"}, {"data", std::move(data)}});
            },
        .chunk = [&](std::size_t length) { progress.add(length); },
    };
    // Written beside the executable as it arrives, never in its place; a
    // release whose signature fails is removed with its staged file.
    auto staged = updater::download_release(update.package.url,
                                            {.ca_bundle = options_.ca_bundle, .max_bytes = options_.max_package_bytes},
                                            observer, options_.executable);
    // Runs before the failure check, so lengths already gathered are sent whether or not the
    // download succeeded.
    progress.finish();
    if (!staged) return std::unexpected(explained("Could not download the update", staged.error()));

    // The signature is checked against the staged file's hash, as the prehashed form requires.
    if (auto ok = minisign::verify_hash(*public_key_, *signature, staged->hash()); !ok) {
      log::warn(kLog, "update {} refused: {}", update.version, ok.error().message());
      return std::unexpected(explained("The update was refused because its signature is not valid", ok.error()));
    }
    // What the signature says the release is, now that it is known to be signed.
    if (auto ok = updater::check_signed_version(signature->trusted_comment, current_version_, update.version); !ok) {
      log::warn(kLog, "update {} refused: {}", update.version, ok.error().message());
      return std::unexpected(ok.error());
    }
    // Finished is sent only after both checks pass, so the page never receives it for a refused
    // package.
    app.send_channel(channel, Json{{"event", "Finished"}});
    std::lock_guard lock(mutex_);
    // Stores into the entry that claim found; any release kept by an earlier download of this rid
    // is replaced.
    updates_[rid].verified = std::make_shared<updater::StagedRelease>(std::move(*staged));
    return {};
  }

  // The kept release is taken out of the entry under the lock, so a successful install leaves none
  // behind. Installing the same rid again then fails as not downloaded until download runs again.
  Result<void> install(std::uint32_t rid) {
    auto claimed = claim(rid);
    if (!claimed) return std::unexpected(claimed.error());
    Release release(*this, rid);
    std::shared_ptr<updater::StagedRelease> staged;
    {
      std::lock_guard lock(mutex_);
      staged = std::move(updates_[rid].verified);
      updates_[rid].verified.reset();
    }
    if (!staged) return fail("The update {} has not been downloaded yet", claimed->version);
    if (auto ok = updater::install_release(*staged); !ok) {
      std::lock_guard lock(mutex_);
      updates_[rid].verified = std::move(staged);  // a later attempt need not download again
      return std::unexpected(explained("Could not install the update", ok.error()));
    }
    log::info(kLog, "update {} installed to {}", claimed->version, platform::path_to_utf8(options_.executable));
    return {};
  }

 private:
  // Marks the update busy so that two calls never work on it at once; the
  // copy returned is what the caller works from.
  Result<PendingUpdate> claim(std::uint32_t rid) {
    // The returned copy carries the version and package but not the verified release. Callers can
    // then work without holding the lock or references into updates_, and install reads the
    // release from the map itself.
    std::lock_guard lock(mutex_);
    auto it = updates_.find(rid);
    if (it == updates_.end()) return fail("No update with id {} is known; check for updates again", rid);
    // A second call on the same rid, such as install while download_and_install is still
    // downloading, fails here instead of waiting.
    if (it->second.busy) return fail("The update {} is already being downloaded or installed", it->second.version);
    it->second.busy = true;
    PendingUpdate copy{it->second.version, it->second.package, nullptr, true};
    return copy;
  }

  // Resets busy for its rid when it goes out of scope; it cannot be copied, so the flag is cleared
  // once per claim.
  struct Release {
    Updater& updater;
    std::uint32_t rid;
    Release(Updater& u, std::uint32_t r) : updater(u), rid(r) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() {
      std::lock_guard lock(updater.mutex_);
      updater.updates_[rid].busy = false;
    }
  };

  std::string current_version_;
  std::optional<updater::Version> running_;
  UpdaterOptions options_;
  std::string endpoint_;
  Result<minisign::PublicKey> public_key_;

  std::mutex mutex_;
  std::map<std::uint32_t, PendingUpdate> updates_;
  std::uint32_t next_rid_ = 1;
};

}  // namespace

UpdaterOptions UpdaterOptions::for_product() {
  UpdaterOptions options;
  // When the executable's path cannot be read, the path stays empty.
  options.executable = platform::executable_path().value_or(std::filesystem::path{});
  return options;
}

void add_updater_plugin(CommandTable& table, const AppContext& context, UpdaterOptions options) {
  // A single Updater is shared by every command's lambda, so the rids that check hands out are
  // known to download and install.
  auto updater = std::make_shared<Updater>(context, std::move(options));
  table.add<>("plugin:updater|check", RunMode::async, {},
              [updater](const AppHandle&) -> Result<Json> { return updater->check(); });
  auto download = [updater](bool and_install) {
    // download_and_install calls install only after download succeeds. download's Release has
    // already cleared busy by then, so install's own claim of the rid succeeds.
    return [updater, and_install](const AppHandle& app, std::uint32_t rid, ChannelRef channel) -> Result<Json> {
      if (auto ok = updater->download(rid, app, channel.id); !ok) return std::unexpected(ok.error());
      if (and_install)
        if (auto ok = updater->install(rid); !ok) return std::unexpected(ok.error());
      return Json(nullptr);
    };
  };
  table.add<std::uint32_t, ChannelRef>("plugin:updater|download", RunMode::async, {"rid", "onEvent"}, download(false));
  table.add<std::uint32_t, ChannelRef>("plugin:updater|download_and_install", RunMode::async, {"rid", "onEvent"},
                                       download(true));
  table.add<std::uint32_t>("plugin:updater|install", RunMode::async, {"rid"},
                           [updater](const AppHandle&, std::uint32_t rid) -> Result<Json> {
                             if (auto ok = updater->install(rid); !ok) return std::unexpected(ok.error());
                             return Json(nullptr);
                           });
}

}  // namespace tv::shell
