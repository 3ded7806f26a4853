// Hardware detection against the fake GPU management library, the /proc
// parsers, the systemInfo reader and the tier table.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/setup/hardware.hpp"
#include "core/setup/tiers.hpp"
#include "support/wsl_machine.hpp"

namespace tv::setup {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Scenario text read by the GPU library loaded below. The sizes are in bytes: gpu0 has 8589934592
// / 1048576 = 8192 MiB in total and 4096 MiB free. gpu1 has 12288 MiB in total but 1048575 bytes
// free, one byte short of 1 MiB, so it rounds down to 0. `cc=8.9` becomes major 8, minor 9.
constexpr const char* kTwoGpus =
    "count=2\ndriver=566.36\n"
    "gpu0.name=NVIDIA GeForce RTX 4060\ngpu0.total=8589934592\ngpu0.free=4294967296\ngpu0.cc=8.9\n"
    "gpu1.name=NVIDIA GeForce RTX 4070\ngpu1.total=12884901888\ngpu1.free=1048575\ngpu1.cc=8.9\n";

// One row: the scenario text, which built variant of the library to load, whether enumeration must
// succeed, and the exact call log expected.
struct Detection {
  std::string name;
  std::string scenario;
  std::string library;  // complete | no_cc
  bool finds_gpus;
  std::string log;  // the library's whole call log
};

class GpuEnumeration : public ::testing::TestWithParam<Detection> {
 protected:
  testing::WslMachine m;
};

// The scenario and log paths reach the library only through these two environment variables, so
// both are set before `enumerate_gpus` loads it. Comparing the whole log checks the order of
// calls. In every row the log ends with `unloaded`, and `shutdown` follows whenever `init`
// succeeded.
TEST_P(GpuEnumeration, IsAllOrNothingAndAlwaysReleasesTheLibrary) {
  const auto& c = GetParam();
  write_text(m.root / "scenario", c.scenario);
  m.env.set("FAKE_NVML_SCENARIO", (m.root / "scenario").string());
  m.env.set("FAKE_NVML_LOG", (m.root / "calls.log").string());
  auto gpus = enumerate_gpus(std::string(TV_FAKE_NVML_DIR) + "/" + c.library + "/libnvidia-ml.so.1");
  EXPECT_EQ(gpus.has_value(), c.finds_gpus) << (gpus ? "" : gpus.error().full());
  EXPECT_EQ(read_text(m.root / "calls.log"), c.log);
}

// The calls for one fully read device, in order: handle, name, memory, capability, then the driver
// version.
const std::string kGpu0 = "handle 0\nname 0\nmemory 0\ncc 0\ndriver\n";

// SecondMemoryFails: gpu1's memory query fails (999), so the log stops at `memory 1` and no GPU is
// returned, although gpu0 was read in full. MissingFunction: the `no_cc` build has no capability
// call, so the log stops after `memory 0`. NegativeCapability is rejected after `cc 0`, and
// NameNotUtf8 after `name 0`. InitFails (`init=9`) goes straight to unloading. NoGpus succeeds
// with an empty list.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, GpuEnumeration,
    ::testing::Values(Detection{"TwoGpus", kTwoGpus, "complete", true,
                                "init\ncount\n" + kGpu0 +
                                    "handle 1\nname 1\nmemory 1\ncc 1\ndriver\nshutdown\nunloaded\n"},
                      Detection{"SecondMemoryFails", std::string(kTwoGpus) + "gpu1.fail=memory:999\n", "complete",
                                false, "init\ncount\n" + kGpu0 + "handle 1\nname 1\nmemory 1\nshutdown\nunloaded\n"},
                      Detection{"InitFails", "init=9\ncount=1\n", "complete", false, "init\nunloaded\n"},
                      Detection{"MissingFunction", kTwoGpus, "no_cc", false,
                                "init\ncount\nhandle 0\nname 0\nmemory 0\nshutdown\nunloaded\n"},
                      Detection{"NegativeCapability", "count=1\ngpu0.name=G\ngpu0.total=1\ngpu0.cc=-1.0\n", "complete",
                                false, "init\ncount\nhandle 0\nname 0\nmemory 0\ncc 0\nshutdown\nunloaded\n"},
                      Detection{"NameNotUtf8", "count=1\ngpu0.name_hex=4780ff\ngpu0.total=1\n", "complete", false,
                                "init\ncount\nhandle 0\nname 0\nshutdown\nunloaded\n"},
                      Detection{"NoGpus", "count=0\n", "complete", true, "init\ncount\nshutdown\nunloaded\n"}),
    [](const auto& info) { return info.param.name; });

