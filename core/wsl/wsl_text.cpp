/*
 * Turns what wsl.exe prints into text. Raw bytes are decoded to UTF-8 by telling UTF-16LE from
 * UTF-8, and a byte-order mark is dropped. The text is then cut into trimmed lines, or into the
 * columns of the verbose list. Trimming and word splitting walk the UTF-8 one code point at a
 * time, so multi-byte spaces such as U+3000 count as white space. A separate helper maps
 * drive-letter Windows paths to their /mnt form.
 */
#include "core/wsl/wsl_text.hpp"

#include "base/line_splitter.hpp"
#include "core/util/text.hpp"
#include "platform/paths.hpp"

namespace tv::wsl {
namespace {

// Decodes the code point that starts at s[i] (valid UTF-8 assumed, as every
// text here went through lossy decoding); returns it and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4. A continuation
  // byte or an invalid lead counts as 1, so a caller always moves forward.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text comes back as its lead byte alone, with length 1.
  if (i + len > s.size()) return {b, 1};
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // For example, E3 80 80 starts from 0x3, becomes 0xC0, then 0x3000.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

// The start of the code point that ends just before s[end].
std::size_t start_before(std::string_view s, std::size_t end) {
  // This needs end > 0; trim_if only calls it on a non-empty view. It steps back over at most
  // three continuation bytes.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

template <class Pred>
std::string_view trim_if(std::string_view s, Pred pred) {
  while (!s.empty()) {
    auto [c, len] = decode_at(s, 0);
    if (!pred(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = start_before(s, s.size());
    auto [c, len] = decode_at(s, start);
    // The last code point is removed only if it decodes to exactly the bytes up to the end;
    // otherwise the step back landed on a stray byte, and trimming stops.
    if (start + len != s.size() || !pred(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim_space(std::string_view s) { return trim_if(s, is_unicode_space); }

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < s.size()) {
    auto [c, len] = decode_at(s, i);
    // Runs of white space end a word and never yield an empty one.
    if (is_unicode_space(c)) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  // A word that reaches the end of the text is added here.
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

void append_utf8(std::string& out, char32_t c) {
  // Encodes in 1 to 4 bytes by range; for example, U+00E9 gives C3 A9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view text) { return trim_space(text); }

const json_record::Table<WslDistro>& WslDistro::record_table() {
  namespace jr = json_record;
  // Built once on first use and shared by every later to_json.
  static const jr::Table<WslDistro> t("WslDistro", {
                                                       {"name", jr::member(&WslDistro::name)},
                                                       {"is_default", jr::member(&WslDistro::is_default)},
                                                       {"state", jr::member(&WslDistro::state)},
                                                   });
  return t;
}

std::string to_wsl_path(std::string_view path_text) {
  std::string text = tv::text::utf8_lossy(path_text);
  // Only an ASCII first character followed by ':' counts as a drive; checking the byte keeps a
  // multi-byte first character from being lowered as ASCII.
  if (text.size() < 2 || static_cast<unsigned char>(text[0]) >= 0x80 || text[1] != ':') return text;
  std::string out = "/mnt/";
  out += tv::text::ascii_lower(text[0]);
  // Backslashes become slashes and every other byte is copied; "C:" alone gives "/mnt/c".
  for (std::size_t i = 2; i < text.size(); ++i) out += text[i] == '\\' ? '/' : text[i];
  return out;
}

std::string to_wsl_path(const std::filesystem::path& path) { return to_wsl_path(platform::path_to_utf8(path)); }

std::vector<std::uint16_t> utf16le_units(std::string_view bytes) {
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size() / 2);
  // The test i + 1 < size stops before a last odd byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return units;
}

std::string utf16_to_utf8_lossy(const std::vector<std::uint16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // A high surrogate followed by a low one makes one code point; for example, D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

namespace {

std::string decode_either(std::string_view bytes) {
  bool nul_high_byte = false;
  // Only odd offsets are checked, which are the high bytes of little-endian units; one NUL there
  // is enough to choose UTF-16LE.
  for (std::size_t i = 1; i < bytes.size() && !nul_high_byte; i += 2) nul_high_byte = bytes[i] == '\0';
  if (nul_high_byte) return utf16_to_utf8_lossy(utf16le_units(bytes));
  if (tv::text::is_valid_utf8(bytes)) return std::string(bytes);
  if (bytes.size() % 2 == 0) return utf16_to_utf8_lossy(utf16le_units(bytes));
  return tv::text::utf8_lossy(bytes);
}

}  // namespace

std::string decode_wsl_output(std::string_view bytes) {
  std::string text = decode_either(bytes);
  // A byte-order mark at the start says how the rest is written; it is no
  // part of the first name or version.
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  // Whichever decoding was used, the mark ends up as UTF-8 EF BB BF, so one check covers both.
  if (text.starts_with(kMark)) text.erase(0, kMark.size());
  return text;
}

std::vector<std::string> decode_wsl_list_quiet(std::string_view bytes) {
  return wsl_output_lines(decode_wsl_output(bytes));
}

std::vector<std::string> wsl_output_lines(std::string_view text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view line) {
    // Line feeds alone cut the lines, so a trailing '\r' is removed here as white space before the
    // NULs are trimmed.
    line = trim_if(trim_space(line), [](char32_t c) { return c == 0; });
    if (!line.empty()) lines.emplace_back(line);
  });
  return lines;
}

std::vector<WslDistro> parse_wsl_list_verbose(std::string_view text) {
  std::vector<WslDistro> rows;
  bool header = true;
  for_each_line(text, [&](std::string_view line) {
    // std::exchange is true only on the first call, so only the header line is skipped, whatever
    // it holds.
    if (std::exchange(header, false)) return;
    if (trim_space(line).empty()) return;
    // The default row starts with '*'. For example, "* Ubuntu Running 2" gives the name Ubuntu,
    // default true and the state Running.
    bool is_default = line.front() == '*';
    while (!line.empty() && line.front() == '*') line.remove_prefix(1);
    auto words = split_words(line);
    // Rows with fewer than three columns are dropped; the third column is required but not stored.
    if (words.size() < 3) return;
    rows.push_back(WslDistro{std::string(words[0]), is_default, std::string(words[1])});
  });
  return rows;
}

}  // namespace tv::wsl
