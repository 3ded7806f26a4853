#pragma once
// Writing the application's own files safely: private folders, and whole
// files replaced atomically so that a crash or a full disk never leaves a
// torn file behind.
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/util/result.hpp"

namespace tv::files {

// Creates `dir` and any missing ancestors; `dir` itself gets mode 0700 (also
// when it already existed), since it holds secrets and scripts that get run.
[[nodiscard]] Result<void> create_private_dir(const std::filesystem::path& dir);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk, gives
// it `mode` and renames it over `path`. On failure `path` is left untouched
// and the temporary file is removed. Errors carry the system's text.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             mode_t mode = 0600);

// Removes the temporary files that write_file_atomic left beside `path` when
// a write was cut off (the process killed): those no writer holds and older
// than a few seconds. They may hold what the file holds, a secret included.
void remove_stale_temporaries(const std::filesystem::path& path);

// The whole file as bytes.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int err);

}  // namespace tv::files
