#pragma once
// Memory the process is about to fill.
#include <cstddef>

namespace tv::platform {

// Asks the system to back [data, data + size) with memory now, in one call,
// rather than page by page as it is first written (each page a fault of its
// own, which on some virtual machines costs more than copying the page).
// Only pages wholly inside the range are touched; where the system cannot,
// nothing happens and the pages come as they are written.
void prefault(void* data, std::size_t size);

}  // namespace tv::platform
