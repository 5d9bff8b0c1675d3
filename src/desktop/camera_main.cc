// quillbin-camera: everything the service does with OpenCV, each call a
// process of its own. A capture run in the preview window, for POST
// /api/camera/capture: apart because OpenCV draws its window with Qt, which
// must not share a process with GTK. The probes of the camera list: apart
// because OpenCV's libraries would otherwise stay mapped in the service for
// its whole life.
//
// usage: quillbin-camera capture --index N --cache DIR [--name NAME]
//        [--source SOURCE] [--max N] [--seconds N]
//        quillbin-camera probe < SOURCES
// Capture's standard output: "shot NAME LUMINANCE" and "drop NAME" as photos
// come and go, then "end REASON"; or "error MESSAGE" (Chinese) when no window
// can be shown. Probe reads the indices' sources as QUILLBIN_CAMERA_SOURCES
// does, probes every index at once and writes "present N" for each that
// delivered a frame, then "end"; it needs no display. Exit code 0 unless the
// arguments are wrong.

#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/camera/capture_window.h"
#include "platform/camera/opencv_source.h"

namespace {

void say(const std::string& line) {
  // One line at a time, straight out: if this process dies, the service
  // still knows every photo it wrote.
  std::cout << line << std::endl;
}

bool whole(const std::string& s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  *out = std::stoi(s);
  return true;
}

// Probes every index on a thread of its own and reports those that answered
// within PROBE_ANSWER_WITHIN; the process then ends without waiting for a
// probe stuck in its driver.
int probe_all() {
  std::string spec{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  std::map<int, std::string> sources = qb::parse_camera_sources(spec);
  qb::camera::quiet_opencv_logging();

  struct Board {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    bool present[qb::CAMERA_SLOTS] = {};
  };
  auto board = std::make_shared<Board>();
  for (int i = 0; i < qb::CAMERA_SLOTS; ++i) {
    auto it = sources.find(i);
    std::string source = it == sources.end() ? "" : it->second;
    bool none = it != sources.end() && source.empty();
    std::thread([board, i, source, none] {
      bool ok = !none && qb::camera::probe_source(i, source);
      std::lock_guard<std::mutex> g(board->m);
      board->present[i] = ok;
      ++board->done;
      board->cv.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> lk(board->m);
  board->cv.wait_for(lk, qb::PROBE_ANSWER_WITHIN, [&] { return board->done == qb::CAMERA_SLOTS; });
  for (int i = 0; i < qb::CAMERA_SLOTS; ++i) {
    if (board->present[i]) say("present " + std::to_string(i));
  }
  say("end");
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A run whose service is gone has nobody to hand its photos to.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  std::map<std::string, std::string> args;
  std::string mode = argc < 2 ? "" : argv[1];
  if (mode != "capture" && mode != "probe") {
    std::cerr << "usage: quillbin-camera capture --index N --cache DIR [--name NAME] "
                 "[--source SOURCE] [--max N] [--seconds N]\n"
                 "       quillbin-camera probe < SOURCES\n";
    return 2;
  }
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];

  if (mode == "probe") return probe_all();

  qb::CaptureSpec spec;
  spec.name = args["--name"];
  spec.cache_dir = args["--cache"];
  bool ok = whole(args["--index"], &spec.index) && !spec.cache_dir.empty();
  if (args.count("--max")) ok = ok && whole(args["--max"], &spec.max_photos);
  if (args.count("--seconds")) ok = ok && whole(args["--seconds"], &spec.seconds);
  if (!ok || spec.max_photos < 1) {
    std::cerr << "quillbin-camera: bad arguments\n";
    return 2;
  }

  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if ((!display || !*display) && (!wayland || !*wayland) && (!qpa || !*qpa)) {
    say("error 没有可用的图形显示，无法打开拍照窗口");
    return 0;
  }
  std::string reason = qb::camera::run_capture_window(spec, args["--source"], say);
  say("end " + reason);
  return 0;
}
