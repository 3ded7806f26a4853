#pragma once
// Libraries loaded while the application runs (the GPU management library),
// so that a machine without them still starts. Each function is looked up
// where it is used: a library that lacks one still loads, and only the call
// that needs it fails.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tv::platform {

// The GPU management library's name, found by the system's library search.
#ifdef _WIN32
inline constexpr std::string_view kGpuManagementLibrary = "nvml.dll";
#else
inline constexpr std::string_view kGpuManagementLibrary = "libnvidia-ml.so.1";
#endif

// Limits the system's library search of the whole process to System32 on
// Windows: the system libraries loaded on first use, and any library loaded
// by a bare name, then never come from the executable's folder or the
// current one, where a planted copy could wait. Each program's main calls it
// first, before anything loads a library. Nothing to do elsewhere.
void limit_library_search();

class DynamicLibrary {
 public:
  // Loads a library by name (the system's search) or by path (a name with a
  // slash); the error is the loader's text. On Windows a bare name is taken
  // from System32 alone, never from the application's or the current
  // folder, and the GPU management library also from the NVSMI folder under
  // Program Files, where older drivers put it.
  [[nodiscard]] static Result<DynamicLibrary> open(std::string_view name);

  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // Releases the library.
  ~DynamicLibrary();

  // The function `name` as a pointer of type F, or an error naming it.
  template <class F>
  [[nodiscard]] Result<F*> function(std::string_view name) const {
    auto p = address(name);
    if (!p) return fail(p.error());
    return reinterpret_cast<F*>(*p);
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  [[nodiscard]] Result<void*> address(std::string_view name) const;

  void* handle_ = nullptr;
};

}  // namespace tv::platform
