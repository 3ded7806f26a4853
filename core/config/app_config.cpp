#include "core/config/app_config.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/wsl/wsl_text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tv {
namespace {

using Json = nlohmann::json;
using Field = AppConfig::Field;

constexpr const char* kTarget = "tolvanger::config";
constexpr std::array<std::string_view, AppConfig::kFieldCount> kKeys = {
    "models_dir", "outputs_dir", "wsl_distro", "orchestrator_port", "llm_server_port", "comfyui_port",
    "first_run_complete", "hf_token"};
constexpr const char* kCleanup = "rm -f /etc/sudoers.d/tolvanger-install 2>/dev/null";

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::uint16_t, std::string> read_port(const Json& v) {
  constexpr std::string_view expected = "an unsigned 16-bit integer";
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= 65535) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0 && i <= 65535) return static_cast<std::uint16_t>(i);
  } else {
    return std::unexpected(invalid_type(v, expected));
  }
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

std::expected<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Stores one field's value; the error is the reader's reason.
std::expected<void, std::string> set_field(AppConfig& c, Field f, const Json& v) {
  auto take_string = [&](auto& out) -> std::expected<void, std::string> {
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  };
  auto take_port = [&](std::uint16_t& out) -> std::expected<void, std::string> {
    auto p = read_port(v);
    if (!p) return std::unexpected(p.error());
    out = *p;
    return {};
  };
  switch (f) {
    case Field::models_dir: {
      std::string s;
      auto r = take_string(s);
      if (r) c.models_dir = std::filesystem::path(s);
      return r;
    }
    case Field::outputs_dir: {
      std::string s;
      auto r = take_string(s);
      if (r) c.outputs_dir = std::filesystem::path(s);
      return r;
    }
    case Field::wsl_distro: return take_string(c.wsl_distro);
    case Field::orchestrator_port: return take_port(c.orchestrator_port);
    case Field::llm_server_port: return take_port(c.llm_server_port);
    case Field::comfyui_port: return take_port(c.comfyui_port);
    case Field::first_run_complete:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      c.first_run_complete = v.get<bool>();
      return {};
    case Field::hf_token:
      if (v.is_null()) {
        c.hf_token.reset();
        return {};
      }
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      c.hf_token = v.get<std::string>();
      return {};
    case Field::ignored: return {};
  }
  return {};
}

std::string missing_field(Field f) { return fmt::format("missing field `{}`", AppConfig::field_name(f)); }
std::string invalid_length(std::size_t n) {
  return fmt::format("invalid length {}, expected struct AppConfig with 8 elements", n);
}

// ----------------------------------------------------------------------------
// Reading the file text. The JSON library's event reader tells us what it
// reads; an iterator that notes how far it has got gives every event its line
// and column, so every error names where in the file it is.

class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

std::string at_position(std::string_view text, std::size_t offset, std::string_view message) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

class FileReader : public nlohmann::json_sax<Json> {
 public:
  explicit FileReader(std::string_view text) : text_(text), furthest_(text.data()) {}

