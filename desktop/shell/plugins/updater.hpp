#pragma once
// The self-update plugin "updater". Its commands, as the page calls them:
//
//   "plugin:updater|check" {}  -> null when the release server offers nothing
//       newer than the running version, else the update handle
//       {"rid", "currentVersion", "version", "date", "body"} (date and body:
//       the manifest's pub_date and notes, or null).
//   "plugin:updater|download" {rid, onEvent}  -> null once the package is
//       downloaded and its signature verified (written beside the executable
//       as it arrives, as "<executable>.new", and not yet put in its place).
//   "plugin:updater|install" {rid}  -> null once the downloaded package has
//       replaced the executable.
//   "plugin:updater|download_and_install" {rid, onEvent}  -> both in one.
//
// `onEvent` is the page's channel (its id, or the channel object {"id": N});
// it receives {"event":"Started","data":{"contentLength":N}} (the length only
// when the server sent one), {"event":"Progress","data":{"chunkLength":n}}
// per piece, and {"event":"Finished"} once the package is verified.
//
// The manifest and the package come over HTTPS only, with the certificate
// checked; the package streams to its file beside the executable while it is
// hashed, its minisign signature (the prehashed form, a hash of the whole
// file) is checked with the configured public key before the file is kept,
// a version its signed trusted comment names must be the offered one (see
// check_signed_version), and the new executable replaces the old one
// atomically (on Windows the running one takes the name "<executable>.old"
// in the same system call).
// Every failure answers a text the page shows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/context.hpp"

namespace tv::shell {

// Where an update goes and whom the release server must prove itself to.
struct UpdaterOptions {
  // The file an install replaces: the executable path saved at start-up.
  std::filesystem::path executable;
  // The authorities the release server's certificate must chain to: those in
  // this file, or the system's store when there is none.
  std::optional<std::filesystem::path> ca_bundle;
  std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_package_bytes = std::uint64_t{256} << 20;

  // The product's options: the running executable's path, read now (at
  // start-up), and the system's certificate store.
  [[nodiscard]] static UpdaterOptions for_product();
};

// Adds the plugin's commands, configured from context.plugin_settings["updater"]
// ("endpoints", "pubkey") and context.version.
void add_updater_plugin(CommandTable& table, const AppContext& context,
                        UpdaterOptions options = UpdaterOptions::for_product());

}  // namespace tv::shell
