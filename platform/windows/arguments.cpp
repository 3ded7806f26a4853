#include "platform/arguments.hpp"

#include <windows.h>
// After <windows.h>, which it builds on.
#include <shellapi.h>

#include "platform/windows/wide.hpp"

namespace tv::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Only when the system is out of memory: the code page's text is all there is.
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace tv::platform
