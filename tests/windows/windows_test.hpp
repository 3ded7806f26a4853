#pragma once
// What the Windows tests share: the programs they start, and folders of their
// own inside the Wine prefix (its temporary folder).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "platform/paths.hpp"
#include "platform/windows/wide.hpp"
#include "support/files.hpp"
#include "support/wait_scale.hpp"

namespace tv::testing {

// The child program of the process tests, built beside the test binary.
inline std::filesystem::path child_program() { return *platform::executable_dir() / "tv-child.exe"; }

// Another drive than the temporary folder's: the prefix's drive E:, which
// wine-prefix maps to a folder of its own.
inline std::filesystem::path other_drive() { return L"E:\\"; }

// A fresh folder for one test, removed with it: in the temporary folder, or
// in the folder `under` (at the root of other_drive(), say).
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& under) {
    // Wine hands out process ids again soon: the name is random as well.
    std::random_device random;
    for (;;) {
      path_ = under / ("tv-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(random()));
      if (std::filesystem::create_directories(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// A copy of the child program, running at `exe` until its input closes.
class Running {
 public:
  explicit Running(const std::filesystem::path& exe) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read = nullptr;
    EXPECT_TRUE(::CreatePipe(&read, &input_, &inherit, 0));
    ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = read;
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + exe.native() + L"\" --cat";
    EXPECT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &si, &info_));
    ::CloseHandle(read);
  }
  ~Running() { end(); }
  void end() {
    if (input_) ::CloseHandle(std::exchange(input_, nullptr));
    if (info_.hProcess) {
      ::WaitForSingleObject(info_.hProcess, INFINITE);
      ::CloseHandle(info_.hProcess);
      ::CloseHandle(info_.hThread);
      info_ = {};
    }
  }

 private:
  HANDLE input_ = nullptr;
  PROCESS_INFORMATION info_{};
};

// Detaches a thread the test started if the test ends before joining it (a
// failed ASSERT returns early): a joinable thread destroyed would end the
// whole test binary with std::terminate.
class Detach {
 public:
  explicit Detach(std::thread& thread) : thread_(thread) {}
  ~Detach() {
    if (thread_.joinable()) thread_.detach();
  }
  Detach(const Detach&) = delete;
  Detach& operator=(const Detach&) = delete;

 private:
  std::thread& thread_;
};

// Asks `ready` every 10 ms for up to 30 s; answers whether it came true.
template <class Ready>
bool wait_until(Ready&& ready) {
  // 30 s at the suite's wait factor.
  const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    ::Sleep(10);
  }
  return ready();
}

// Whether the program that made `file` (tv-child's --hold, the wsl.exe
// double's hang) and held it open, shared with nobody, has let go of it: it
// has ended. A file never made fails, as a program that never came so far
// shows nothing.
inline ::testing::AssertionResult released(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file))
    return ::testing::AssertionFailure() << file << " was never made: the program did not come so far";
  platform::win::Handle h(::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) return ::testing::AssertionFailure() << file << " is still held open";
  return ::testing::AssertionSuccess();
}

// The same, given the time that a program being ended takes to let go.
inline ::testing::AssertionResult released_soon(const std::filesystem::path& file) {
  wait_until([&] { return static_cast<bool>(released(file)); });
  return released(file);
}

namespace detail {
// The texts of a message box's window and of its static controls.
inline BOOL CALLBACK collect_text(HWND hwnd, LPARAM out) {
  wchar_t text[1024] = {};
  ::GetWindowTextW(hwnd, text, 1024);
  *reinterpret_cast<std::wstring*>(out) += std::wstring(text) + L"\n";
  return TRUE;
}

inline BOOL CALLBACK find_box(HWND hwnd, LPARAM out) {
  wchar_t cls[16] = {};
  ::GetClassNameW(hwnd, cls, 16);
  if (std::wstring_view(cls) != L"#32770") return TRUE;
  *reinterpret_cast<HWND*>(out) = hwnd;
  return FALSE;
}
}  // namespace detail

// What a dialog box of thread `thread` says, title first; "" when none is up.
inline std::string message_box_text(DWORD thread, HWND* found = nullptr) {
  HWND box = nullptr;
  if (thread) ::EnumThreadWindows(thread, &detail::find_box, reinterpret_cast<LPARAM>(&box));
  if (found) *found = box;
  if (!box) return {};
  std::wstring texts;
  detail::collect_text(box, reinterpret_cast<LPARAM>(&texts));
  ::EnumChildWindows(box, &detail::collect_text, reinterpret_cast<LPARAM>(&texts));
  return platform::win::narrow(texts);
}

// The dialog box the thread whose id `thread` comes to hold shows, waited for
// as wait_until does; null when none came up. `text`, when given, gets what
// it says.
inline HWND wait_for_box(const std::atomic<DWORD>& thread, std::string* text = nullptr) {
  HWND box = nullptr;
  wait_until([&] {
    const std::string shown = message_box_text(thread, &box);
    if (text) *text = shown;
    return box != nullptr;
  });
  return box;
}

}  // namespace tv::testing
