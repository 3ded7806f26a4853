#pragma once
// The halves of platform/files.hpp that each system writes in its own calls,
// under the parts every system shares (shared/files.cpp). Only the platform
// sources include this.
#include <filesystem>

#include "base/result.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace tv::platform::shared {

// The written bytes of an open file put on disk.
[[nodiscard]] Result<void> put_on_disk(const Fd& fd);
// Closes a file that was written, with the system's text when that fails.
[[nodiscard]] Result<void> close_written(Fd& fd);
// What stands at `path` (which holds no NUL), as writer_hold tells it.
[[nodiscard]] Result<Hold> hold_at(const std::filesystem::path& path);

}  // namespace tv::platform::shared
