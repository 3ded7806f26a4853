// The one-line form outside text takes in log records and error texts.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/util/printable.hpp"

namespace tv::text {
namespace {

struct Shown {
  std::string given;
  std::string shown;
};

// The escaped form names a case: the given bytes may be anything.
void PrintTo(const Shown& c, std::ostream* os) { *os << c.shown; }

class Printable : public ::testing::TestWithParam<Shown> {};

TEST_P(Printable, EscapesWhatATerminalWouldActOn) { EXPECT_EQ(printable(GetParam().given), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Printable,
    ::testing::Values(
        // C0 controls, DEL and the backslash.
        Shown{"a\tb\r\n\\", "a\\tb\\r\\n\\\\"}, Shown{std::string("\x00\x1b[2J\x07\x7f", 7), "\\x00\\x1b[2J\\x07\\x7f"},
        // C1 controls, U+0080-U+009F: each of their two bytes escaped (U+009B is CSI).
        Shown{"\xc2\x80", "\\xc2\\x80"},
        Shown{"x\xc2\x9b"
              "2Jy",
              "x\\xc2\\x9b2Jy"},
        Shown{"\xc2\x9f", "\\xc2\\x9f"},
        // The neighbours of C1 are ordinary text, as is any other valid non-ASCII text.
        Shown{"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
        Shown{"K\xc3\xb6ln \xe2\x82\xac \xf0\x9f\x98\x80", "K\xc3\xb6ln \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Bytes that are not UTF-8: a lone continuation or C1 byte, a cut
        // sequence, an overlong form, a surrogate, a lead byte never used.
        Shown{"a\x9b"
              "b",
              "a\\x9bb"},
        Shown{"\x80", "\\x80"}, Shown{"\xe2\x82", "\\xe2\\x82"}, Shown{"\xc0\xaf", "\\xc0\\xaf"},
        Shown{"\xed\xa0\x80", "\\xed\\xa0\\x80"}, Shown{"\xff\xfe", "\\xff\\xfe"}, Shown{"\xe2\x82z", "\\xe2\\x82z"}));

}  // namespace
}  // namespace tv::text
