// A Windows program of our own for the update's install tests: it installs a
// release over its own running file, as the application does, and stops at
// the point it is told so that the test can kill it there.
//   tv-install                         ends at once with code 0 (it runs)
//   tv-install RELEASE POINT MARKER    stages the bytes of the file RELEASE
//                                      beside its own file and installs them;
//                                      at POINT it creates the file MARKER and
//                                      waits until it is ended
// POINT: "writing" (half of the release written), or "staged",
// "old_removed", "in_place" (the install's points). Ends with code 0 once
// installed (no POINT reached), else 1 with the error on standard error.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/shell/plugins/update_install.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace {

// A release is a whole executable: as much as the updater downloads.
constexpr std::uint64_t kMaxRelease = std::uint64_t{256} << 20;

using tv::shell::updater::InstallPoint;

std::wstring_view name_of(InstallPoint point) {
  switch (point) {
    case InstallPoint::staged: return L"staged";
    case InstallPoint::old_removed: return L"old_removed";
    case InstallPoint::in_place: return L"in_place";
  }
  return L"?";
}

// Shows the test that the point is reached, then waits to be killed.
[[noreturn]] void stop_here(const std::filesystem::path& marker) {
  ::CloseHandle(::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ::Sleep(INFINITE);
  std::abort();
}

int failed(const tv::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 1) return 0;
  if (argc != 4) return 2;
  const std::filesystem::path release = argv[1], marker = argv[3];
  const std::wstring_view stop = argv[2];
  auto bytes = tv::platform::read_file(release, kMaxRelease);
  if (!bytes) return failed(bytes.error());
  const auto self = tv::platform::executable_path();
  if (!self) return failed(tv::Error("the program's own path is unknown"));

  auto staged = tv::shell::updater::StagedRelease::create(*self);
  if (!staged) return failed(staged.error());
  const std::string_view all = *bytes;
  if (auto w = staged->write(all.substr(0, all.size() / 2)); !w) return failed(w.error());
  if (stop == L"writing") stop_here(marker);
  if (auto w = staged->write(all.substr(all.size() / 2)); !w) return failed(w.error());
  auto installed = tv::shell::updater::install_release(*staged, [&](InstallPoint point) {
    if (name_of(point) == stop) stop_here(marker);
  });
  if (!installed) return failed(installed.error());
  return 0;
}