// Byte counts become MiB rounded down, as traced for `kTwoGpus`. Both entries carry the driver
// text from the scenario's single `driver` line.
TEST(GpuEnumerationValues, SizesInMibAndOneDriverText) {
  testing::WslMachine m;
  write_text(m.root / "scenario", kTwoGpus);
  m.env.set("FAKE_NVML_SCENARIO", (m.root / "scenario").string());
  auto gpus = enumerate_gpus(std::string(TV_FAKE_NVML_DIR) + "/complete/libnvidia-ml.so.1");
  ASSERT_TRUE(gpus) << gpus.error().full();
  ASSERT_EQ(gpus->size(), 2u);
  EXPECT_EQ((*gpus)[0], (GpuInfo{"NVIDIA GeForce RTX 4060", 8192, 4096, 8, 9, "566.36"}));
  EXPECT_EQ((*gpus)[1], (GpuInfo{"NVIDIA GeForce RTX 4070", 12288, 0, 8, 9, "566.36"}));
}

TEST(GpuEnumerationValues, ANameFillingTheBufferIsNeverReadPast) {
  // 96 bytes and no NUL: the name is exactly those bytes, nothing after them.
  testing::WslMachine m;
  std::string hex;
  for (int i = 0; i < 96; ++i) hex += "41";
  write_text(m.root / "scenario", "count=1\ngpu0.total=1\ngpu0.name_hex=" + hex + "\n");
  m.env.set("FAKE_NVML_SCENARIO", (m.root / "scenario").string());
  // Enumeration must succeed, and the name must be exactly the 96 bytes the buffer holds.
  auto gpus = enumerate_gpus(std::string(TV_FAKE_NVML_DIR) + "/complete/libnvidia-ml.so.1");
  ASSERT_TRUE(gpus) << gpus.error().full();
  EXPECT_EQ(gpus->at(0).name, std::string(96, 'A'));
}

// A library that cannot be loaded gives the same message as a failed initialisation, so callers
// see one failure for both.
TEST(GpuEnumerationValues, ALibraryThatCannotBeLoadedIsTheInitialisationFailure) {
  auto gpus = enumerate_gpus("/nonexistent/libnvidia-ml.so.1");
  ASSERT_FALSE(gpus);
  EXPECT_EQ(gpus.error().message(), "Failed to initialize NVML. Is an NVIDIA GPU installed?");
}

// Only MemTotal and MemAvailable are read, and MemFree's 1 kB is ignored: 8388608 kB × 1024 >> 20
// = 8192 MiB available.
TEST(ProcParsers, MemoryAndProcessors) {
  auto mem = parse_meminfo("MemTotal:       16776368 kB\nMemFree:  1 kB\nMemAvailable:    8388608 kB\n");
  EXPECT_EQ(mem.total_bytes >> 20, 16383u);  // 17,179,000,832 bytes, rounded down
  EXPECT_EQ(mem.available_bytes >> 20, 8192u);

  struct Case {
    std::string text, name;
    std::uint64_t count;
  };
  // The count is the number of `processor` entries, and the name comes from the first `model name`
  // line (`Other` is ignored). Empty text gives "Unknown" and 0. Processors without any brand line
  // give an empty name instead.
  for (const auto& c : std::vector<Case>{
           {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7\n\n"
            "processor\t: 1\nmodel name\t: Other\n",
            "Intel(R) Core(TM) i7", 2},
           {"", "Unknown", 0},
           {"processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n", "", 2},  // no brand, as on ARM
       }) {
    auto p = parse_cpuinfo(c.text);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.count, c.count);
  }
}

// The argument as JSON text, plus the expected reader error.
struct ArgCase {
  std::string name;
  std::string arg;
  std::string error;  // empty: read
};

class SystemInfoArg : public ::testing::TestWithParam<ArgCase> {};

