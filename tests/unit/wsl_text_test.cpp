/*
 * Checks the text helpers that turn wsl.exe output and Windows paths into UTF-8 values, mostly
 * through parameterised tables. Raw bytes go through decode_wsl_output or decode_wsl_list_quiet,
 * which choose UTF-16LE or UTF-8 from the shape of the bytes and drop a leading byte-order mark.
 * wsl_output_lines splits and trims the decoded text, and parse_wsl_list_verbose reads verbose
 * listing rows into WslDistro values. The UTF-16 unit helpers are tested on their own, and each
 * table names its generated tests from the row's name field, so a failure points at the row.
 */
#include <gtest/gtest.h>

#include "core/wsl/wsl_text.hpp"

namespace tv::wsl {
namespace {

struct PathCase {
  std::string in, out;
};
class ToWslPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ToWslPath, FollowsTheDriveRule) { EXPECT_EQ(to_wsl_path(GetParam().in), GetParam().out); }

// Traced from the rows: "D:models" gives "/mnt/dmodels", because the letter is lowercased after
// "/mnt/" and the rest follows with backslashes turned into slashes, so "D:\\" keeps its trailing
// slash as "/mnt/d/". A digit before the colon also counts as a drive. A lone "C", a UNC path and
// a relative path have no drive and come back as given, backslashes included.
INSTANTIATE_TEST_SUITE_P(Table, ToWslPath,
                         ::testing::Values(PathCase{"C:\\Users\\me\\models", "/mnt/c/Users/me/models"},
                                           PathCase{"d:", "/mnt/d"}, PathCase{"D:\\", "/mnt/d/"},
                                           PathCase{"D:models", "/mnt/dmodels"},
                                           PathCase{"\\\\server\\share\\m", "\\\\server\\share\\m"},
                                           PathCase{"models\\llm", "models\\llm"}, PathCase{"1:\\x", "/mnt/1/x"},
                                           PathCase{"", ""}, PathCase{"C", "C"},
                                           PathCase{"E:\\My Models\\A.B", "/mnt/e/My Models/A.B"},
                                           // Paths of this platform have no drive and pass unchanged.
                                           PathCase{"/home/me/models", "/home/me/models"},
                                           // A non-ASCII first character is no drive letter.
                                           PathCase{"\xC3\xA9:\\x", "\xC3\xA9:\\x"},
                                           // Bytes that are not UTF-8 become U+FFFD.
                                           PathCase{"C:\\a\xFF", "/mnt/c/a\xEF\xBF\xBD"}));

// Units are read from byte pairs with the low byte first, so "\x00\xD8" gives 0xD800. A trailing
// odd byte is discarded, not padded.
TEST(Utf16le, UnitsAreLittleEndianPairsAndAnOddByteIsDropped) {
  EXPECT_EQ(utf16le_units(std::string("\x55\x00\x62\x00", 4)), (std::vector<std::uint16_t>{0x55, 0x62}));
  EXPECT_EQ(utf16le_units(std::string("\x55\x00\x62", 3)), (std::vector<std::uint16_t>{0x55}));
  EXPECT_EQ(utf16le_units(std::string("\x00\xD8", 2)), (std::vector<std::uint16_t>{0xD800}));
}

// A high surrogate followed by its low partner makes one four-byte character. A lone high or low
// surrogate becomes U+FFFD, and the unit after it, here 'A', is still kept.
TEST(Utf16le, DecodingReplacesOnlyUnpairedSurrogates) {
  EXPECT_EQ(utf16_to_utf8_lossy({0x55, 0x62}), "Ub");
  EXPECT_EQ(utf16_to_utf8_lossy({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8_lossy({0xD83D, 0x41}),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(utf16_to_utf8_lossy({0xDE00}), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8_lossy({0x00E9, 0x20AC}), "\xC3\xA9\xE2\x82\xAC");
}

// "U\0b\0" is four bytes and decodes as UTF-16, while three bytes or one stay as given. Empty
// input stays empty.
TEST(Utf16le, WslOutputIsUtf16OnlyForAnEvenCountOfAtLeastTwo) {
  EXPECT_EQ(decode_wsl_output(std::string("U\0b\0", 4)), "Ub");
  EXPECT_EQ(decode_wsl_output("Ubu"), "Ubu");
  EXPECT_EQ(decode_wsl_output("U"), "U");
  EXPECT_EQ(decode_wsl_output(""), "");
}

// Only a mark at the very start goes: one further on is the text's own.
TEST(Utf16le, OnlyALeadingByteOrderMarkIsDropped) {
  EXPECT_EQ(decode_wsl_output(std::string("\xFF\xFEW\0S\0L\0", 8)), "WSL");
  // A mark after the first unit decodes as U+FEFF, which is EF BB BF in UTF-8.
  EXPECT_EQ(decode_wsl_output(std::string("W\0\xFF\xFES\0", 6)),
            "W\xEF\xBB\xBF"
            "S");
}

// UTF-16LE of wsl.exe's texts has NUL high bytes; UTF-8 (WSL_UTF8=1) has none.
struct DecodeCase {
  // The bytes are built with an explicit length, as in std::string("...", 10), so that embedded
  // NULs are not cut off at the first one.
  std::string name, bytes;
  std::vector<std::string> names;
};
class WslListQuiet : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WslListQuiet, EncodingIsChosenByTheBytesStructure) {
  EXPECT_EQ(decode_wsl_list_quiet(GetParam().bytes), GetParam().names);
}

// "Debian\r\n" is eight bytes, an even count, yet it is read as UTF-8 because no high byte is NUL.
// The seven-byte UTF-16 row shows that an odd count does not rule UTF-16 out; its last byte is
// just dropped. Invalid UTF-8 becomes U+FFFD, and a mark alone gives no names.
INSTANTIATE_TEST_SUITE_P(
    Table, WslListQuiet,
    ::testing::Values(DecodeCase{"Utf8EvenCount", "Debian\r\n", {"Debian"}},
                      DecodeCase{"Utf8OddCount", "Debian\n", {"Debian"}},
                      DecodeCase{"Utf8NonAscii",
                                 "Ubuntu\r\nD\xC3\xA9"
                                 "bian\r\n",
                                 {"Ubuntu",
                                  "D\xC3\xA9"
                                  "bian"}},
                      DecodeCase{"Utf16le", std::string("D\0e\0b\0\r\0\n\0", 10), {"Deb"}},
                      DecodeCase{"Utf16leWithStrayOddByte", std::string("U\0b\0\n\0x", 7), {"Ub"}},
                      DecodeCase{"Utf16leNonAsciiOnly", std::string("\xE9\x4E\r\0", 4), {"\xE4\xBB\xA9"}},
                      DecodeCase{"InvalidUtf8OddCount", "ab\xFF", {"ab\xEF\xBF\xBD"}}, DecodeCase{"Empty", "", {}},
                      // A leading byte-order mark is no part of the first name.
                      DecodeCase{"Utf16leWithMark",
                                 std::string("\xFF\xFE"
                                             "U\0-\0"
                                             "2\0\r\0\n\0D\0\r\0\n\0",
                                             18),
                                 {"U-2", "D"}},
                      DecodeCase{"Utf8WithMark", "\xEF\xBB\xBFUbuntu-22.04\r\n", {"Ubuntu-22.04"}},
                      DecodeCase{"MarkAlone", "\xFF\xFE", {}}),
    [](const auto& info) { return info.param.name; });

struct LinesCase {
  std::string name, in;
  std::vector<std::string> out;
};
class WslOutputLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(WslOutputLines, TrimsSpaceThenNulAndDropsEmptyLines) {
  EXPECT_EQ(wsl_output_lines(GetParam().in), GetParam().out);
}

// Spaces are trimmed before NULs. In "\0 Ubuntu" the leading NUL shields the blank from the space
// trim and only then goes, leaving " Ubuntu". The ideographic space and the no-break space also
// count as blanks, and inner blanks stay.
INSTANTIATE_TEST_SUITE_P(
    Table, WslOutputLines,
    ::testing::Values(LinesCase{"CrLfAndBlankLine", "Ubuntu\r\n\r\nDebian\r\n", {"Ubuntu", "Debian"}},
                      LinesCase{"NulBeforeBlankKeepsTheBlank", std::string("\0 Ubuntu", 8), {" Ubuntu"}},
                      LinesCase{"OnlyBlanks", "  \r\n \n\t\n", {}}, LinesCase{"Empty", "", {}},
                      LinesCase{"LastLineWithoutFeed", "a\nb", {"a", "b"}},
                      LinesCase{"UnicodeSpaces", "\xE3\x80\x80kali\xC2\xA0\n", {"kali"}},
                      LinesCase{"NulsAtBothEnds", std::string("\0\0Debian\0", 9), {"Debian"}},
                      LinesCase{"InnerBlankKept", " Ubuntu 22.04 ", {"Ubuntu 22.04"}}),
    [](const auto& info) { return info.param.name; });

struct ListCase {
  std::string name, in;
  std::vector<WslDistro> out;
};
class ParseWslListVerbose : public ::testing::TestWithParam<ListCase> {};

TEST_P(ParseWslListVerbose, ReadsTheRows) { EXPECT_EQ(parse_wsl_list_verbose(GetParam().in), GetParam().out); }

// The first line is always skipped as a header, so in HeaderWhateverItHolds only Debian comes
// back. A row needs at least three words, and words after the third are ignored. A "*" marks the
// default only as the line's first character: after blanks it is read as the name and shifts
// "Ubuntu" into the state, while "*Ubuntu" is the default Ubuntu.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseWslListVerbose,
    ::testing::Values(
        ListCase{
            "DefaultAndOther",
            "  NAME      STATE           VERSION\r\n* Ubuntu    Running         2\r\n  Debian    Stopped         2\r\n",
            {{"Ubuntu", true, "Running"}, {"Debian", false, "Stopped"}}},
        ListCase{"StarAfterBlanksIsAName", "NAME STATE VERSION\n  * Ubuntu Running 2\n", {{"*", false, "Ubuntu"}}},
        ListCase{"TwoWordsSkipped",
                 "NAME STATE VERSION\nUbuntu Running\nDebian Stopped 2\n",
                 {{"Debian", false, "Stopped"}}},
        ListCase{"Empty", "", {}}, ListCase{"OnlyHeader", "  NAME  STATE  VERSION\r\n", {}},
        ListCase{"HeaderWhateverItHolds", "* Ubuntu Running 2\n* Debian Running 2\n", {{"Debian", true, "Running"}}},
        ListCase{"ExtraWordsIgnored", "h\n*Ubuntu Running 2 extra\n", {{"Ubuntu", true, "Running"}}},
        ListCase{"BlankRowsSkipped", "h\n   \r\n\n  kali-linux  Stopped  1\n", {{"kali-linux", false, "Stopped"}}}),
    [](const auto& info) { return info.param.name; });

// The dump is compared as one whole string, so key order and the lack of spaces are part of what
// is checked.
TEST(WslDistro, JsonHasTheThreeFields) {
  EXPECT_EQ((WslDistro{"Ubuntu", true, "Running"}).to_json().dump(),
            R"({"name":"Ubuntu","is_default":true,"state":"Running"})");
}

}  // namespace
}  // namespace tv::wsl
