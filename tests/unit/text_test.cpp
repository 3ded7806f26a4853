// Text helpers that guard what values can do where they are put.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/line_splitter.hpp"
#include "core/util/text.hpp"

namespace tv::text {
namespace {

class PercentEncode : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(PercentEncode, KeepsOnlyPlainCharacters) { EXPECT_EQ(percent_encode(GetParam().first), GetParam().second); }

INSTANTIATE_TEST_SUITE_P(
    Values, PercentEncode,
    ::testing::Values(std::pair<std::string, std::string>{"llm", "llm"},
                      std::pair<std::string, std::string>{"Comfy-UI_2~", "Comfy-UI_2~"},
                      std::pair<std::string, std::string>{"", ""}, std::pair<std::string, std::string>{"..", "%2E%2E"},
                      std::pair<std::string, std::string>{"a/b?c#d&e=f g%", "a%2Fb%3Fc%23d%26e%3Df%20g%25"},
                      std::pair<std::string, std::string>{"\xC3\xA9\n", "%C3%A9%0A"}));

// The kept set decides alone: the hub's keeps ".", a whole path keeps "/" too.
TEST(PercentEncodeKept, EachSetKeepsItsBytes) {
  const std::string_view value = "a.b/c~d é";
  EXPECT_EQ(percent_encode(value, kSegmentKept), "a%2Eb%2Fc~d%20%C3%A9");
  EXPECT_EQ(percent_encode(value, kUnreservedKept), "a.b%2Fc~d%20%C3%A9");
  EXPECT_EQ(percent_encode(value, kPathKept), "a.b/c~d%20%C3%A9");
  // The hub's query values and its paths, as its client encodes them.
  EXPECT_EQ(percent_encode("a b&c/é", kUnreservedKept), "a%20b%26c%2F%C3%A9");
  EXPECT_EQ(percent_encode("AZaz09-._~", kUnreservedKept), "AZaz09-._~");
  EXPECT_EQ(percent_encode("+%?#=", kUnreservedKept), "%2B%25%3F%23%3D");
  EXPECT_EQ(percent_encode("owner/na me/f#.gguf", kPathKept), "owner/na%20me/f%23.gguf");
}

// A whole text is cut into the lines a splitter fed it at once would give.
TEST(ForEachLine, CutsAsTheSplitterDoes) {
  for (const std::string_view text : {"", "a", "a\n", "a\r\nb", "a\n\nb\r", "\r\n\r\n", "x\ry\n z "}) {
    std::vector<std::string> whole;
    for_each_line(text, [&](std::string_view line) { whole.emplace_back(line); });
    std::vector<std::string> fed;
    LineSplitter splitter;
    const auto keep = [&](std::string_view line) { fed.emplace_back(line); };
    splitter.feed(text, keep);
    splitter.finish(keep);
    EXPECT_EQ(whole, fed) << text;
  }
}

}  // namespace
}  // namespace tv::text
