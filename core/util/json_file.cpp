#include "core/util/json_file.hpp"

#include <system_error>

#include "core/util/text.hpp"
#include "platform/files.hpp"

namespace tv::json_record {

Result<std::optional<std::string>> read_file_text(const std::filesystem::path& file) {
  platform::remove_stale_temporaries(file);
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return std::optional<std::string>{};
  auto bytes = platform::read_file(file, platform::kMaxWholeRead);
  if (!bytes) return fail(bytes.error());
  if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> write_file_text(const std::filesystem::path& file, std::string_view text) {
  if (auto dir = platform::create_private_dir(file.parent_path()); !dir) return dir;
  platform::remove_stale_temporaries(file);
  return platform::write_file_atomic(file, text, 0600);
}

}  // namespace tv::json_record
