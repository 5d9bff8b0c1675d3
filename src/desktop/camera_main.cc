// quillbin-camera: one capture run in the preview window, started by the
// service for POST /api/camera/capture. A program of its own because OpenCV
// draws its window with Qt, which must not share a process with GTK.
//
// usage: quillbin-camera capture --index N --cache DIR [--name NAME]
//        [--source SOURCE] [--max N] [--seconds N]
// Standard output: "shot NAME LUMINANCE" and "drop NAME" as photos come and
// go, then "end REASON"; or "error MESSAGE" (Chinese) when no window can be
// shown. Exit code 0 unless the arguments are wrong.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "platform/camera/capture_window.h"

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

}  // namespace

int main(int argc, char** argv) {
  // A run whose service is gone has nobody to hand its photos to.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  std::map<std::string, std::string> args;
  if (argc < 2 || std::string(argv[1]) != "capture") {
    std::cerr << "usage: quillbin-camera capture --index N --cache DIR [--name NAME] "
                 "[--source SOURCE] [--max N] [--seconds N]\n";
    return 2;
  }
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];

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
