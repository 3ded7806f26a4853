#pragma once
// The functions of the GPU management library that hardware detection calls,
// declared by us from what they take and give: every one answers a status
// code (0 for success); devices are opaque handles; texts come back in a
// buffer the caller provides.
#include <cstdint>

namespace tv::setup::gpu_library {

using Status = int;
inline constexpr Status kSuccess = 0;

struct DeviceTag;
using Device = DeviceTag*;

struct Memory {
  unsigned long long total;  // bytes
  unsigned long long free;
  unsigned long long used;
};

using InitFn = Status();
using ShutdownFn = Status();
using GetCountFn = Status(unsigned int* count);
using GetHandleByIndexFn = Status(unsigned int index, Device* device);
using GetNameFn = Status(Device device, char* name, unsigned int length);
using GetMemoryInfoFn = Status(Device device, Memory* memory);
using GetCudaComputeCapabilityFn = Status(Device device, int* major, int* minor);
using GetDriverVersionFn = Status(char* version, unsigned int length);

inline constexpr unsigned int kNameBufferSize = 96;
inline constexpr unsigned int kDriverVersionBufferSize = 80;

}  // namespace tv::setup::gpu_library
