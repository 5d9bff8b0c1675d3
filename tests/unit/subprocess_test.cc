/*
 * Starts real sh children through run_process and checks what comes back: both output streams, the
 * exit code, the effect of a time limit, and the error for a program that cannot be found.
 */
#include "platform/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/error.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesBothStreamsExitCodeAndInput) {
  RunOptions options;
  options.input = std::string(200000, 'x');  // beyond a pipe's buffer both ways
  options.env["QB_PROBE"] = "seen";
  // cat sends the input back while it is still being fed, so a runner that wrote all of stdin
  // before reading stdout would block here on two full pipes.
  RunResult r = run_process({"sh", "-c", "cat; echo \"$QB_PROBE\" >&2; exit 3"}, options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, options.input);
  EXPECT_EQ(r.err, "seen\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, TimeLimitKillsTheWholeProcessGroup) {
  RunOptions options;
  options.time_limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The shell prints the pid of a grandchild that would outlive it.
  RunResult r = run_process({"sh", "-c", "sleep 60 & echo $!; wait"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t grandchild = std::stoi(r.out);
  // Gone, or a zombie waiting for an init that does not reap (containers).
  auto gone_now = [&] {
    if (::kill(grandchild, 0) != 0 && errno == ESRCH) return true;
    // The first three fields are the pid, the name in brackets and the state; "(sleep)" holds no
    // blank, so splitting on blanks works. If the process vanishes before the read, state stays
    // empty and the next poll meets ESRCH.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z";
  };
  bool gone = false;
  // Up to 200 polls of 10 ms allow about two seconds, as a killed process does not disappear at
  // once.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = gone_now();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the grandchild " << grandchild << " survived the time limit";
}

TEST(RunProcess, MissingProgramThrows) {
  try {
    run_process({"/nonexistent/quillbin-no-such-program"}, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("未找到程序", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace qb
