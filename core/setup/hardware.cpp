#include "core/setup/hardware.hpp"

#include <charconv>
#include <cstring>

#include "base/line_splitter.hpp"
#include "core/setup/gpu_library.hpp"
#include "core/util/text.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/files.hpp"

namespace tv::setup {
namespace {

namespace gl = gpu_library;
namespace jr = json_record;

// "MemTotal:  16384 kB" -> 16384.
std::optional<std::uint64_t> kb_value(std::string_view rest) {
  rest = text::trim(rest);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_line(text, [&](std::string_view line) { out.push_back(line); });
  return out;
}

// A text the library wrote into `buf`: up to its first NUL, never past the
// buffer (a library that writes no NUL must not make us read on).
Result<std::string> buffer_text(const char* buf, std::size_t size) {
  std::string s(buf, ::strnlen(buf, size));
  if (!text::is_valid_utf8(s)) return fail("invalid utf-8 sequence in a text of the GPU library");
  return s;
}

Result<void> check(gl::Status status, std::string_view call) {
  if (status != gl::kSuccess) return fail("{} failed with code {}", call, status);
  return {};
}

Result<GpuInfo> query_gpu(const platform::DynamicLibrary& lib, unsigned int index) {
  auto handle_fn = lib.function<gl::GetHandleByIndexFn>("nvmlDeviceGetHandleByIndex_v2");
  if (!handle_fn) return fail(handle_fn.error());
  gl::Device dev = nullptr;
  if (auto r = check((*handle_fn)(index, &dev), "nvmlDeviceGetHandleByIndex_v2"); !r) return fail(r.error());

  GpuInfo g;
  auto name_fn = lib.function<gl::GetNameFn>("nvmlDeviceGetName");
  if (!name_fn) return fail(name_fn.error());
  char name[gl::kNameBufferSize] = {};
  if (auto r = check((*name_fn)(dev, name, sizeof name), "nvmlDeviceGetName"); !r) return fail(r.error());
  auto n = buffer_text(name, sizeof name);
  if (!n) return fail(n.error());
  g.name = std::move(*n);

  auto mem_fn = lib.function<gl::GetMemoryInfoFn>("nvmlDeviceGetMemoryInfo");
  if (!mem_fn) return fail(mem_fn.error());
  gl::Memory mem{};
  if (auto r = check((*mem_fn)(dev, &mem), "nvmlDeviceGetMemoryInfo"); !r) return fail(r.error());
  g.vram_total_mb = mem.total >> 20;
  g.vram_free_mb = mem.free >> 20;

  auto cc_fn = lib.function<gl::GetCudaComputeCapabilityFn>("nvmlDeviceGetCudaComputeCapability");
  if (!cc_fn) return fail(cc_fn.error());
  int major = 0, minor = 0;
  if (auto r = check((*cc_fn)(dev, &major, &minor), "nvmlDeviceGetCudaComputeCapability"); !r) return fail(r.error());
  // A broken library may answer a negative number; it is no capability.
  if (major < 0 || minor < 0) return fail("nvmlDeviceGetCudaComputeCapability gave {}.{}", major, minor);
  g.cuda_compute_major = static_cast<std::uint32_t>(major);
  g.cuda_compute_minor = static_cast<std::uint32_t>(minor);

  auto drv_fn = lib.function<gl::GetDriverVersionFn>("nvmlSystemGetDriverVersion");
  if (!drv_fn) return fail(drv_fn.error());
  char version[gl::kDriverVersionBufferSize] = {};
  if (auto r = check((*drv_fn)(version, sizeof version), "nvmlSystemGetDriverVersion"); !r) return fail(r.error());
  auto v = buffer_text(version, sizeof version);
  if (!v) return fail(v.error());
  g.driver_version = std::move(*v);
  return g;
}

Result<std::vector<GpuInfo>> enumerate_initialised(const platform::DynamicLibrary& lib) {
  auto count_fn = lib.function<gl::GetCountFn>("nvmlDeviceGetCount_v2");
  if (!count_fn) return fail(count_fn.error());
  unsigned int count = 0;
  if (auto r = check((*count_fn)(&count), "nvmlDeviceGetCount_v2"); !r) return fail(r.error());
  std::vector<GpuInfo> gpus;
  for (unsigned int i = 0; i < count; ++i) {
    auto g = query_gpu(lib, i);
    if (!g) return fail(g.error());
    gpus.push_back(std::move(*g));
  }
  return gpus;
}

}  // namespace

const jr::Table<GpuInfo>& GpuInfo::record_table() {
  static const jr::Table<GpuInfo> t("GpuInfo", {
                                                   {"name", jr::member(&GpuInfo::name)},
                                                   {"vram_total_mb", jr::member(&GpuInfo::vram_total_mb)},
                                                   {"vram_free_mb", jr::member(&GpuInfo::vram_free_mb)},
                                                   {"cuda_compute_major", jr::member(&GpuInfo::cuda_compute_major)},
                                                   {"cuda_compute_minor", jr::member(&GpuInfo::cuda_compute_minor)},
                                                   {"driver_version", jr::member(&GpuInfo::driver_version)},
                                               });
  return t;
}

const jr::Table<SystemInfo>& SystemInfo::record_table() {
  static const jr::Table<SystemInfo> t("SystemInfo",
                                       {
                                           {"gpus", jr::member(&SystemInfo::gpus)},
                                           {"total_ram_mb", jr::member(&SystemInfo::total_ram_mb)},
                                           {"available_ram_mb", jr::member(&SystemInfo::available_ram_mb)},
                                           {"cpu_name", jr::member(&SystemInfo::cpu_name)},
                                           {"cpu_cores", jr::member(&SystemInfo::cpu_cores)},
                                       });
  return t;
}

tv::Json GpuInfo::to_json() const { return record_table().to_json(*this); }
tv::Json SystemInfo::to_json() const { return record_table().to_json(*this); }

std::expected<SystemInfo, std::string> SystemInfo::from_command_arg(const tv::Json& value) {
  return record_table().read_arg(value);
}

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures m;
  for (auto line : lines_of(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = line.substr(0, colon);
    auto kb = kb_value(line.substr(colon + 1));
    if (!kb) continue;
    if (key == "MemTotal") m.total_bytes = *kb * 1024;
    if (key == "MemAvailable") m.available_bytes = *kb * 1024;
  }
  return m;
}

ProcessorFigures parse_cpuinfo(std::string_view text) {
  ProcessorFigures p;
  std::optional<std::string> first_brand;
  for (auto line : lines_of(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = text::trim(line.substr(0, colon));
    auto value = text::trim(line.substr(colon + 1));
    if (key == "processor") {
      ++p.count;
    } else if (key == "model name" && p.count == 1 && !first_brand) {
      first_brand = std::string(value);
    }
  }
  if (p.count == 0)
    p.name = "Unknown";
  else
    p.name = first_brand.value_or("");
  return p;
}

Result<std::vector<GpuInfo>> enumerate_gpus(std::string_view library) {
  constexpr const char* kInitFailed = "Failed to initialize NVML. Is an NVIDIA GPU installed?";
  auto lib = platform::DynamicLibrary::open(library);
  if (!lib) return fail(std::move(lib.error()).context(kInitFailed));
  auto init = lib->function<gl::InitFn>("nvmlInit_v2");
  if (!init) return fail(std::move(init.error()).context(kInitFailed));
  if (auto r = check((*init)(), "nvmlInit_v2"); !r) return fail(std::move(r.error()).context(kInitFailed));
  auto gpus = enumerate_initialised(*lib);
  // Shut down whatever the enumeration gave; the library is released after.
  if (auto shutdown = lib->function<gl::ShutdownFn>("nvmlShutdown")) (*shutdown)();
  return gpus;
}

SystemInfo detect_system_info() {
  SystemInfo s;
  const auto mem = parse_meminfo(platform::read_file("/proc/meminfo", platform::kMaxWholeRead).value_or(""));
  s.total_ram_mb = mem.total_bytes >> 20;
  s.available_ram_mb = mem.available_bytes >> 20;
  auto cpu = parse_cpuinfo(platform::read_file("/proc/cpuinfo", platform::kMaxWholeRead).value_or(""));
  s.cpu_name = text::utf8_lossy(cpu.name);
  s.cpu_cores = cpu.count;
  // The reason of a failed enumeration is nobody's business: no GPUs.
  if (auto gpus = enumerate_gpus(platform::kGpuManagementLibrary)) s.gpus = std::move(*gpus);
  return s;
}

}  // namespace tv::setup
