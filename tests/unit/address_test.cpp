// The one check of the addresses that come from outside: every rule with its
// text, for each kind of address that uses it.
#include "core/util/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tv::address::Rules;

// With every flag at its default, these rules accept only https addresses that have a host. A user
// name in the address still passes (user_in_a_page).
constexpr Rules kPage{};
constexpr Rules kBase{.base = true};
constexpr Rules kHubRoot{.loopback_http = true, .base = true, .plain_root = true};

// label becomes the generated test's name. value is checked under rules. why is the reason
// expected after the fixed prefix of the message.
struct AddressCase {
  const char* label;
  std::string value;
  Rules rules;
  std::string why;  // empty: accepted
};

class AddressCheck : public ::testing::TestWithParam<AddressCase> {};

// A rejected case must give the whole message, "Invalid source \"<value>\": <why>", so the prefix,
// the quoting and the rule text are all pinned.
TEST_P(AddressCheck, AcceptsOrNamesTheRuleBroken) {
  const auto& c = GetParam();
  auto r = tv::address::check("source", c.value, c.rules);
  if (c.why.empty()) {
    // The streamed text is built only when the expectation fails, so error() is read only when r
    // holds one.
    EXPECT_TRUE(r.has_value()) << r.error().message();
  } else {
    // ASSERT stops here, so error() is never read from a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid source \"" + c.value + "\": " + c.why);
  }
}

// The last lambda makes each label the test name, so labels must stay unique and use only letters,
// digits and underscores. The empty value and the upper-case scheme both fail the scheme rule, so
// that comparison is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Rules, AddressCheck,
    ::testing::Values(
        AddressCase{"https_page", "https://docs.example.test/a/", kPage, ""},
        AddressCase{"https_base", "https://mirror.example.test/x", kBase, ""},
        AddressCase{"user_in_a_page", "https://token@git.example.test/x", kPage, ""},
        AddressCase{"plain_http", "http://mirror.example.test", kPage, "only https:// addresses are allowed"},
        AddressCase{"upper_case_scheme", "HTTPS://mirror.example.test", kPage, "only https:// addresses are allowed"},
        AddressCase{"other_scheme", "file:///etc", kBase, "only https:// addresses are allowed"},
        AddressCase{"empty", "", kPage, "only https:// addresses are allowed"},
        AddressCase{"no_host", "https:///x", kPage, "no host"},
        AddressCase{"port_alone", "https://:443/x", kPage, "no host"},
        AddressCase{"final_slash_of_a_base", "https://mirror.example.test/", kBase, "must not end in /"},
        AddressCase{"blank", "https://a b", kPage, "unexpected character"},
        AddressCase{"quote", "https://git.example.test/x'y", kBase, "unexpected character"},
        AddressCase{"brace", "https://git.example.test/{x}", kBase, "unexpected character"},
        AddressCase{"loopback_http_root", "http://127.0.0.1:8080", kHubRoot, ""},
        AddressCase{"localhost_root", "http://localhost:1", kHubRoot, ""},
        AddressCase{"ipv6_loopback_root", "http://[::1]:9", kHubRoot, ""},
        AddressCase{"http_to_another_machine", "http://mirror.example", kHubRoot,
                    "http is allowed only to this machine (127.0.0.1, localhost)"},
        AddressCase{"loopback_look_alike", "http://127.0.0.1.evil.example", kHubRoot,
                    "http is allowed only to this machine (127.0.0.1, localhost)"},
        AddressCase{"user_in_a_root", "https://user@host", kHubRoot, "must not hold a user name"},
        AddressCase{"query_in_a_root", "https://hub.example/x?y=1", kHubRoot, "must not hold a query or fragment"}),
    [](const auto& info) { return std::string(info.param.label); });

// The line feed inside the value comes back as the two characters \n, so the message stays on one
// line while the rule named is still "unexpected character".
TEST(AddressCheck, ShowsOutsideTextInItsPrintableForm) {
  auto r = tv::address::check("page", "https://docs.example.test/a\nb");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid page \"https://docs.example.test/a\\nb\": unexpected character");
}

}  // namespace
