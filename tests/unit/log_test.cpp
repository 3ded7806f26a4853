#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/util/log.hpp"

namespace {

using tv::log::Level;

// Captures what one FILE* received.
struct Capture {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  ~Capture() {
    if (f) std::fclose(f);
    std::free(data);
  }
  std::string text() {
    std::fflush(f);
    return std::string(data, size);
  }
};

struct FilterCase {
  const char* name;
  const char* value;  // nullptr: unset
  bool info_config, debug_config, info_wsl, debug_wsl_deep, error_other;
  bool notice;
};

TEST(LogFilter, DecidesWhichRecordsAreWritten) {
  const FilterCase cases[] = {
      {"unset", nullptr, true, false, true, false, true, false},
      {"empty is unset", "", true, false, true, false, true, false},
      {"bare level", "debug", true, true, true, true, true, false},
      {"bare level, any case", "WARN", false, false, false, false, true, false},
      {"target directive only", "tolvanger::wsl=debug", false, false, true, true, false, false},
      {"directive and bare level", "warn,tolvanger::wsl=debug", false, false, true, true, true, false},
      {"longest target wins", "tolvanger=error,tolvanger::config=info", true, false, false, false, false, false},
      {"prefix needs a boundary", "tolvanger::ws=trace", false, false, false, false, false, false},
      {"unparsable", "=[,", false, false, false, false, false, true},
      {"unknown level", "tolvanger=loud", false, false, false, false, false, true},
      {"bare word", "verbose", false, false, false, false, false, true},
      {"line break in the value", "tolvanger=de\nbug", false, false, false, false, false, true},
      {"not unicode", "tolvanger=\xff\xfe", true, false, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture notices;
    auto s = tv::log::settings_from(c.value, nullptr, notices.f);
    const auto& f = s.filter;
    auto on = [&](std::string_view target, Level l) {
      Level min = f.level_for(target);
      return min != Level::off && l >= min;
    };
    EXPECT_EQ(on("tolvanger::config", Level::info), c.info_config);
    EXPECT_EQ(on("tolvanger::config", Level::debug), c.debug_config);
    EXPECT_EQ(on("tolvanger::wsl", Level::info), c.info_wsl);
    EXPECT_EQ(on("tolvanger::wsl::bridge", Level::debug), c.debug_wsl_deep);
    EXPECT_EQ(on("other", Level::error), c.error_other);
    std::string n = notices.text();
    EXPECT_EQ(!n.empty(), c.notice) << n;
    if (c.notice) {
      EXPECT_NE(n.find("TOLVANGER_LOG"), std::string::npos);
      EXPECT_EQ(n.find('\n'), n.size() - 1) << "one line";
    }
  }
}

TEST(LogFilter, UnparsableNoticeNamesValueAndReason) {
  Capture notices;
  (void)tv::log::settings_from("=[,", nullptr, notices.f);
  EXPECT_EQ(notices.text(),
            "TOLVANGER_LOG=\"=[,\" cannot be parsed (invalid target in directive \"=[\"); logging is off\n");
}

TEST(LogOutput, ColourFollowsNoColorAndRecordsAreOneLine) {
  struct ColorCase {
    const char* no_color;
    bool color;
  };
  for (auto c : {ColorCase{nullptr, true}, ColorCase{"", true}, ColorCase{"1", false}}) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    Capture out;
    auto s = tv::log::settings_from(nullptr, c.no_color, stderr);
    EXPECT_EQ(s.color, c.color);
    s.out = out.f;
    tv::log::install(s);
    tv::log::info("tolvanger::test", "first\nsecond {}", 2);
    tv::log::debug("tolvanger::test", "below the default level");
    std::string text = out.text();
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.color);
    EXPECT_NE(text.find("tolvanger::test"), std::string::npos);
    EXPECT_NE(text.find("first\\nsecond 2"), std::string::npos);
    EXPECT_EQ(text.find("below"), std::string::npos);
    EXPECT_EQ(text.find('\n'), text.size() - 1);
  }
  tv::log::install(tv::log::Settings{});
}

// Outside text in a record (a command name from the page, a distribution
// name, a service's log) never reaches the terminal as control bytes: only
// the colour codes of our own are raw.
TEST(LogOutput, ControlBytesInARecordAreWrittenInThePrintableForm) {
  for (bool color : {false, true}) {
    SCOPED_TRACE(color);
    Capture out;
    auto s = tv::log::settings_from(nullptr, color ? nullptr : "1", stderr);
    s.out = out.f;
    tv::log::install(s);
    tv::log::warn("tolvanger::test", "unknown command {}",
                  "x\x1b]0;owned\x07\x1b[2J\tC:\\dir\x7f \xc2\x9b"
                  "2J \xff");
    const std::string text = out.text();
    EXPECT_NE(text.find("unknown command x\\x1b]0;owned\\x07\\x1b[2J\\tC:\\\\dir\\x7f \\xc2\\x9b2J \\xff\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_EQ(text.find('\x7f'), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_EQ(text.find("\x1b]"), std::string::npos);
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  }
  tv::log::install(tv::log::Settings{});
}

}  // namespace
