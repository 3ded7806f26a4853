// One-pass filling of script templates.
#include <gtest/gtest.h>

#include "core/util/template.hpp"

namespace tv::text {
namespace {

// Each value is put in once and never scanned again, so `@PORT@` inside DIR stays literal. Values
// are single-quoted, and an embedded quote becomes `'\''`.
TEST(FillPlaceholders, ValuesAreNeverScannedForPlaceholders) {
  auto out = fill_placeholders("P=@PORT@ D=@DIR@ Q=@PORT@\n", {{"PORT", "80"}, {"DIR", "/m/@PORT@/@DIR@/it's"}});
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, "P='80' D='/m/@PORT@/@DIR@/it'\\''s' Q='80'\n");
}

TEST(FillPlaceholders, VerbatimValuesAndStrayAtSignsStayAsTheyAre) {
  // A value marked verbatim (the third field) goes in without quotes. Text between at signs that
  // has no entry, such as `@lower@`, `@@` or a lone `@`, is left as it is.
  auto out = fill_placeholders("@PART@\necho \"$@\" user@host @lower@ @@ @\n@", {{"PART", "f() { :; }", true}});
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, "f() { :; }\necho \"$@\" user@host @lower@ @@ @\n@");
}

// A placeholder in the text that has no value fails the whole fill, and the error names it.
TEST(FillPlaceholders, APlaceholderWithoutValueFails) {
  auto out = fill_placeholders("A=@A@ B=@B@\n", {{"A", "a"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Script placeholder B has no value");
}

}  // namespace
}  // namespace tv::text
