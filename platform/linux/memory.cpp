#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tv::platform {

void prefault(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const auto begin = (address + page - 1) & ~(page - 1);
  const auto end = (address + size) & ~(page - 1);
  // A kernel without the advice answers EINVAL; the pages then come one by one.
  if (end > begin) (void)::madvise(static_cast<char*>(data) + (begin - address), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace tv::platform
