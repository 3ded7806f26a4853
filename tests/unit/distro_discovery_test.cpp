/*
 * Tests of WSL distribution discovery and checks, run against a WslMachine double that records the
 * arguments of every wsl invocation. find_accessible_distro first lists names with "--list
 * --quiet", then probes them with "-d NAME --exec echo ok" over four passes and stops at the first
 * name that answers. The parameter table fixes which names are probed, in what order and how
 * often. Separate tests cover having no wsl available, the home-directory user check, a greeting
 * printed before probe output, account creation on first start, and exit status text.
 */
#include <gtest/gtest.h>

#include "core/setup/distro.hpp"
#include "core/wsl/distros.hpp"
#include "support/wsl_machine.hpp"

namespace {

struct Listed {
  std::string name;
  // Whether the double's distribution replies to a probe; a false one stays silent, so discovery
  // moves on.
  bool answers;
};

struct DiscoveryCase {
  const char* name;
  std::vector<Listed> distros;
  bool list_fails;
  std::optional<std::string> found;
  std::vector<std::string> probed;  // in order; each probe is one "-d NAME --exec echo ok"
};

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

// Every recorded call after the first must be a five-argument probe; its second argument is the
// probed name.
TEST_P(Discovery, ProbesInFourPassesAndStopsAtTheFirstAnswer) {
  tv::testing::WslMachine box;
  const auto& c = GetParam();
  for (const auto& d : c.distros) box.distro(d.name, d.answers);
  // Gives the list call output and exit status 1; the table expects no name found and no probe
  // made.
  if (c.list_fails) {
    box.machine_file("output/list-quiet", "The list could not be read.\n");
    box.machine_file("exit/list-quiet", "1\n");
  }
  EXPECT_EQ(tv::setup::find_accessible_distro(), c.found);

  auto calls = box.wsl_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--list", "--quiet"}));
  std::vector<std::string> probed;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    const auto& a = calls[i];
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(a[0], "-d");
    EXPECT_EQ((std::vector<std::string>{a[2], a[3], a[4]}), (std::vector<std::string>{"--exec", "echo", "ok"}));
    probed.push_back(a[1]);
  }
  EXPECT_EQ(probed, c.probed);
}

// Listing order does not decide: in the first row, the second listed name is probed and found, and
// the first is never touched. A silent name that fits several passes is probed again in each one,
// as in the "nothing_answers" row where one name is probed three times before another is probed
// once.
INSTANTIATE_TEST_SUITE_P(
    Table, Discovery,
    ::testing::Values(DiscoveryCase{"ubuntu_before_debian",
                                    {{"Debian", true}, {"Ubuntu-22.04", true}},
                                    false,
                                    "Ubuntu-22.04",
                                    {"Ubuntu-22.04"}},
                      DiscoveryCase{"only_debian_answers",
                                    {{"Ubuntu-22.04", false}, {"Debian", true}},
                                    false,
                                    "Debian",
                                    {"Ubuntu-22.04", "Debian"}},
                      DiscoveryCase{"fourth_pass", {{"Alpine", true}}, false, "Alpine", {"Alpine"}},
                      DiscoveryCase{"silent_ubuntu_probed_in_each_pass",
                                    {{"Ubuntu", false}, {"Debian", true}},
                                    false,
                                    "Debian",
                                    {"Ubuntu", "Ubuntu", "Debian"}},
                      DiscoveryCase{"nothing_answers",
                                    {{"Ubuntu", false}, {"Kali", false}},
                                    false,
                                    std::nullopt,
                                    {"Ubuntu", "Ubuntu", "Ubuntu", "Kali"}},
                      DiscoveryCase{
                          "exact_name_first", {{"ubuntu-dev", true}, {"Ubuntu", true}}, false, "Ubuntu", {"Ubuntu"}},
                      DiscoveryCase{"empty_list", {}, false, std::nullopt, {}},
                      DiscoveryCase{"failing_list", {{"Ubuntu", true}}, true, std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

// With the no-wsl doubles directory first on PATH, every query comes back empty or false, and the
// double records no wsl call at all.
TEST(DiscoveryWithoutWsl, NothingIsFoundAndNoDistributionIsAddressed) {
  tv::testing::WslMachine box;
  box.distro("Ubuntu");
  box.prepend_path(std::filesystem::path(TV_TESTS_DIR) / "doubles" / "no-wsl");
  EXPECT_TRUE(tv::wsl::list_wsl_distros().empty());
  EXPECT_EQ(tv::setup::find_accessible_distro(), std::nullopt);
  EXPECT_FALSE(tv::setup::probe_distro("Ubuntu"));
  EXPECT_FALSE(tv::setup::distro_has_user("Ubuntu"));
  EXPECT_TRUE(box.wsl_calls().empty());
}

TEST(DistroChecks, UserTestLooksAtTheDistributionsHomeAndProbeAcceptsAGreeting) {
  tv::testing::WslMachine box;
  box.distro("WithUser");
  box.distro("NoUser", true, std::nullopt);
  box.distro("Chatty");
  // A distribution that greets before it runs the command.
  const auto shim = box.machine() / "distros" / "Chatty" / "bin" / "echo";
  // A shim that prints a greeting line before running the real echo, so the probe must accept
  // output that carries more than the reply.
  box.write(shim, "#!/bin/sh\nprintf 'Welcome!\\n'\n/bin/echo \"$@\"\n");
  std::filesystem::permissions(shim, std::filesystem::perms::owner_all);

  EXPECT_TRUE(tv::setup::distro_has_user("WithUser"));
  EXPECT_FALSE(tv::setup::distro_has_user("NoUser"));
  EXPECT_TRUE(tv::setup::probe_distro("Chatty"));
  // A distribution with no user account still answers the probe; the two checks are independent.
  EXPECT_TRUE(tv::setup::probe_distro("NoUser"));
  EXPECT_FALSE(tv::setup::probe_distro("Unknown"));
  auto calls = box.wsl_calls();
  ASSERT_FALSE(calls.empty());
  // The user check counts entries under /home through bash and passes when there is at least one.
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{"-d", "WithUser", "--exec", "bash", "-c", "[ $(ls /home/ | wc -l) -gt 0 ]"}));

  // The first start creates the account that the scenario names.
  box.machine_file("distros/NoUser/first-start-user", "bob\n");
  // After the first-start run creates the account, the same user check now passes.
  tv::setup::launch_first_run("NoUser");
  EXPECT_TRUE(tv::setup::distro_has_user("NoUser"));
}

TEST(DistroText, ExitStatusIsDecimalOrHexWithTheHighBitSet) {
  // Small values print in decimal; a value with the high bit set prints as lowercase hex with a 0x
  // prefix.
  EXPECT_EQ(tv::setup::exit_status_text(0), "exit code: 0");
  EXPECT_EQ(tv::setup::exit_status_text(3), "exit code: 3");
  EXPECT_EQ(tv::setup::exit_status_text(0xC000013Au), "exit code: 0xc000013a");
}

}  // namespace