  Result<AppConfig> read() {
    const char* begin = text_.data();
    TrackingIterator first(begin, &furthest_), last(begin + text_.size(), &furthest_);
    Json::sax_parse(first, last, this);
    if (error_) return fail(*error_);
    return config_;
  }

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(Json(v)); }
  bool string(string_t& v) override { return value(Json(v)); }
  bool binary(binary_t&) override { return value(Json::binary({})); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = AppConfig::field_index(k);
    if (current_ != Field::ignored) {
      auto i = static_cast<std::size_t>(current_);
      if (seen_[i]) return error(fmt::format("duplicate field `{}`", k));
      seen_[i] = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: detail"
    std::string what = ex.what();
    std::size_t line = 1, column = 0;
    auto at = what.find("at line ");
    if (at != std::string::npos) std::sscanf(what.c_str() + at, "at line %zu, column %zu", &line, &column);
    auto colon = what.find(": ", at == std::string::npos ? 0 : at);
    std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
    error_ = fmt::format("{} at line {} column {}", detail, line, column);
    return false;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(furthest_ - text_.data()); }
  bool error(std::string message) {
    error_ = at_position(text_, offset(), message);
    return false;
  }

  // A value met directly inside the top-level container is a field's value.
  bool field_value(const Json& v) {
    Field f = current_;
    if (array_form_) {
      if (elements_ >= AppConfig::kFieldCount) return error(invalid_length(elements_ + 1));
      f = static_cast<Field>(elements_++);
    }
    auto r = set_field(config_, f, v);
    if (!r) return error(r.error());
    return true;
  }

  // The reader looks one character past a number before it reports it.
  bool number(const Json& v) {
    const char* end = furthest_;
    if (end > text_.data()) {
      char last = end[-1];
      if (!((last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-'))
        --end;
    }
    const char* saved = std::exchange(furthest_, end);
    bool ok = value(v);
    furthest_ = saved;
    return ok;
  }

  bool value(const Json& v) {
    if (depth_ == 0) return error(invalid_type(v, "struct AppConfig"));
    if (depth_ == 1) return field_value(v);
    return true;
  }

  bool open(const Json& kind) {
    if (depth_ == 0) {
      array_form_ = kind.is_array();
    } else if (depth_ == 1 && !field_value(kind)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ != 0) return true;
    if (array_form_) {
      if (elements_ < AppConfig::kFieldCount) return error(invalid_length(elements_));
      return true;
    }
    for (std::size_t i = 0; i < AppConfig::kFieldCount; ++i) {
      auto f = static_cast<Field>(i);
      if (!seen_[i] && f != Field::hf_token) return error(missing_field(f));
    }
    return true;
  }

  std::string_view text_;
  const char* furthest_;
  std::size_t depth_ = 0;
  bool array_form_ = false;
  std::size_t elements_ = 0;
  Field current_ = Field::ignored;
  std::array<bool, AppConfig::kFieldCount> seen_{};
  AppConfig config_;
  std::optional<std::string> error_;
};

// ----------------------------------------------------------------------------

bool starts_with_drive(std::string_view s) {
  return s.size() >= 2 && static_cast<unsigned char>(s[0]) < 0x80 && s[1] == ':';
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text of `wsl.exe --list --quiet`: UTF-16LE unless that gives nothing
// that looks like a name, in which case the bytes are read as UTF-8.
std::string decode_distro_list(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes.size() % 2 == 0) {
    std::string text = wsl::utf16_to_utf8_lossy(wsl::utf16le_units(bytes));
    if (contains(text, "Ubuntu") || contains(text, "ubuntu") || text.size() > 2) return text;
  }
  return text::utf8_lossy(bytes);
}

std::optional<std::string> choose_distro(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n == "Ubuntu") return n;
  for (const auto& n : names)
    if (contains(lower(n), "ubuntu")) return n;
  for (const auto& n : names)
    if (contains(lower(n), "debian")) return n;
  if (!names.empty()) return names.front();
  return std::nullopt;
}

void redetect_distro(AppConfig& config) {
  auto out = platform::run(platform::Command{"wsl.exe", {"--list", "--quiet"}});
  if (!out) {
    log::debug(kTarget, "wsl.exe --list --quiet could not start: {}", out.error().full());
    return;
  }
  if (out->exit_code != 0) {
    log::debug(kTarget, "wsl.exe --list --quiet exited with {}", out->exit_code);
    return;
  }
  auto chosen = choose_distro(wsl::wsl_output_lines(decode_distro_list(out->out)));
  if (!chosen || *chosen == "Ubuntu") return;
  log::info(kTarget, "Using WSL distribution {}", *chosen);
  config.wsl_distro = *chosen;
  if (auto saved = config.save(); !saved) log::warn(kTarget, "Could not save the configuration: {}", saved.error().full());
}

void remove_sudoers_dropin(const AppConfig& config) {
  platform::RunOptions quiet;
  quiet.discard_output = true;
  auto r = platform::run(
      platform::Command{"wsl.exe", {"-d", config.wsl_distro, "-u", "root", "--", "bash", "-c", kCleanup}}, quiet);
  if (!r) log::debug(kTarget, "sudoers clean-up could not start: {}", r.error().full());
}

}  // namespace

std::filesystem::path AppConfig::path() { return platform::app_data_dir() / "config.json"; }

AppConfig AppConfig::default_for(std::optional<std::string_view> exe_path, const std::filesystem::path& fallback_root) {
  AppConfig c;
  if (exe_path) {
    std::string text = text::utf8_lossy(*exe_path);
    if (starts_with_drive(text)) {
      std::string root = text.substr(0, 2) + "\\tolvanger";
      c.models_dir = root + "\\models";
      c.outputs_dir = root + "\\outputs";
      return c;
    }
  }
  c.models_dir = fallback_root / "models";
  c.outputs_dir = fallback_root / "outputs";
  return c;
}

AppConfig AppConfig::default_config() {
  auto exe = platform::executable_path();
  std::optional<std::string_view> text;
  if (exe) text = std::string_view(exe->native());
  return default_for(text, platform::data_dir());
}

AppConfig::Field AppConfig::field_index(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return static_cast<Field>(i);
  return Field::ignored;
}

std::string_view AppConfig::field_name(Field field) {
  auto i = static_cast<std::size_t>(field);
  return i < kKeys.size() ? kKeys[i] : "ignored";
}

Json AppConfig::to_json() const {
  Json j = Json::object();
  j["models_dir"] = text::utf8_lossy(models_dir.native());
  j["outputs_dir"] = text::utf8_lossy(outputs_dir.native());
  j["wsl_distro"] = wsl_distro;
  j["orchestrator_port"] = orchestrator_port;
  j["llm_server_port"] = llm_server_port;
  j["comfyui_port"] = comfyui_port;
  j["first_run_complete"] = first_run_complete;
  j["hf_token"] = hf_token ? Json(*hf_token) : Json(nullptr);
  return j;
}

Result<std::string> AppConfig::to_file_text() const {
  if (!text::is_valid_utf8(models_dir.native()) || !text::is_valid_utf8(outputs_dir.native()))
    return fail("path contains invalid UTF-8 characters");
  auto str = [](std::string_view s) { return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::array<std::string, kFieldCount> values = {
      str(models_dir.native()), str(outputs_dir.native()), str(wsl_distro), std::to_string(orchestrator_port),
      std::to_string(llm_server_port), std::to_string(comfyui_port), first_run_complete ? "true" : "false",
      hf_token ? str(*hf_token) : "null"};
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFieldCount; ++i)
    out += fmt::format("  \"{}\": {}{}\n", kKeys[i], values[i], i + 1 < kFieldCount ? "," : "");
  out += "}";
  return out;
}

Result<AppConfig> AppConfig::from_json(std::string_view text) {
  // The JSON library would skip a byte-order mark silently; the file format
  // has none, so it is an error where it stands.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  return FileReader(text).read();
}

std::expected<AppConfig, std::string> AppConfig::read_json_object(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct AppConfig"));
  AppConfig c;
  std::array<bool, kFieldCount> seen{};
  for (const auto& [key, v] : value.items()) {
    Field f = field_index(key);
    if (f == Field::ignored) continue;
    if (auto r = set_field(c, f, v); !r) return std::unexpected(r.error());
    seen[static_cast<std::size_t>(f)] = true;
  }
  for (std::size_t i = 0; i < kFieldCount; ++i)
    if (!seen[i] && static_cast<Field>(i) != Field::hf_token) return std::unexpected(missing_field(static_cast<Field>(i)));
  return c;
}

std::expected<AppConfig, std::string> AppConfig::read_json_array(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "struct AppConfig"));
  AppConfig c;
  for (std::size_t i = 0; i < value.size() && i < kFieldCount; ++i)
    if (auto r = set_field(c, static_cast<Field>(i), value[i]); !r) return std::unexpected(r.error());
  if (value.size() != kFieldCount) return std::unexpected(invalid_length(value.size()));
  return c;
}

std::expected<AppConfig, std::string> AppConfig::from_command_arg(const Json& value) {
  if (value.is_object()) return read_json_object(value);
  if (value.is_array()) return read_json_array(value);
  return std::unexpected(invalid_type(value, "struct AppConfig"));
}

Result<AppConfig> AppConfig::load() {
  const auto file = path();
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  AppConfig config;
  if (ec || !std::filesystem::exists(st)) {
    config = default_config();
  } else {
    auto bytes = files::read_file(file);
    if (!bytes) return fail(bytes.error());
    if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    auto parsed = from_json(*bytes);
    if (!parsed) return fail(parsed.error());
    config = std::move(*parsed);
  }
  if (config.wsl_distro == "Ubuntu") redetect_distro(config);
  remove_sudoers_dropin(config);
  return config;
}

Result<void> AppConfig::save() const {
  const auto file = path();
  if (auto dir = files::create_private_dir(file.parent_path()); !dir) return fail(dir.error());
  auto text = to_file_text();
  if (!text) return fail(text.error());
  if (auto w = files::write_file_atomic(file, *text, 0600); !w) return fail(w.error());
  log::debug(kTarget, "Configuration saved to {}", file.native());
  return {};
}

}  // namespace tv
