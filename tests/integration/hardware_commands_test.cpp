// detect_hardware and the rating commands through tolvanger-invoke: the
// product loads the GPU library by its system name, here our fake one found
// through LD_LIBRARY_PATH.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/setup/hardware.hpp"
#include "platform/files.hpp"
#include "support/invoke_tool.hpp"
#include "support/wsl_machine.hpp"

namespace tv {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::write_text;
using testing::WslMachine;
namespace fs = std::filesystem;

// Fixture for the detect_hardware and rating tests; each test gets its own `WslMachine`, whose
// root holds the fake library's scenario file and call log.
class HardwareCommands : public ::testing::Test {
 protected:
  // Writes the scenario under the machine root, then returns the environment for the child
  // process: the library path of the fake's "complete" build, where to read the scenario and where
  // to log each call. It runs as an argument of `invoke_tool`, so the scenario file exists before
  // the tool starts.
  std::vector<std::pair<std::string, std::string>> fake_library(const std::string& scenario) {
    write_text(m.root / "scenario", scenario);
    return {{"LD_LIBRARY_PATH", std::string(TV_FAKE_NVML_DIR) + "/complete"},
            {"FAKE_NVML_SCENARIO", (m.root / "scenario").string()},
            {"FAKE_NVML_LOG", (m.root / "calls.log").string()}};
  }
  WslMachine m;
};

// Totals are given in bytes and reported in MiB: 8589934592 >> 20 is 8192 and 12884901888 >> 20 is
// 12288; the single driver version is copied onto every GPU.
TEST_F(HardwareCommands, DetectsGpusThroughTheLibraryAndMemoryFromProc) {
  auto r = testing::invoke_tool("detect_hardware", "{}",
                                fake_library("count=2\ndriver=566.36\ngpu0.name=A\ngpu0.total=8589934592\ngpu0.cc=8.9\n"
                                             "gpu1.name=B\ngpu1.total=12884901888\ngpu1.cc=8.9\n"));
  ASSERT_EQ(r.exit_code, 0) << r.error;
  auto info = json::parse(r.reply);
  EXPECT_EQ(info.at("gpus").size(), 2u);
  EXPECT_EQ(info["gpus"][0]["vram_total_mb"], 8192);
  EXPECT_EQ(info["gpus"][1]["vram_total_mb"], 12288);
  EXPECT_EQ(info["gpus"][1]["driver_version"], "566.36");
  // Only the log's tail is checked: the driver query is the last call, followed by shutdown and
  // then unloading the library.
  EXPECT_TRUE(read_text(m.root / "calls.log").ends_with("driver\nshutdown\nunloaded\n"))
      << read_text(m.root / "calls.log");
  // The reply reads back as the argument it is sent as.
  EXPECT_TRUE(setup::SystemInfo::from_command_arg(tv::Json::parse(r.reply)));
}

// An empty folder on the library path leaves no GPU library to load; detection still succeeds,
// with an empty GPU list.
TEST_F(HardwareCommands, WithoutALoadableLibraryMemoryAndProcessorStillCount) {
  const fs::path empty = m.root / "no-library";
  fs::create_directories(empty);
  auto r = testing::invoke_tool("detect_hardware", "{}", {{"LD_LIBRARY_PATH", empty.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.error;
  auto info = json::parse(r.reply);
  EXPECT_EQ(info.at("gpus"), json::array());
  // Expected values come from the same parsers run on this machine's own /proc files, so the test
  // holds on any host.
  const auto mem = setup::parse_meminfo(platform::read_file("/proc/meminfo", platform::kMaxWholeRead).value());
  const auto cpu = setup::parse_cpuinfo(platform::read_file("/proc/cpuinfo", platform::kMaxWholeRead).value());
  // Bytes to MiB by a 20-bit shift, the same unit as `vram_total_mb`.
  EXPECT_EQ(info.at("total_ram_mb"), mem.total_bytes >> 20);
  EXPECT_EQ(info.at("cpu_cores"), cpu.count);
  EXPECT_EQ(info.at("cpu_name"), cpu.name);
  EXPECT_GT(cpu.count, 0u);
}

// The array form lists `systemInfo` in field order: GPUs, total RAM, available RAM, CPU name, CPU
// cores; the missing-field error in the cases below confirms the last one.
TEST_F(HardwareCommands, RatingRepliesAndArgumentErrors) {
  auto rec = testing::invoke_tool("get_recommendations", R"j({"systemInfo":[[],0,0,"x",1]})j");
  ASSERT_EQ(rec.exit_code, 0) << rec.error;
  // With no GPU and no RAM, the reply still carries a model of size 0.8 and nulls for the image
  // and video models.
  EXPECT_NE(rec.reply.find(R"j("size_gb":0.8,)j"), std::string::npos) << rec.reply;
  EXPECT_NE(rec.reply.find(R"j("image_model":null,"video_model":null})j"), std::string::npos);
  // One GPU of 12288 MB is rated Basic with image but not video generation, and its memory is
  // reported as 12.0 GB.
  auto caps = testing::invoke_tool("get_capabilities", R"j({"systemInfo":[[["G",12288,0,8,9,"d"]],0,0,"x",1]})j");
  EXPECT_EQ(
      caps.reply,
      R"j({"tier":"Basic","chat":true,"image_gen":true,"video_gen":false,"min_vram_met":true,"vram_gb":12.0,"gpu_name":"G"})j");

  struct Case {
    std::string args, error;
  };
  // Each malformed argument exits with code 1 and exactly this text: an object lacking
  // `cpu_cores`, arrays one element short and one too long, a fraction where an integer is read,
  // and 2^32, one above the 32-bit range.
  for (const auto& c : std::vector<Case>{
           {R"j({"systemInfo":{"gpus":[],"total_ram_mb":1,"available_ram_mb":1,"cpu_name":"x"}})j",
            "invalid args `systemInfo` for command `get_capabilities`: missing field `cpu_cores`"},
           {R"j({"systemInfo":[[],1,1,"x"]})j",
            "invalid args `systemInfo` for command `get_capabilities`: invalid length 4, expected struct SystemInfo "
            "with 5 elements"},
           {R"j({"systemInfo":[[],1,1,"x",4,5]})j",
            "invalid args `systemInfo` for command `get_capabilities`: invalid length 6, expected fewer elements in "
            "array"},
           {R"j({"systemInfo":[[],1,0.5,"x",4]})j",
            "invalid args `systemInfo` for command `get_capabilities`: invalid type: floating point `0.5`, expected an "
            "unsigned 64-bit integer"},
           {R"j({"systemInfo":[[["G",1,1,8,4294967296,"d"]],1,1,"x",4]})j",
            "invalid args `systemInfo` for command `get_capabilities`: invalid value: integer `4294967296`, expected "
            "an unsigned 32-bit integer"},
       }) {
    auto r = testing::invoke_tool("get_capabilities", c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.error, c.error);
  }
  // Rating reads and writes nothing.
  EXPECT_FALSE(fs::exists(m.app_data()));
}

}  // namespace
}  // namespace tv
