/*
 * Starts a private X display and drives one window on it. The display number comes back from the
 * Xvfb child through a pipe, while still_sequence lays out numbered links that play as a camera.
 * The id that find_capture_window returns is what press_keys and close_window take, so the window
 * has to be found first.
 */
#include "support/camera_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <thread>

#include "platform/subprocess.h"
#include "platform/text.h"

namespace qb::test {

Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end still open, read would never see end of file when Xvfb exits
  // without printing a number.
  close(fds[1]);
  std::string number;
  char c;
  while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  // A failed fork leaves pid_ at -1, and kill(-1) would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string still_sequence(const std::filesystem::path& folder,
                           const std::filesystem::path& picture, int frames) {
  std::filesystem::create_directories(folder);
  // A relative link target would be resolved from the link's folder, not from the working
  // directory.
  const auto target = std::filesystem::absolute(picture);
  // Three digits cover f000 to f999, hence the cap.
  for (int i = 0; i < frames && i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.jpg", i);
    std::filesystem::create_symlink(target, folder / name);
  }
  return (folder / "f%03d.jpg").string();
}

std::string find_capture_window(std::chrono::milliseconds limit) {
  RunOptions o;
  o.time_limit = limit;
  RunResult r =
      run_process({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Binhold-Camera"}, o);
  std::string out = text::trim(r.out);
  return out.substr(0, out.find('\n'));
}

void press_keys(const std::string& window, const std::vector<std::string>& keys,
                std::chrono::milliseconds gap) {
  RunOptions o;
  o.time_limit = std::chrono::seconds(5);
  for (const std::string& k : keys) {
    run_process({"xdotool", "key", "--window", window, k}, o);
    std::this_thread::sleep_for(gap);
  }
}

void close_window(const std::string& window) {
  // nullptr selects the display named by DISPLAY, which therefore has to point at the server
  // showing the window.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = std::strtoul(window.c_str(), nullptr, 10);
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, e.xclient.window, False, NoEventMask, &e);
  XFlush(display);
  XCloseDisplay(display);
}

}  // namespace qb::test
