#pragma once
// Starting programs. Every program the application starts goes through here:
// it is the one seam where tests put their doubles (first on PATH).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/read_cap.hpp"

namespace tv::platform {

struct Command {
  std::string program;  // a bare name is looked up (see find_program)
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child's environment
  std::filesystem::path cwd;                             // empty: the current folder
};

struct Output {
  int exit_code = 0;  // a child killed by a signal reports 128 + the signal
  std::string out;    // raw bytes of standard output
  std::string err;    // raw bytes of standard error
};

// run() keeps at most kMaxWholeRead (read_cap.hpp) of a program's output,
// both streams together. No list or version the application asks for comes
// near it; a program that prints more is ended with everything it started,
// and run() fails with "PROGRAM printed more than 8 MiB, the most that is
// kept of a program's output".

// The longest line that run_streamed() hands on whole. A longer one (a build
// tool's progress redrawn without a line feed, a binary file printed) is
// handed on as soon as it passes the bound: its first 64 KiB (never a part
// of a character) followed by kCutLineMarker. The rest of it is dropped up
// to its line feed, and the next line comes as usual, so what a run holds
// stays the same however long the lines its program prints.
inline constexpr std::size_t kMaxStreamedLine = std::size_t{64} << 10;
inline constexpr std::string_view kCutLineMarker = " [… line cut at 64 KiB]";

struct RunOptions {
  std::optional<std::string_view> input;  // written to standard input; none: stdin is empty
  bool discard_output = false;            // standard output and error go nowhere
  // How long the program may run. Past it the program is ended with every
  // process it started (see below) and run() fails with "PROGRAM did not end
  // within N ms". None: no bound.
  std::optional<std::chrono::milliseconds> timeout;
  // The program, or what it starts, runs on after the application has
  // ended (the orchestrator's launch). Every other program that run()
  // starts belongs to a tree with everything it starts (on Linux a process
  // group of its own; on Windows a job object that lets a program leave it
  // only when it asks to), which a time-out or too much output ends whole,
  // and which on Windows also ends when the application does. On Windows
  // run_streamed() puts its program in such a tree too. A program that
  // outlives the application is outside it: a time-out ends it alone.
  bool outlives_app = false;
};

// A program whose name, arguments, environment or folder hold a NUL is never
// started: every call below fails for it with a text saying which part.

// Runs a program without a window of its own, with its output captured, and
// waits for it. Input is written while the output is read, so neither a large
// input nor a large output can block the exchange. Fails when the program
// cannot be started (the system's error text) or outlives its time-out.
[[nodiscard]] Result<Output> run(const Command& cmd, const RunOptions& options = {});

struct StreamedExit {
  int exit_code = 0;
  std::optional<std::string> input_error;  // writing the input failed (system text)
};

// Like run(), but hands every line of both streams to `on_line` as it arrives
// (raw bytes, without "\n" and one "\r" before it; a last line without a line
// feed counts too; a line cut at kMaxStreamedLine ends with kCutLineMarker).
// Called on the calling thread; it may block, which slows the child down
// through its pipes.
using LineHandler = std::function<void(std::string_view line, bool is_error)>;
[[nodiscard]] Result<StreamedExit> run_streamed(const Command& cmd, std::string_view input, const LineHandler& on_line);

// Runs a program in the terminal the application was started from (where the
// user can type) and waits for it; returns its exit code. A Windows program
// without a console gives it a console window of its own. The console
// belongs to the user: it is never ended by the application, nor with it.
[[nodiscard]] Result<int> run_console(const Command& cmd);

// Starts a program and does not wait for it (link and folder opening, the
// restart of the machine); it runs on after the application ends.
[[nodiscard]] Result<void> spawn_detached(const Command& cmd);

// The links the application hands to the desktop's opener: a web link (http
// or https), "mailto:" or "tel:", then a letter, digit or underscore and at
// least one more character; no control characters anywhere. A scheme is the
// same in any case ("HTTPS://" is a web link), as URLs have it.
[[nodiscard]] bool link_in_scope(std::string_view link);

// Hands a link to the desktop's opener, which shows it in the user's browser
// (or mail or phone program); does not wait. The opener runs whatever it is
// given, programs and file paths included: a link out of scope is refused.
[[nodiscard]] Result<void> open_url(std::string_view link);

// Fails with the system's text when `path` cannot be executed by us.
[[nodiscard]] Result<void> check_executable(const std::filesystem::path& path);

// Replaces the running process with a fresh start of `exe`, with the same
// environment and no arguments; output is flushed first and no descriptor of
// this run reaches the new one. Returns only on failure (the system's text).
[[nodiscard]] Error exec_replace(const std::filesystem::path& exe);

// PATH first; when PATH has no such program, the one beside the running
// executable (where the stand-ins ship). A name with a slash is taken as is.
// On Windows the system's tools (wsl.exe, reg, where, powershell.exe,
// shutdown.exe, explorer.exe) are their files in System32 or the Windows
// folder, and any other name is looked up on PATH alone (NAME.exe when it has
// no extension).
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace tv::platform
