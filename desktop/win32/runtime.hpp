#pragma once
// Finding the installed web view runtime and starting its environment, as
// the runtime's published loader does: the Evergreen runtime leaves its
// version and folder in the registry, per machine or per user, and its
// client library in that folder makes the environment. Where the client
// entry names no folder, the runtime's update state names its version
// folder instead.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/win32/com.hpp"

namespace tv::win32 {

// The Evergreen runtime's client key, under "...\EdgeUpdate\Clients" (and
// its update state under "...\EdgeUpdate\ClientState").
inline constexpr std::wstring_view kRuntimeClientId = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Where a runtime was registered, in the order they are looked at: the
// per-machine entry (in the registry's 32-bit view, where the runtime's
// installer writes it), then the per-user one.
enum class RuntimeScope { machine, user };

struct Runtime {
  RuntimeScope scope;
  std::string version;                   // "pv", e.g. "120.0.2210.91", or the version folder's name
  std::filesystem::path client_library;  // <location>\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll
};

// The registry key of one scope's entry (HKLM or HKCU), the key's path and
// the view to open it in.
struct RuntimeKey {
  HKEY root;
  std::wstring path;
  REGSAM view;
};
[[nodiscard]] RuntimeKey runtime_key(RuntimeScope scope);
// The key of one scope's update state, whose value "EBWebView" is the
// version folder (<location>\<version>); read in the 32-bit view in both scopes.
[[nodiscard]] RuntimeKey runtime_state_key(RuntimeScope scope);

// The client library of an entry's "location" and "pv" values; nothing for
// a version that names no install ("" or "0.0.0.0") or a location that holds
// no client library of that version.
[[nodiscard]] std::optional<std::filesystem::path> client_library_of(const std::filesystem::path& location,
                                                                     std::string_view version);

// The first installed runtime, or nothing when none is. In each scope the
// client entry's "location" and "pv" are read; when it has no "location"
// (or there is no client entry), the update state's "EBWebView" is.
[[nodiscard]] std::optional<Runtime> find_runtime();

// What the user is told when no runtime is installed: its name and where to
// get it.
inline constexpr std::string_view kNoRuntimeTitle = "Tolvanger";
inline constexpr std::string_view kNoRuntimeMessage =
    "Tolvanger needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
    "Install the Evergreen WebView2 Runtime from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ and start Tolvanger again.";

using EnvironmentReady = std::function<void(Result<Com<wv2::ICoreWebView2Environment>>)>;

// Loads `runtime`'s client library (kept loaded for the process's life) and
// asks it for an environment whose data lives in `data_folder`; `ready` is
// called on this thread, by the runtime, once it is made or has failed.
// Fails at once when the library or its entry point cannot be loaded.
[[nodiscard]] Result<void> create_environment(const Runtime& runtime, const std::filesystem::path& data_folder,
                                              EnvironmentReady ready);

// "0x80004005" and the like, for an HRESULT in a message.
[[nodiscard]] std::string hresult_text(HRESULT hr);

}  // namespace tv::win32
