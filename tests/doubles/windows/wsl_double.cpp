// A Windows program of our own that answers for wsl.exe in tests under Wine,
// from a scenario folder named by TOLVANGER_WSL_ROOT, in the layout of the
// Linux stand-in's test mode (platform/linux/bin/wsl.exe), as far as it goes:
//   distributions             registered names, one per line, in list order
//   default                   the default's name (else the first listed)
//   distros/<name>/state      Running, Stopped, ... (Running when absent)
//   distros/<name>/version    1 or 2 (2 when absent)
//   exit/<call>               fake exit code for a call (version, list,
//                             list-quiet, list-verbose, run)
//   output/<call>             UTF-8 text printed instead of ours
//   hang/<call>               the call never ends: it holds hung-<call> in
//                             the folder open, shared with nobody, and waits
//                             until it is ended
//   flood/<call>              a byte count: the call prints that many bytes
//                             of its own ("x" in UTF-16LE) and exits with 0
//   bom                       its own messages start with a byte-order mark
//   calls.jsonl               one JSON line per call: {"argv":[...]}, and for
//                             a command run inside what it ran: "exec" (the
//                             program and its arguments) or "shell" (the
//                             text the distribution's shell was handed)
// Its own messages come out in UTF-16LE with CRLF line ends, as the real
// program prints them; a command run inside (the call "run") prints
// output/run as it is and exits with exit/run. As the real program,
// "-d NAME [-u USER] --exec PROGRAM ARGS..." runs PROGRAM with the arguments
// the C runtime parsed, no shell; "-d NAME [-u USER] -- TEXT" (or no "--")
// hands the rest of the command line, as written, to the shell.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/windows/wide.hpp"

