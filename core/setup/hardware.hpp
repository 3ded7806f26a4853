#pragma once
// What the machine offers for local inference: every NVIDIA GPU (through the
// GPU management library, loaded while detecting), the physical memory and
// the processor. Nothing is kept between detections.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/util/json.hpp"
#include "core/util/json_record.hpp"

namespace tv::setup {

struct GpuInfo {
  std::string name;
  std::uint64_t vram_total_mb = 0;
  std::uint64_t vram_free_mb = 0;
  std::uint32_t cuda_compute_major = 0;
  std::uint32_t cuda_compute_minor = 0;
  std::string driver_version;

  bool operator==(const GpuInfo&) const = default;
  static const json_record::Table<GpuInfo>& record_table();
  [[nodiscard]] tv::Json to_json() const;
};

struct SystemInfo {
  std::vector<GpuInfo> gpus;
  std::uint64_t total_ram_mb = 0;
  std::uint64_t available_ram_mb = 0;
  std::string cpu_name;
  std::uint64_t cpu_cores = 0;

  bool operator==(const SystemInfo&) const = default;
  static const json_record::Table<SystemInfo>& record_table();
  [[nodiscard]] tv::Json to_json() const;

  // The `systemInfo` argument: an object (keys in any order, others ignored)
  // or an array of the five values; the error is the reader's reason.
  [[nodiscard]] static std::expected<SystemInfo, std::string> from_command_arg(const tv::Json& value);
  [[nodiscard]] static std::expected<SystemInfo, std::string> from_arg(const tv::Json& value) {
    return from_command_arg(value);
  }
};

// Physical memory in bytes, from the text of /proc/meminfo (kB figures).
struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
[[nodiscard]] MemoryFigures parse_meminfo(std::string_view text);

// The first processor's brand ("Unknown" when none is listed, "" when it has
// no brand) and the number of logical processors, from /proc/cpuinfo.
struct ProcessorFigures {
  std::string name;
  std::uint64_t count = 0;
};
[[nodiscard]] ProcessorFigures parse_cpuinfo(std::string_view text);

// Every GPU the library at `library` (a name for the system's search, or a
// path) reports, all or nothing: any failure is the error and no GPU is kept.
// Once initialised, the library is shut down and released whatever happens.
[[nodiscard]] Result<std::vector<GpuInfo>> enumerate_gpus(std::string_view library);

// A fresh reading of memory, processor and GPUs; never fails (a failed GPU
// enumeration gives no GPUs).
[[nodiscard]] SystemInfo detect_system_info();

}  // namespace tv::setup
