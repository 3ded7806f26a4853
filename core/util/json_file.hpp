#pragma once
// A record kept whole in one JSON file: read when the file is there,
// replaced atomically when saved. Every load and save first removes the
// temporaries that a cut-off save left beside the file, since they may hold
// what the file holds, a secret included.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "core/util/json_record.hpp"

namespace tv::json_record {

// The file's text; none when nothing is there. Fails with the system's text
// for a file that cannot be read, for one that is not UTF-8, and for one
// larger than platform::kMaxWholeRead ("FILE is larger than 8 MiB, the most
// that is read of a file"), which is never read into memory.
[[nodiscard]] Result<std::optional<std::string>> read_file_text(const std::filesystem::path& file);
// Creates the folder (0700) and replaces the file whole (0600).
[[nodiscard]] Result<void> write_file_text(const std::filesystem::path& file, std::string_view text);

template <Record T>
struct File {
  std::filesystem::path path;
  Dialect dialect;

  // The record read over `defaults`; none when the file is missing. A fault
  // is the reader's text with its position, and the file is left as it is.
  [[nodiscard]] Result<std::optional<T>> load(T defaults = T{}) const {
    auto text = read_file_text(path);
    if (!text) return fail(text.error());
    if (!*text) return std::optional<T>{};
    auto value = T::record_table().read_text(**text, dialect, std::move(defaults));
    if (!value) return fail(value.error());
    return std::optional<T>(std::move(*value));
  }

  // The file form of the table (two-space indentation, every key).
  [[nodiscard]] Result<void> save(const T& value) const {
    return write_file_text(path, T::record_table().to_file_text(value));
  }
};

}  // namespace tv::json_record
