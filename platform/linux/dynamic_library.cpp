#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace tv::platform {

// The dynamic loader takes no library from the program's folder unless told to.
void limit_library_search() {}

Result<DynamicLibrary> DynamicLibrary::open(std::string_view name) {
  const std::string n(name);
  ::dlerror();
  void* h = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    return fail(e ? std::string(e) : n + ": cannot be loaded");
  }
  return DynamicLibrary(h);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::dlclose(handle_);
}

Result<void*> DynamicLibrary::address(std::string_view name) const {
  const std::string n(name);
  ::dlerror();
  void* p = ::dlsym(handle_, n.c_str());
  if (!p) return fail("Function {} not found in the library", n);
  return p;
}

}  // namespace tv::platform
