#pragma once
// Child processes without a shell, so no argument can change the command.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// Starts `argv[0]` (looked up in PATH) with the given arguments and does not
// wait for it. Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

struct RunOptions {
  std::filesystem::path cwd;  // empty: the caller's working folder
  // Environment changes on top of the caller's: a value sets the variable,
  // nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;  // written to the child's standard input, then closed
  std::chrono::milliseconds time_limit{60000};
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs `argv[0]` (looked up in PATH) to its end and captures both output
// streams. The child starts a session of its own (no controlling terminal,
// so nothing can wait on a prompt); past the time limit its whole process
// group is killed and `timed_out` is set. Throws qb::Error (kFailure) when
// the program cannot be started ("未找到程序 …" when it does not exist).
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options);

}  // namespace qb
