/*
 * Finds the installed Evergreen runtime's client library from the registry, then loads it and
 * calls its exported entry to start an environment. find_runtime tries the machine scope, then the
 * user scope. Each scope reads the client key's "pv" and "location", or else the update state's
 * version folder. client_library_of turns either pair into a library path that must exist on disk.
 */
#include "desktop/win32/runtime.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/dynamic_library.hpp"
#include "platform/windows/wide.hpp"

namespace tv::win32 {
namespace {

using platform::win::narrow;
using platform::win::widen;

// One text value of an opened key; nothing when it is missing or not text.
std::optional<std::wstring> read_text(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  // The first query passes no buffer and learns only the type and byte size; a value of any type
  // but REG_SZ counts as missing.
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
  // One extra character leaves room for a terminator the stored value may lack: a 10-byte value
  // gets 6 wide characters.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  // A value that changed size between the two queries makes this one fail, which answers nothing.
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
    return {};
  // Cut to the bytes actually written, then drop trailing terminators, stored or added.
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

// The text values `names` of the key `where`, each nothing when it (or the
// key) is missing.
template <std::size_t N>
std::array<std::optional<std::wstring>, N> read_texts(const RuntimeKey& where, const wchar_t* const (&names)[N]) {
  std::array<std::optional<std::wstring>, N> values;
  HKEY key = nullptr;
  // A key that cannot be opened leaves every value empty; the view flag picks the 32- or 64-bit
  // registry view.
  if (::RegOpenKeyExW(where.root, where.path.c_str(), 0, KEY_READ | where.view, &key) != ERROR_SUCCESS) return values;
  for (std::size_t i = 0; i < N; ++i) values[i] = read_text(key, names[i]);
  ::RegCloseKey(key);
  return values;
}

std::optional<Runtime> runtime_in(RuntimeScope scope) {
  const auto [version, location] = read_texts(runtime_key(scope), {L"pv", L"location"});
  // An entry with a location but no version, or no library on disk, ends this scope without trying
  // the update state.
  if (location) {
    if (!version) return {};
    const std::string pv = narrow(*version);
    auto library = client_library_of(std::move(*location), pv);
    if (!library) return {};
    return Runtime{scope, pv, std::move(*library)};
  }
  // The version folder itself: its parent is the location, its name the version.
  const auto [state] = read_texts(runtime_state_key(scope), {L"EBWebView"});
  if (!state) return {};
  std::filesystem::path folder(*state);
  // For "<location>\120.0.2210.91\" the trailing backslash leaves an empty filename; the parent
  // path is "<location>\120.0.2210.91", whose name is the version.
  if (!folder.has_filename()) folder = folder.parent_path();  // written with a closing backslash
  const std::string name = narrow(folder.filename().native());
  auto library = client_library_of(folder.parent_path(), name);
  if (!library) return {};
  return Runtime{scope, name, std::move(*library)};
}

}  // namespace

RuntimeKey runtime_key(RuntimeScope scope) {
  std::wstring path = L"Software\\Microsoft\\EdgeUpdate\\Clients\\";
  path += kRuntimeClientId;
  // The machine entry is read in the 32-bit view; the user entry in the default view.
  if (scope == RuntimeScope::machine) return {HKEY_LOCAL_MACHINE, path, KEY_WOW64_32KEY};
  return {HKEY_CURRENT_USER, path, 0};
}

RuntimeKey runtime_state_key(RuntimeScope scope) {
  std::wstring path = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\";
  path += kRuntimeClientId;
  return {scope == RuntimeScope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, path, KEY_WOW64_32KEY};
}

std::optional<std::filesystem::path> client_library_of(const std::filesystem::path& location,
                                                       std::string_view version) {
  // An empty or all-zero version, or an empty location, answers nothing without touching the disk;
  // a filesystem error counts as no file.
  if (version.empty() || version == "0.0.0.0" || location.empty()) return {};
  auto library = location / widen(version) / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(library, ec)) return {};
  return library;
}

std::optional<Runtime> find_runtime() {
  for (auto scope : {RuntimeScope::machine, RuntimeScope::user})
    if (auto found = runtime_in(scope)) return found;
  return {};
}

// The unsigned cast prints a failure code as eight upper-case hex digits rather than a negative
// number.
std::string hresult_text(HRESULT hr) { return fmt::format("0x{:08X}", static_cast<unsigned long>(hr)); }

Result<void> create_environment(const Runtime& runtime, const std::filesystem::path& data_folder,
                                EnvironmentReady ready) {
  // Loaded once and never unloaded: the environment and every object it
  // makes run code of this library until the process ends.
  static std::unique_ptr<platform::DynamicLibrary> loaded;
  auto library = platform::DynamicLibrary::open(narrow(runtime.client_library.native()));
  if (!library) return fail(library.error());
  auto entry = library->function<std::remove_pointer_t<wv2::CreateEnvironmentEntry>>(wv2::kCreateEnvironmentEntry);
  if (!entry) return fail(entry.error());
  // Kept only once its entry point is found, so a library without one is not held.
  loaded = std::make_unique<platform::DynamicLibrary>(std::move(*library));

  auto handler = make_callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                               wv2::ICoreWebView2Environment*>(
      [ready = std::move(ready)](HRESULT hr, wv2::ICoreWebView2Environment* environment) {
        // A success code with no environment is still a failure, reported as E_FAIL.
        if (FAILED(hr) || !environment)
          ready(fail("the web view's environment could not be made ({})", hresult_text(FAILED(hr) ? hr : E_FAIL)));
        else
          ready(Com<wv2::ICoreWebView2Environment>::share(environment));
        return S_OK;
      });
  const std::wstring folder = data_folder.native();
  // Success here only means the request was accepted; the environment, or its failure, arrives
  // later through the handler.
  const HRESULT hr = (*entry)(true, wv2::kInstalledRuntime, folder.c_str(), nullptr, handler.get());
  if (FAILED(hr)) return fail("the web view's environment could not be made ({})", hresult_text(hr));
  return {};
}

}  // namespace tv::win32
