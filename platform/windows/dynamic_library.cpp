#include "platform/dynamic_library.hpp"

#include <shlobj.h>

#include <optional>

#include "platform/os_text.hpp"
#include "platform/windows/wide.hpp"

namespace tv::platform {
namespace {

std::string load_error(std::string_view name) { return fmt::format("{}: {}", name, win::last_error_text()); }

HMODULE load_from(const std::filesystem::path& file) {
  // Its own folder first for what it needs in turn, then System32.
  return ::LoadLibraryExW(win::api_path(file).c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Drivers before the DCH packages put the GPU management library only here.
std::optional<std::filesystem::path> older_gpu_library() {
  wchar_t* raw = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr, &raw)) && raw)
    out = std::filesystem::path(raw) / L"NVIDIA Corporation" / L"NVSMI" / L"nvml.dll";
  ::CoTaskMemFree(raw);
  return out;
}

}  // namespace

void limit_library_search() {
  // Present since Windows 8 and on every system the product runs on; were it
  // to fail, the search would stay the default and nothing else changes.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

Result<DynamicLibrary> DynamicLibrary::open(std::string_view name) {
  if (holds_nul(name)) return fail("the library name holds a NUL character");
  const bool has_path = name.find_first_of("/\\:") != std::string_view::npos;
  HMODULE h = nullptr;
  if (has_path) {
    h = load_from(std::filesystem::path(win::widen(name)));
  } else {
    // A bare name only from System32: the application's folder and the
    // current folder, which the default search also takes, could hold a
    // planted library of that name.
    h = ::LoadLibraryExW(win::widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!h && name == kGpuManagementLibrary) {
      const DWORD first = ::GetLastError();
      if (auto older = older_gpu_library()) h = load_from(*older);
      if (!h) ::SetLastError(first);
    }
  }
  if (!h) return fail(load_error(name));
  return DynamicLibrary(reinterpret_cast<void*>(h));
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

Result<void*> DynamicLibrary::address(std::string_view name) const {
  const std::string n(name);
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(handle_), n.c_str());
  if (!p) return fail("Function {} not found in the library", n);
  return reinterpret_cast<void*>(p);
}

}  // namespace tv::platform
