#pragma once
// A test's helper program in a process of its own, to be watched, signalled
// and reaped from outside (which the platform's run() does not allow): its
// output goes to /dev/null unless it is given a pipe's write end, and its
// errors too unless they are kept for the test's log.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tv::testing {

struct SpawnOptions {
  std::filesystem::path cwd;  // the test's own folder when empty
  int out = -1;               // a pipe's write end for the output; /dev/null when -1
  int close = -1;             // a descriptor the program must not hold (the pipe's read end)
  bool keep_errors = false;
  int err = -1;  // a write end for the errors (in place of keep_errors)
};

// The new process's id, or -1 when it could not start.
inline pid_t spawn_program(std::vector<std::string> argv, const SpawnOptions& o = {}) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.out >= 0)
    posix_spawn_file_actions_adddup2(&fa, o.out, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (o.close >= 0) posix_spawn_file_actions_addclose(&fa, o.close);
  if (o.err >= 0)
    posix_spawn_file_actions_adddup2(&fa, o.err, 2);
  else if (!o.keep_errors)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace tv::testing
