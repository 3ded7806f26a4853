// Loading the GPU management library on Windows: from System32, then from
// the folder of older drivers, never from the application's or the current
// folder. The prefix's System32 holds our fake library.
#include "platform/dynamic_library.hpp"

#include <gtest/gtest.h>

#include "windows/windows_test.hpp"

namespace {

using tv::testing::read_text;
using tv::testing::TempDir;
using tv::testing::write_text;

const std::filesystem::path kSystem32Copy = L"C:\\windows\\system32\\nvml.dll";
const std::filesystem::path kOlderDriverCopy = L"C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvml.dll";

using InitFn = int();
using CountFn = int(unsigned int*);

// Points the fake at a scenario and a log of its own for one test.
class WindowsNvml : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_ / "scenario", "count=2\n");
    // Through the C runtime, whose copy of the environment the library reads.
    _wputenv_s(L"FAKE_NVML_SCENARIO", (dir_ / "scenario").c_str());
    _wputenv_s(L"FAKE_NVML_LOG", (dir_ / "log").c_str());
  }
  void TearDown() override {
    _wputenv_s(L"FAKE_NVML_SCENARIO", L"");
    _wputenv_s(L"FAKE_NVML_LOG", L"");
  }
  std::string log() const { return read_text(dir_ / "log"); }

  TempDir dir_;
};

// Moves the System32 copy aside for one test and puts it back after.
class WithoutSystem32Copy {
 public:
  WithoutSystem32Copy() { std::filesystem::rename(kSystem32Copy, aside_); }
  ~WithoutSystem32Copy() {
    std::error_code ec;
    std::filesystem::remove(kOlderDriverCopy, ec);
    std::filesystem::rename(aside_, kSystem32Copy, ec);
  }
  WithoutSystem32Copy(const WithoutSystem32Copy&) = delete;
  WithoutSystem32Copy& operator=(const WithoutSystem32Copy&) = delete;
  [[nodiscard]] const std::filesystem::path& aside() const { return aside_; }

 private:
  std::filesystem::path aside_ = L"C:\\windows\\temp\\nvml-aside.dll";
};

TEST_F(WindowsNvml, LoadsFromSystem32AndReleasesTheLibrary) {
  {
    auto lib = tv::platform::DynamicLibrary::open(tv::platform::kGpuManagementLibrary);
    ASSERT_TRUE(lib) << lib.error().message();
    auto init = lib->function<InitFn>("nvmlInit_v2");
    auto count = lib->function<CountFn>("nvmlDeviceGetCount_v2");
    ASSERT_TRUE(init && count);
    unsigned int n = 0;
    EXPECT_EQ((*init)(), 0);
    EXPECT_EQ((*count)(&n), 0);
    EXPECT_EQ(n, 2u);
  }
  EXPECT_EQ(log(), "init\ncount\nunloaded\n");
}

TEST_F(WindowsNvml, APlantedCopyBesideTheProgramOrInTheCurrentFolderIsNotTaken) {
  // The planted copies lack a function the System32 one has.
  const auto planted_app = *tv::platform::executable_dir() / "nvml.dll";
  const auto no_cc = std::filesystem::path(TV_FAKE_NVML_DIR) / "no_cc" / "nvml.dll";
  std::filesystem::copy_file(no_cc, planted_app, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(no_cc, dir_ / "nvml.dll");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  {
    auto lib = tv::platform::DynamicLibrary::open("nvml.dll");
    ASSERT_TRUE(lib) << lib.error().message();
    EXPECT_TRUE(lib->function<int(void*, int*, int*)>("nvmlDeviceGetCudaComputeCapability"));
  }
  std::filesystem::current_path(old_cwd);
  // Named by its path, the copy is what loads.
  auto lib = tv::platform::DynamicLibrary::open((dir_ / "nvml.dll").string());
  std::filesystem::remove(planted_app);
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_FALSE(lib->function<int(void*, int*, int*)>("nvmlDeviceGetCudaComputeCapability"));
}

TEST_F(WindowsNvml, OlderDriversFolderIsTheFallBack) {
  WithoutSystem32Copy aside;
  EXPECT_FALSE(tv::platform::DynamicLibrary::open("nvml.dll"));
  std::filesystem::create_directories(kOlderDriverCopy.parent_path());
  std::filesystem::copy_file(aside.aside(), kOlderDriverCopy);
  auto lib = tv::platform::DynamicLibrary::open("nvml.dll");
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_TRUE(lib->function<InitFn>("nvmlInit_v2"));
}

TEST_F(WindowsNvml, AMissingLibraryOrFunctionIsAnErrorThatNamesIt) {
  {
    WithoutSystem32Copy aside;
    auto missing = tv::platform::DynamicLibrary::open("nvml.dll");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("nvml.dll: ")) << missing.error().message();
  }
  auto lib = tv::platform::DynamicLibrary::open("nvml.dll");
  ASSERT_TRUE(lib) << lib.error().message();
  auto f = lib->function<InitFn>("nvmlNoSuchCall");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "Function nvmlNoSuchCall not found in the library");
}

}  // namespace
