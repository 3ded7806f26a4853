#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "core/util/json_record.hpp"

namespace tv::json_record {
namespace {

struct Pair {
  std::optional<std::string> name;
  std::uint32_t count = 0;
  bool operator==(const Pair&) const = default;
};

const std::array<Field<Pair>, 2> kPairFields = {{
    {"name", into(&Pair::name, read_optional_string), false},
    {"count", into(&Pair::count, read_unsigned<std::uint32_t>)},
}};

Result<Pair> read(std::string_view text, Style style) {
  return read_document(parse(text, style), "Pair", std::span<const Field<Pair>>(kPairFields));
}

struct Case {
  std::string name, text;
  Style style;
  std::string error;  // empty: read
};
class JsonRecord : public ::testing::TestWithParam<Case> {};

TEST_P(JsonRecord, FirstFaultInTextOrder) {
  auto r = read(GetParam().text, GetParam().style);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), GetParam().error);
  }
}

// The tree is built whole before a record is read, yet a wrong value ahead of
// broken syntax is still the fault reported, as a reader going front to back
// would; and a fault that lies beyond the break is never reached.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRecord,
    ::testing::Values(
        Case{"EventWrongValueBeforeBreak", R"({"count":"1", x)", Style::event_reader,
             "invalid type: string \"1\", expected an unsigned 32-bit integer at line 1 column 12"},
        Case{"PullWrongValueBeforeBreak", R"({"count":"1", x)", Style::pull_reader,
             "invalid type: string \"1\", expected u32 at line 1 column 12"},
        Case{"PullBreakBeforeWrongValue", R"({"name":"a" "count":"1"})", Style::pull_reader,
             "expected `,` or `}` at line 1 column 13"},
        Case{"EventDuplicateBeforeTornValue", R"({"count":1,"count":)", Style::event_reader,
             "duplicate field `count` at line 1 column 18"},
        Case{"PullDuplicateNeedsItsColon", R"({"count":1,"count")", Style::pull_reader,
             "EOF while parsing an object at line 1 column 18"},
        Case{"PullWrongContainerThatBreaksOff", R"({"count":[1,2)", Style::pull_reader,
             "EOF while parsing a list at line 1 column 13"},
        Case{"EventWrongContainerNamedAtItsBracket", R"({"count":[1,2)", Style::event_reader,
             "invalid type: a sequence, expected an unsigned 32-bit integer at line 1 column 10"},
        Case{"MissingFieldAfterDeepNesting",
             R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}", Style::event_reader,
             "missing field `count` at line 1 column 10006"},
        Case{"ArrayForm", R"(["n", 3])", Style::pull_reader, ""}),
    [](const auto& info) { return info.param.name; });

TEST(JsonRecordValue, CommandArgumentsHaveNoPositions) {
  const auto doc = from_value(Json::parse(R"({"name":5,"count":1})"));
  Pair p;
  auto r = read_record<Pair>(Context(doc), doc.root, "Pair", kPairFields, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace tv::json_record