// `from_command_arg` accepts an object with named fields, where extra keys are ignored, and a
// positional array in field order. Every row that must read gives 4 cores.
TEST_P(SystemInfoArg, ReadsBothFormsWithTheReadersTexts) {
  auto r = SystemInfo::from_command_arg(tv::Json::parse(GetParam().arg));
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->cpu_cores, 4u);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
  }
}

// One GPU record in object form, with all six fields named.
const std::string kGpu =
    R"j({"name":"G","vram_total_mb":8192,"vram_free_mb":1,"cuda_compute_major":8,"cuda_compute_minor":9,"driver_version":"566.36"})j";

// An array must have exactly 5 elements for SystemInfo and 6 for GpuInfo. A short array names the
// count expected; a long one asks for fewer elements. Sizes must be whole, non-negative numbers. A
// capability part must fit in 32 bits, and 4294967296 is 2^32, one past the largest such value.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemInfoArg,
    ::testing::Values(
        ArgCase{"Object",
                R"j({"gpus":[)j" + kGpu + R"j(],"total_ram_mb":1,"available_ram_mb":1,"cpu_name":"x","cpu_cores":4})j",
                ""},
        ArgCase{"ExtraKey",
                R"j({"extra":1,"gpus":[],"total_ram_mb":1,"available_ram_mb":1,"cpu_name":"x","cpu_cores":4})j", ""},
        ArgCase{"Array", R"j([[["G",8192,1,8,9,"566.36"]],1,1,"x",4])j", ""},
        ArgCase{"MissingCores", R"j({"gpus":[],"total_ram_mb":1,"available_ram_mb":1,"cpu_name":"x"})j",
                "missing field `cpu_cores`"},
        ArgCase{"FourElements", R"j([[],1,1,"x"])j", "invalid length 4, expected struct SystemInfo with 5 elements"},
        ArgCase{"SixElements", R"j([[],1,1,"x",4,5])j", "invalid length 6, expected fewer elements in array"},
        ArgCase{"GpuFiveElements", R"j([[["G",1,1,8,9]],1,1,"x",4])j",
                "invalid length 5, expected struct GpuInfo with 6 elements"},
        ArgCase{"Fraction", R"j([[],1.5,1,"x",4])j",
                "invalid type: floating point `1.5`, expected an unsigned 64-bit integer"},
        ArgCase{"Negative", R"j([[],-1,1,"x",4])j", "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        ArgCase{"CapabilityAbove32Bits", R"j([[["G",1,1,4294967296,9,"d"]],1,1,"x",4])j",
                "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
        ArgCase{"NotARecord", R"j("x")j", "invalid type: string \"x\", expected struct SystemInfo"}),
    [](const auto& info) { return info.param.name; });

// Only the GPUs are set: each has the given total MiB, 0 free, capability 8.9 and driver "d". RAM
// and CPU keep their defaults.
SystemInfo with_gpus(std::vector<std::pair<std::string, std::uint64_t>> gpus) {
  SystemInfo s;
  for (auto& [name, mb] : gpus) s.gpus.push_back(GpuInfo{name, mb, 0, 8, 9, "d"});
  return s;
}

