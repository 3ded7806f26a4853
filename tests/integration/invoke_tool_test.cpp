#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"
#include "support/wsl_machine.hpp"

namespace {

tv::platform::Output invoke(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  tv::platform::Command c{TV_BIN_DIR "/tolvanger-invoke", std::move(args), std::move(env), {}};
  auto r = tv::platform::run(c);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : tv::platform::Output{};
}

TEST(InvokeTool, UnknownCommandIsRefusedOnStandardError) {
  auto r = invoke({"get_Config", "{}"}, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Command get_Config not found\n");
  EXPECT_EQ(r.out, "");
}

// The name comes from the tool's own arguments: written as the log writes
// outside text, so ESC and BEL never reach the terminal raw.
TEST(InvokeTool, UnknownCommandNameIsShownPrintable) {
  tv::testing::WslMachine m;
  struct Case {
    std::string name, shown;
  };
  for (const auto& c : {Case{"get\x1b[2Jconfig\a", "Command get\\x1b[2Jconfig\\x07 not found\n"},
                        Case{"a\\b\nc", "Command a\\\\b\\nc not found\n"},
                        Case{"get\xc2\x9b"
                             "2Jconfig",
                             "Command get\\xc2\\x9b2Jconfig not found\n"},
                        Case{"plugin:x\x1b|y", "Command plugin:x\\x1b|y is not allowed in window \"main\"\n"}}) {
    auto r = invoke({c.name, "{}"}, {});
    EXPECT_EQ(r.exit_code, 1) << c.shown;
    EXPECT_EQ(r.err, c.shown);
  }
}

// A key given twice is refused with the text a record file gets for a field
// given twice, at the top and inside a record alike; one the command does
// not read is passed over, as any such key is. (Commands that touch no file:
// should the refusal ever fail, nothing runs against the machine.)
TEST(InvokeTool, ArgumentGivenTwiceIsRefused) {
  tv::testing::WslMachine m;
  struct Case {
    std::string command, args;
    int exit_code;
    std::string err;
  };
  for (const auto& c : {
           Case{"get_image_model_defaults", R"({"modelType":"sd15","modelType":"flux"})", 1,
                "invalid args `modelType` for command `get_image_model_defaults`: duplicate field `modelType`\n"},
           Case{"get_image_model_defaults", R"({"modelType":null,"modelType":"sd15"})", 1,
                "invalid args `modelType` for command `get_image_model_defaults`: duplicate field `modelType`\n"},
           Case{"get_capabilities",
                R"({"systemInfo":{"gpus":[],"total_ram_mb":1,"available_ram_mb":1,"cpu_name":"c","cpu_cores":1,)"
                R"("total_ram_mb":2}})",
                1, "invalid args `systemInfo` for command `get_capabilities`: duplicate field `total_ram_mb`\n"},
           Case{"get_image_model_defaults", R"({"modelType":"sd15","other":1,"other":2})", 0, ""},
       }) {
    SCOPED_TRACE(c.args);
    auto r = invoke({c.command, c.args}, {});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// Standard output carries the reply only; log records go to standard error.
TEST(InvokeTool, LogFilterVariableDecidesWhatReachesStandardError) {
  struct Case {
    const char* value;
    bool logs;
    bool notice;
  };
  for (auto c : {Case{"debug", true, false}, Case{"tolvanger::shell=debug", true, false},
                 Case{"tolvanger::other=debug", false, false}, Case{"=[,", false, true}}) {
    SCOPED_TRACE(c.value);
    auto r = invoke({"plugin:app|version"}, {{"TOLVANGER_LOG", c.value}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "\"0.2.2\"\n");
    EXPECT_EQ(r.err.find("tolvanger::shell: call plugin:app|version from window main") != std::string::npos, c.logs)
        << r.err;
    EXPECT_EQ(r.err.find("TOLVANGER_LOG") != std::string::npos, c.notice) << r.err;
  }
}

TEST(InvokeTool, DeeplyNestedArgumentsAreRefused) {
  auto r = invoke({"get_config", R"({"a":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}"}, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "tolvanger-invoke: the arguments are not valid JSON: the JSON text is nested deeper than 128 levels\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
