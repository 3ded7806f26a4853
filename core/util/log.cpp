#include "core/util/log.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/util/printable.hpp"
#include "core/util/text.hpp"
#include "platform/calendar.hpp"

namespace tv::log {
namespace {

std::mutex g_mutex;
Settings g_settings;

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::trace},  {"debug", Level::debug}, {"info", Level::info}, {"warn", Level::warn},
      {"warning", Level::warn}, {"error", Level::error}, {"off", Level::off},
  };
  const std::string lower = text::ascii_lower(s);
  for (auto [name, level] : kNames)
    if (lower == name) return level;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

constexpr std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "  OFF";
}

constexpr std::string_view level_color(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
    case Level::off: break;
  }
  return "";
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  const std::tm tm = platform::utc_calendar(secs);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}Z", buf, micros);
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& d : directives)
    if (matches(d.first, target) && (!best || d.first.size() > best->first.size())) best = &d;
  if (best) return best->second;
  return fallback.value_or(Level::off);
}

std::pair<std::optional<Filter>, std::string> parse_filter(std::string_view value) {
  Filter f{{}, std::nullopt};
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = text::trim(value.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      std::string_view target = text::trim(item.substr(0, eq));
      std::string_view level = text::trim(item.substr(eq + 1));
      if (!valid_target(target)) return {std::nullopt, fmt::format("invalid target in directive \"{}\"", item)};
      auto l = parse_level(level);
      if (!l) return {std::nullopt, fmt::format("invalid level \"{}\" in directive \"{}\"", level, item)};
      f.directives.emplace_back(std::string(target), *l);
    } else {
      auto l = parse_level(item);
      if (!l) return {std::nullopt, fmt::format("\"{}\" is neither a level nor a target=level directive", item)};
      f.fallback = *l;
    }
  }
  return {std::move(f), {}};
}

Settings settings_from(const char* filter_value, const char* no_color, std::FILE* notices) {
  Settings s;
  s.color = !(no_color && *no_color);
  if (!filter_value || !*filter_value) return s;
  std::string_view value = filter_value;
  if (!text::is_valid_utf8(value)) {
    std::fprintf(notices, "%s is not valid Unicode; logging records of level info and above\n", kFilterVariable);
    return s;
  }
  auto [filter, reason] = parse_filter(value);
  if (!filter) {
    // The notice is one line whatever the value holds.
    std::string notice = fmt::format("{}=\"{}\" cannot be parsed ({}); logging is off", kFilterVariable, value, reason);
    std::string shown = text::printable(notice);
    std::fprintf(notices, "%s\n", shown.c_str());
    s.filter = Filter::nothing();
    return s;
  }
  s.filter = std::move(*filter);
  return s;
}

void init_from_env(std::FILE* out) {
  Settings s = settings_from(std::getenv(kFilterVariable), std::getenv("NO_COLOR"), stderr);
  s.out = out;
  install(std::move(s));
}

void install(Settings settings) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(settings);
}

bool enabled(std::string_view target, Level level) {
  std::lock_guard lock(g_mutex);
  Level min = g_settings.filter.level_for(target);
  return min != Level::off && level >= min;
}

void write(Level level, std::string_view target, std::string_view raw) {
  std::string ts = timestamp();
  // One record is one line, and only our own colour codes reach the
  // terminal: the message (outside text often: a command name from the page,
  // a distribution name, a service's log) and the target are written in the
  // printable form, line breaks and ESC, BEL and the other controls escaped.
  const std::string message = text::printable(raw);
  const std::string shown_target = text::printable(target);
  std::lock_guard lock(g_mutex);
  std::string line;
  if (g_settings.color)
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", ts, level_color(level), level_name(level),
                       shown_target, message);
  else
    line = fmt::format("{} {} {}: {}\n", ts, level_name(level), shown_target, message);
  std::fwrite(line.data(), 1, line.size(), g_settings.out);
  std::fflush(g_settings.out);
}

}  // namespace tv::log