// `vram_gb` is MiB / 1024, so 8191 gives 7.9990234375. The rows put the tier boundaries at 8192
// (Entry), 10240 (Basic), 15360 (Standard) and 24576 (Ultra) MiB. One MiB below a boundary, as
// with 8191 and 24575, stays in the lower tier. With no GPU the name is "No GPU detected".
TEST(Tiers, ThresholdsAndFlags) {
  struct Case {
    std::optional<std::uint64_t> mb;
    std::string json;
  };
  for (
      const auto& c : std::vector<Case>{
          {std::nullopt,
           R"j({"tier":"Unsupported","chat":false,"image_gen":false,"video_gen":false,"min_vram_met":false,"vram_gb":0.0,"gpu_name":"No GPU detected"})j"},
          {8191,
           R"j({"tier":"Unsupported","chat":false,"image_gen":false,"video_gen":false,"min_vram_met":false,"vram_gb":7.9990234375,"gpu_name":"G"})j"},
          {8192,
           R"j({"tier":"Entry","chat":true,"image_gen":false,"video_gen":false,"min_vram_met":true,"vram_gb":8.0,"gpu_name":"G"})j"},
          {10240,
           R"j({"tier":"Basic","chat":true,"image_gen":true,"video_gen":false,"min_vram_met":true,"vram_gb":10.0,"gpu_name":"G"})j"},
          {15360,
           R"j({"tier":"Standard","chat":true,"image_gen":true,"video_gen":true,"min_vram_met":true,"vram_gb":15.0,"gpu_name":"G"})j"},
          {24575,
           R"j({"tier":"Standard","chat":true,"image_gen":true,"video_gen":true,"min_vram_met":true,"vram_gb":23.9990234375,"gpu_name":"G"})j"},
          {24576,
           R"j({"tier":"Ultra","chat":true,"image_gen":true,"video_gen":true,"min_vram_met":true,"vram_gb":24.0,"gpu_name":"G"})j"},
      }) {
    // For every row, the recommendation's tier matches the assessment, and an image or video model
    // is present exactly when that capability is true.
    SystemInfo s = c.mb ? with_gpus({{"G", *c.mb}}) : SystemInfo{};
    EXPECT_EQ(assess_capabilities(s).to_json().dump(), c.json);
    auto rec = recommend_for_system(s);
    EXPECT_EQ(rec.tier, rec.capabilities.tier);
    EXPECT_EQ(rec.image_model.has_value(), rec.capabilities.image_gen);
    EXPECT_EQ(rec.video_model.has_value(), rec.capabilities.video_gen);
  }
}

// The GPU with the largest total is chosen wherever it sits in the list; with equal totals the
// later one is named. 12288 MiB lies between 10240 and 15360, so it is Basic.
TEST(Tiers, TheLargestGpuWinsAndTiesGoToTheLaterOne) {
  EXPECT_EQ(assess_capabilities(with_gpus({{"small", 8192}, {"big", 12288}})).gpu_name, "big");
  EXPECT_EQ(assess_capabilities(with_gpus({{"big", 12288}, {"small", 8192}})).gpu_name, "big");
  auto tie = assess_capabilities(with_gpus({{"first", 12288}, {"second", 12288}}));
  EXPECT_EQ(tie.gpu_name, "second");
  EXPECT_EQ(tie.tier, HardwareTier::Basic);
}

// Even without a GPU a chat model is recommended, while the image and video models are null. 16384
// MiB is Standard and 32768 MiB is Ultra.
TEST(Tiers, RecommendationsWithoutAGpuAndForTheTopTiers) {
  EXPECT_EQ(
      recommend_for_system(SystemInfo{}).to_json().dump(),
      R"j({"tier":"Unsupported","capabilities":{"tier":"Unsupported","chat":false,"image_gen":false,)j"
      R"j("video_gen":false,"min_vram_met":false,"vram_gb":0.0,"gpu_name":"No GPU detected"},)j"
      R"j("chat_model":{"name":"Llama 3.2 1B Instruct (Q4_K_M)","hf_repo_id":"bartowski/Llama-3.2-1B-Instruct-GGUF",)j"
      R"j("hf_filename":"Llama-3.2-1B-Instruct-Q4_K_M.gguf","size_gb":0.8,)j"
      "\"description\":\"Compact 1B model \u2014 the best fit for limited VRAM\"},"
      R"j("image_model":null,"video_model":null})j");
  // Standard and Ultra fetch the same files; only the descriptions differ.
  auto standard = recommend_for_system(with_gpus({{"G", 16384}}));
  auto ultra = recommend_for_system(with_gpus({{"G", 32768}}));
  EXPECT_EQ(standard.chat_model.hf_filename, ultra.chat_model.hf_filename);
  EXPECT_EQ(standard.image_model->hf_filename, ultra.image_model->hf_filename);
  EXPECT_EQ(standard.video_model->hf_filename, ultra.video_model->hf_filename);
  EXPECT_EQ(ultra.video_model->to_json().dump(),
            R"j({"name":"Wan 2.1 T2V 1.3B","hf_repo_id":"Comfy-Org/Wan_2.1_ComfyUI_repackaged",)j"
            R"j("hf_filename":"split_files/diffusion_models/wan2.1_t2v_1.3B_bf16.safetensors","size_gb":2.6,)j"
            R"j("description":"Lightweight text-to-video generation"})j");
}

}  // namespace
}  // namespace tv::setup