namespace {

using tv::platform::win::narrow;
using tv::platform::win::widen;

std::wstring root;

std::optional<std::string> read_text(const std::wstring& relative) {
  std::ifstream in(std::filesystem::path(root + L"\\" + relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::string first_line(const std::wstring& relative, std::string fallback) {
  auto t = read_text(relative);
  if (!t) return fallback;
  auto l = lines_of(*t);
  return l.empty() ? fallback : l.front();
}

void say(const std::vector<std::string>& lines, FILE* to = stdout) {
  static bool marked = false;
  std::wstring text;
  if (to == stdout && !std::exchange(marked, true) && read_text(L"bom")) text += L'\xFEFF';
  for (const auto& l : lines) text += widen(l) + L"\r\n";
  std::fwrite(text.data(), sizeof(wchar_t), text.size(), to);
}

// A call that the scenario makes hang or flood; none when it does neither.
std::optional<int> hang_or_flood(const std::string& kind) {
  const std::wstring k = widen(kind);
  if (read_text(L"hang\\" + k)) {
    // Left open on purpose: whoever ends the program closes it.
    (void)::CreateFileW((root + L"\\hung-" + k).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    ::Sleep(INFINITE);
  }
  auto count = read_text(L"flood\\" + k);
  if (!count) return std::nullopt;
  const std::wstring units(1 << 15, L'x');
  for (unsigned long long left = std::stoull(*count); left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<unsigned long long>(left, units.size() * sizeof(wchar_t)));
    std::fwrite(units.data(), 1, n, stdout);
    left -= n;
  }
  return 0;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
  return out + "]";
}

// What a command run inside was given: the program and its arguments, or
// the text for the shell.
struct Inside {
  std::optional<std::vector<std::string>> exec;
  std::optional<std::string> shell;
};

void log_call(const std::vector<std::string>& argv, const Inside& inside) {
  std::string line = "{\"argv\":" + json_array(argv);
  if (inside.exec) line += ",\"exec\":" + json_array(*inside.exec);
  if (inside.shell) line += ",\"shell\":" + json_string(*inside.shell);
  line += "}\n";
  std::ofstream(std::filesystem::path(root + L"\\calls.jsonl"), std::ios::binary | std::ios::app) << line;
}

bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Where each word of a command line ends (the program's name first), read
// as the C runtime reads it: blanks split words outside quotes, backslashes
// before a quote halve and an odd one makes the quote literal, "" inside
// quotes is one quote.
std::vector<std::size_t> word_ends(std::wstring_view line) {
  std::vector<std::size_t> ends;
  std::size_t p = 0;
  bool quoted = false;
  // The program's name knows no backslash rule.
  for (; p < line.size() && (quoted || !blank(line[p])); ++p)
    if (line[p] == L'"') quoted = !quoted;
  ends.push_back(p);
  while (true) {
    while (p < line.size() && blank(line[p])) ++p;
    if (p == line.size()) break;
    quoted = false;
    while (p < line.size() && (quoted || !blank(line[p]))) {
      if (line[p] == L'\\') {
        std::size_t run = 0;
        for (; p < line.size() && line[p] == L'\\'; ++p) ++run;
        if (p < line.size() && line[p] == L'"') {
          if (run % 2 == 0) quoted = !quoted;
          ++p;
        }
        continue;
      }
      if (line[p] == L'"') {
        if (quoted && p + 1 < line.size() && line[p + 1] == L'"')
          ++p;
        else
          quoted = !quoted;
      }
      ++p;
    }
    ends.push_back(p);
  }
  return ends;
}

// The command line after its first `words` words (the program's name
// counted), as written: what the real program hands to the shell.
std::string rest_of_command_line(std::size_t words) {
  const std::wstring_view line = ::GetCommandLineW();
  const auto ends = word_ends(line);
  if (words == 0 || words > ends.size()) return {};
  std::size_t p = ends[words - 1];
  while (p < line.size() && blank(line[p])) ++p;
  return narrow(std::wstring(line.substr(p)));
}

// The command a call runs inside, from wsl.exe's options; none for a call
// of its own or one that names no command.
std::optional<Inside> inside_command(const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-d" || a == "--distribution" || a == "-u" || a == "--user" || a == "--cd") {
      ++i;
      continue;
    }
    if (a == "--exec" || a == "-e") {
      if (i + 1 == argv.size()) return std::nullopt;
      return Inside{std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end()), {}};
    }
    // argv[i] is word i + 1 of the command line, after the program's name.
    if (a == "--") return i + 1 == argv.size() ? std::nullopt : std::optional(Inside{{}, rest_of_command_line(i + 2)});
    if (a.starts_with('-')) return std::nullopt;
    return Inside{{}, rest_of_command_line(i + 1)};
  }
  return std::nullopt;
}

// A call of the scenario's own: its text, then its exit code; none when the
// scenario leaves the call to us.
std::optional<int> scenario(const std::string& kind) {
  if (auto special = hang_or_flood(kind)) return special;
  const std::wstring k = widen(kind);
  auto output = read_text(L"output\\" + k);
  auto code = read_text(L"exit\\" + k);
  if (!output && !code) return std::nullopt;
  if (output) say(lines_of(*output));
  return code ? std::atoi(code->c_str()) : 0;
}

int list(const std::string& kind) {
  if (auto s = scenario(kind)) return *s;
  const auto names = lines_of(read_text(L"distributions").value_or(""));
  if (names.empty()) {
    say({"Windows Subsystem for Linux has no installed distributions."});
    return 1;
  }
  const std::string def = first_line(L"default", names.front());
  std::vector<std::string> rows;
  if (kind == "list-quiet") return say(names), 0;
  if (kind == "list-verbose") {
    rows.push_back("  NAME      STATE           VERSION");
    for (const auto& n : names) {
      const std::wstring dir = L"distros\\" + widen(n) + L"\\";
      char row[512];
      std::snprintf(row, sizeof row, "%s %-9s %-15s %s", n == def ? "*" : " ", n.c_str(),
                    first_line(dir + L"state", "Running").c_str(), first_line(dir + L"version", "2").c_str());
      rows.push_back(row);
    }
  } else {
    rows.push_back("Windows Subsystem for Linux Distributions:");
    for (const auto& n : names) rows.push_back(n == def ? n + " (Default)" : n);
  }
  say(rows);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const wchar_t* r = _wgetenv(L"TOLVANGER_WSL_ROOT");
  if (!r || !*r) {
    say({"The test double of wsl.exe needs TOLVANGER_WSL_ROOT."}, stderr);
    return 1;
  }
  root = r;
  std::vector<std::string> argv;
  for (int i = 1; i < argc; ++i) argv.push_back(narrow(wargv[i]));
  const auto inside = inside_command(argv);
  log_call(argv, inside.value_or(Inside{}));

  if (argv.size() == 1 && argv[0] == "--version") {
    if (auto s = scenario("version")) return *s;
    say({"WSL version: 2.1.5.0", "Kernel version: 5.15.146.1-2", "Windows version: 10.0.22631.3296"});
    return 0;
  }
  if (!argv.empty() && (argv[0] == "--list" || argv[0] == "-l")) {
    bool quiet = false, verbose = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      quiet |= argv[i] == "--quiet" || argv[i] == "-q";
      verbose |= argv[i] == "--verbose" || argv[i] == "-v";
    }
    return list(verbose ? "list-verbose" : quiet ? "list-quiet" : "list");
  }
  if (!inside) {
    say({"Invalid command line argument."}, stderr);
    return 1;
  }
  if (auto special = hang_or_flood("run")) return *special;
  if (auto code = read_text(L"exit\\run"); code || read_text(L"output\\run")) {
    if (auto out = read_text(L"output\\run")) std::fwrite(out->data(), 1, out->size(), stdout);
    return code ? std::atoi(code->c_str()) : 0;
  }
  return 0;
}
