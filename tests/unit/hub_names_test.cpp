// Hub names that would show on screen otherwise than they are stored are
// refused; their neighbours in the code charts are ordinary text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/models/hub.hpp"

namespace tv::models {
namespace {

// Each parameter pairs a readable name, which becomes the test's suffix through the name generator
// below, with the raw UTF-8 bytes of one character.
struct HiddenCharacter {
  std::string name;  // for the test's name
  std::string utf8;
};

// gtest prints a failing parameter by its name rather than by bytes that may themselves be hidden
// or control characters.
void PrintTo(const HiddenCharacter& c, std::ostream* os) { *os << c.name; }

class HiddenCharacters : public ::testing::TestWithParam<HiddenCharacter> {};

TEST_P(HiddenCharacters, AreRefusedAnywhereInAFileNameOrRepositoryId) {
  const std::string& c = GetParam().utf8;
  // The character is placed at the start, middle and end of a file name, inside a directory part,
  // and at the end of a repository id, so a check of one position alone fails here.
  for (const std::string& path : {c + "x.gguf", "x" + c + ".gguf", "x.gguf" + c, "sub" + c + "/x.gguf", "org/r" + c})
    EXPECT_FALSE(safe_hub_path(path)) << path;
}

// NUL is built with std::string(1, '\0') because the literal "\0" would convert to an empty
// string.
INSTANTIATE_TEST_SUITE_P(
    Characters, HiddenCharacters,
    ::testing::Values(
        HiddenCharacter{"nul", std::string(1, '\0')}, HiddenCharacter{"line_feed", "\n"},
        HiddenCharacter{"escape", "\x1b"}, HiddenCharacter{"delete", "\x7f"}, HiddenCharacter{"c1_first", "\u0080"},
        HiddenCharacter{"c1_csi", "\u009b"}, HiddenCharacter{"c1_last", "\u009f"},
        HiddenCharacter{"arabic_letter_mark", "\u061c"}, HiddenCharacter{"left_to_right_mark", "\u200e"},
        HiddenCharacter{"right_to_left_mark", "\u200f"}, HiddenCharacter{"line_separator", "\u2028"},
        HiddenCharacter{"paragraph_separator", "\u2029"}, HiddenCharacter{"left_to_right_embedding", "\u202a"},
        HiddenCharacter{"right_to_left_override", "\u202e"}, HiddenCharacter{"left_to_right_isolate", "\u2066"},
        HiddenCharacter{"pop_directional_isolate", "\u2069"}, HiddenCharacter{"byte_order_mark", "\ufeff"}),
    [](const auto& info) { return info.param.name; });

TEST(HiddenCharacterNeighbours, AreOrdinaryText) {
  // Each character sits just beside a refused one, such as U+061B and U+061D around U+061C, so a
  // check that refused too wide a range fails here.
  for (const std::string c : {"\u00a0", "\u00f6", "\u061b", "\u061d", "\u200d", "\u2010", "\u2027", "\u202f", "\u2065",
                              "\u206a", "\ufefe", "\uff01"})
    EXPECT_TRUE(safe_hub_path("org/x" + c + ".gguf")) << c;
}

}  // namespace
}  // namespace tv::models
