#pragma once
// What the Windows tests share: the programs they start, and folders of their
// own inside the Wine prefix (its temporary folder).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/paths.hpp"

namespace tv::testing {

// The child program of the process tests, built beside the test binary.
inline std::filesystem::path child_program() { return *platform::executable_dir() / "tv-child.exe"; }

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A fresh folder for one test, removed with it.
class TempDir {
 public:
  TempDir() {
    // Wine hands out process ids again soon: the name is random as well.
    std::random_device random;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() /
              ("tv-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(random()));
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

}  // namespace tv::testing
