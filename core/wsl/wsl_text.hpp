#pragma once
// Reading what wsl.exe prints about itself (UTF-16LE, with stray blanks,
// carriage returns and NULs) and turning Windows paths into the paths under
// which WSL sees the same files. Pure functions: no programs, no files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"
#include "core/util/json_record.hpp"

namespace tv::wsl {

// One row of `wsl.exe --list --verbose`.
struct WslDistro {
  std::string name;
  bool is_default = false;
  std::string state;  // as printed: Running, Stopped, ...

  bool operator==(const WslDistro&) const = default;
  static const json_record::Table<WslDistro>& record_table();
  [[nodiscard]] tv::Json to_json() const { return record_table().to_json(*this); }
};

// "C:\Users\me" -> "/mnt/c/Users/me"; anything without a leading "X:" is
// returned unchanged (relative paths, UNC paths, paths on this platform).
[[nodiscard]] std::string to_wsl_path(const std::filesystem::path& path);
[[nodiscard]] std::string to_wsl_path(std::string_view path_text);
[[nodiscard]] inline std::string to_wsl_path(const std::string& path_text) {
  return to_wsl_path(std::string_view(path_text));
}
[[nodiscard]] inline std::string to_wsl_path(const char* path_text) { return to_wsl_path(std::string_view(path_text)); }

// The bytes taken two at a time as little-endian 16-bit units; a last odd
// byte is dropped.
[[nodiscard]] std::vector<std::uint16_t> utf16le_units(std::string_view bytes);
// The units decoded to UTF-8; each unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(const std::vector<std::uint16_t>& units);
// wsl.exe's output as text, lossy either way. It prints UTF-16LE, or UTF-8
// when WSL_UTF8=1 is set, and the bytes tell which: UTF-16LE of its texts
// (names, messages, versions) has NUL high bytes, UTF-8 has none. So: a NUL
// at an odd offset means UTF-16LE; else valid UTF-8 is UTF-8; else an even
// count is UTF-16LE and an odd one UTF-8. A leading byte-order mark (either
// encoding's) is dropped.
[[nodiscard]] std::string decode_wsl_output(std::string_view bytes);

// The names that `wsl.exe --list --quiet` printed (its raw standard output),
// in list order. Both the configuration's choice of a distribution and the
// setup's search read the list through this one decoder.
[[nodiscard]] std::vector<std::string> decode_wsl_list_quiet(std::string_view bytes);

// The text cut at line feeds, each line trimmed of Unicode white space and
// then of NULs (in that order), empty lines dropped.
[[nodiscard]] std::vector<std::string> wsl_output_lines(std::string_view text);

// The rows of the verbose list; the first line (the header) is skipped.
[[nodiscard]] std::vector<WslDistro> parse_wsl_list_verbose(std::string_view text);

// Unicode White_Space, for the trimming rules above.
[[nodiscard]] bool is_unicode_space(char32_t c);
// The text without Unicode white space at either end.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace tv::wsl
