// The resume value under the Run key, written, found and removed through
// Windows' own reg.exe (Wine's here), with the arguments the application
// sends: the data keeps its quotes, so a path with blanks stays one program.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/setup/resume.hpp"
#include "platform/process.hpp"
#include "platform/windows/wide.hpp"

namespace {

using tv::platform::Command;

constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

int reg(std::vector<std::string> args) {
  auto r = tv::platform::run(Command{"reg", std::move(args), {}, {}});
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->exit_code : -1;
}

std::optional<std::wstring> stored_value() {
  wchar_t data[1024];
  DWORD size = sizeof data;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TolvangerResume",
                     RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

TEST(WindowsRunKey, ResumeValueRoundTripsThroughReg) {
  reg({"delete", kRunKey, "/v", "TolvangerResume", "/f"});
  const std::string exe = "C:\\Program Files\\Tolvanger Test\\tolvanger.exe";
  EXPECT_EQ(reg({"add", kRunKey, "/v", "TolvangerResume", "/t", "REG_SZ", "/d", "\"" + exe + "\"", "/f"}), 0);
  EXPECT_EQ(stored_value(), L"\"" + tv::platform::win::widen(exe) + L"\"");
  EXPECT_EQ(reg({"query", kRunKey, "/v", "TolvangerResume"}), 0);
  EXPECT_EQ(reg({"delete", kRunKey, "/v", "TolvangerResume", "/f"}), 0);
  EXPECT_FALSE(stored_value());
  EXPECT_NE(reg({"query", kRunKey, "/v", "TolvangerResume"}), 0);
}

// What a restart leaves for the next login: the running program's path as
// the system names it, also beyond the code page (a profile such as
// C:\Users\Jöe), quoted. The prefix's shutdown.exe is a harmless double.
TEST(WindowsRunKey, RestartLeavesTheExecutablesPathBeyondTheCodePage) {
  reg({"delete", kRunKey, "/v", "TolvangerResume", "/f"});
  const std::wstring exe = L"C:\\Users\\J\u00f6e\\Tolvanger \u6a21\\tolvanger.exe";
  auto restarted = tv::setup::restart_computer(std::filesystem::path(exe));
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(stored_value(), L"\"" + exe + L"\"");
  EXPECT_EQ(reg({"delete", kRunKey, "/v", "TolvangerResume", "/f"}), 0);
}

}  // namespace
