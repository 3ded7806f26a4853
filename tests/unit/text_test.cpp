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
    LineSplitter splitter(64);
    const auto keep = [&](std::string_view line, bool) { fed.emplace_back(line); };
    splitter.feed(text, keep);
    splitter.finish(keep);
    EXPECT_EQ(whole, fed) << text;
  }
}

struct Split {
  std::string text;
  bool cut = false;
  bool operator==(const Split&) const = default;
};

// What a splitter with `bound` hands on for `pieces` fed in turn and then finished.
std::vector<Split> split(std::size_t bound, const std::vector<std::string_view>& pieces) {
  std::vector<Split> lines;
  LineSplitter splitter(bound);
  const auto keep = [&](std::string_view line, bool cut) { lines.push_back({std::string(line), cut}); };
  for (const auto piece : pieces) splitter.feed(piece, keep);
  splitter.finish(keep);
  return lines;
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<Split> lines;  // with a bound of 8 bytes
};

class LineSplitterCases : public ::testing::TestWithParam<SplitCase> {};

// The same lines however the stream is cut into pieces: whole, in two
// pieces at every place, and a byte at a time.
TEST_P(LineSplitterCases, GivesTheSameLinesForEveryWayOfCuttingTheStream) {
  const SplitCase& c = GetParam();
  const std::string_view text = c.text;
  EXPECT_EQ(split(8, {text}), c.lines) << "whole";
  for (std::size_t at = 0; at <= text.size(); ++at)
    EXPECT_EQ(split(8, {text.substr(0, at), text.substr(at)}), c.lines) << "cut at " << at;
  std::vector<std::string_view> bytes;
  for (std::size_t k = 0; k < text.size(); ++k) bytes.push_back(text.substr(k, 1));
  EXPECT_EQ(split(8, bytes), c.lines) << "a byte at a time";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterCases,
    ::testing::Values(SplitCase{"LineEnds", "ab\ncd\r\n\ne\r\r\nlast", {{"ab"}, {"cd"}, {""}, {"e\r"}, {"last"}}},
                      SplitCase{"LineAtTheBound", "12345678\n12345678", {{"12345678"}, {"12345678"}}},
                      SplitCase{"OneBytePastTheBound", "123456789\nnext\n", {{"12345678", true}, {"next"}}},
                      SplitCase{"RestDroppedUpToTheLineFeed",
                                std::string(100, 'a') + "\r\nnext\n" + std::string(9, 'b'),
                                {{"aaaaaaaa", true}, {"next"}, {"bbbbbbbb", true}}},
                      SplitCase{"BoundInsideATwoByteCharacter", "1234567\xC3\xA9\nnext", {{"1234567", true}, {"next"}}},
                      SplitCase{"BoundInsideAThreeByteCharacter", "123456\xE2\x82\xAC\n", {{"123456", true}}},
                      SplitCase{"BoundAfterAWholeCharacter", "123456\xC3\xA9x\n", {{"123456\xC3\xA9", true}}},
                      SplitCase{"BoundAfterAStrayContinuationByte", "1234567\x80\x80\n", {{"1234567\x80", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// However long a line and however small its pieces, the splitter holds no
// more than its bound, and the line after it comes whole.
TEST(LineSplitter, HoldsNoMoreThanItsBound) {
  constexpr std::size_t kBound = 1000;
  LineSplitter splitter(kBound);
  std::vector<Split> lines;
  const auto keep = [&](std::string_view line, bool cut) { lines.push_back({std::string(line), cut}); };
  const std::string piece(7, 'x');
  for (int k = 0; k < 100'000; ++k) {
    splitter.feed(piece, keep);
    ASSERT_LE(splitter.held_capacity(), kBound);
  }
  splitter.feed("\nnext\n", keep);
  EXPECT_EQ(splitter.held(), 0u);
  EXPECT_EQ(lines, (std::vector<Split>{{std::string(kBound, 'x'), true}, {"next"}}));
}

// A reader that answers false stops the splitter there: nothing after that
// line is handed on, and feed says so.
TEST(LineSplitter, StopsWhenTheReaderSaysSo) {
  LineSplitter splitter(8);
  std::vector<std::string> seen;
  const auto until_stop = [&](std::string_view line, bool) {
    seen.emplace_back(line);
    return line != "stop";
  };
  EXPECT_TRUE(splitter.feed("a\nb", until_stop));
  EXPECT_FALSE(splitter.feed("\nstop\nc\n", until_stop));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "stop"}));
  // A cut line too.
  EXPECT_FALSE(LineSplitter(4).feed("stopping\nc\n", until_stop));
  EXPECT_EQ(seen.back(), "stop");
}

}  // namespace
}  // namespace tv::text
