#include "platform/paths.hpp"

#include <shlobj.h>

#include <cwctype>
#include <string>

#include "platform/windows/wide.hpp"

namespace tv::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && raw && *raw) out = std::filesystem::path(raw);
  ::CoTaskMemFree(raw);
  return out;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win::widen(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return win::narrow(path.native()); }

std::optional<std::filesystem::path> executable_path() {
  // The path can be longer than MAX_PATH: grow the buffer until it fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // The "\\?\" form of a long path is no part of the path shown or stored.
  if (buf.starts_with(L"\\\\?\\UNC\\"))
    buf = L"\\\\" + buf.substr(8);
  else if (buf.starts_with(L"\\\\?\\"))
    buf = buf.substr(4);
  return std::filesystem::path(buf);
}

std::optional<std::filesystem::path> executable_dir() {
  auto p = executable_path();
  if (!p) return std::nullopt;
  return p->parent_path();
}

std::optional<std::filesystem::path> home_dir() { return known_folder(FOLDERID_Profile); }

std::filesystem::path app_data_dir() {
  if (auto d = known_folder(FOLDERID_RoamingAppData)) return *d / "tolvanger";
  return std::filesystem::path(".") / "tolvanger";
}

std::filesystem::path data_dir() {
  // "tolvanger" at the root of the drive the application runs from, so that
  // models (many gigabytes) go where the user put the program.
  if (auto exe = executable_path()) {
    const std::wstring& p = exe->native();
    if (p.size() >= 2 && p[1] == L':' && p[0] < 0x80 && std::iswalpha(p[0]))
      return std::filesystem::path(p.substr(0, 2) + L"\\tolvanger");
  }
  return app_data_dir();
}

std::filesystem::path web_data_dir(std::string_view identifier) {
  const std::filesystem::path name(win::widen(identifier));
  if (auto d = known_folder(FOLDERID_LocalAppData)) return *d / name;
  return std::filesystem::path(".") / name;
}

}  // namespace tv::platform
