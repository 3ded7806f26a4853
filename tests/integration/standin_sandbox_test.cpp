// The stand-in wsl.exe's root sandbox in test mode fails closed: when any of
// its protections of the host cannot be set up, the root command never runs.
#include <gtest/gtest.h>

#include <ostream>

#include "platform/process.hpp"
#include "support/wsl_machine.hpp"

namespace tv::testing {
namespace {

struct SandboxCase {
  std::string name;
  // The mount command line (arguments joined by spaces) that fails; DISTRO
  // stands for the distribution's folder.
  std::string failing_mount;
  friend std::ostream& operator<<(std::ostream& o, const SandboxCase& c) { return o << c.name; }
};

class RootSandbox : public ::testing::TestWithParam<SandboxCase> {};

TEST_P(RootSandbox, RunsOnlyWhenEveryProtectionHolds) {
  WslMachine m;
  m.distributions({"Ubuntu"});
  std::string failing = GetParam().failing_mount;
  for (auto at = failing.find("DISTRO"); at != std::string::npos; at = failing.find("DISTRO", at))
    failing.replace(at, 6, m.distro_dir("Ubuntu").string());
  // A mount first on the distribution's PATH that refuses one command line.
  m.shim("Ubuntu", "mount",
         "#!/bin/sh\n[ \"$*\" = '" + failing + "' ] && { echo refused >&2; exit 32; }\nexec /usr/bin/mount \"$@\"\n");
  const auto marker = m.root / "ran";
  auto out =
      platform::run({.program = "wsl.exe", .args = {"-d", "Ubuntu", "-u", "root", "--", "touch", marker.string()}});
  ASSERT_TRUE(out) << out.error().full();
  if (GetParam().name == "NoneFails") {
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_TRUE(fs::exists(marker));
    return;
  }
  EXPECT_EQ(out->exit_code, 126) << out->err;
  EXPECT_NE(out->err.find("root command not run"), std::string::npos) << out->err;
  EXPECT_FALSE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(
    Protections, RootSandbox,
    ::testing::Values(
        SandboxCase{"NoneFails", "--never"}, SandboxCase{"ReadOnlyBindOfUsr", "--bind -o ro /usr /usr"},
        SandboxCase{"ReadOnlyBindOfRoot", "--bind -o ro /root /root"},
        SandboxCase{"OverlayOfEtc",
                    "-t overlay overlay -o lowerdir=/etc,upperdir=DISTRO/fs/upper/etc,workdir=DISTRO/fs/work/etc /etc"},
        SandboxCase{"DistributionHome", "--bind DISTRO/home /home"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tv::testing
