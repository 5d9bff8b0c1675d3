// Camera intake: the camera list scan when none of the nine devices exists,
// and the time from Enter in the preview window to the capture's answer for
// three photos of a bag label (the capture program closing its window, then
// recognition and deletion of the photos). The preview runs on a private
// Xvfb with an image sequence of tests/fixtures/labels/r1.jpg as camera 1.
//
// usage: camera_bench FIXTURES_DIR   (run with OMP_THREAD_LIMIT=1, as the program itself does;
//                                     quillbin-camera must lie beside camera_bench)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/service.h"
#include "bench_dir.h"
#include "platform/camera.h"
#include "support/camera_support.h"
#include "warehouse/services/camera.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(const char* what, std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  std::printf("%-34s runs %zu  min %.3f s  median %.3f s  max %.3f s\n", what, runs.size(),
              runs.front(), runs[runs.size() / 2], runs.back());
}

fs::path own_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: camera_bench FIXTURES_DIR\n");
    return 2;
  }
  const fs::path fixtures = argv[1];

  // The scan: nine V4L2 opens of devices that are not there, each probed
  // twice 0.3 s apart, all nine at once.
  {
    CameraSetup setup;
    setup.capture_program = own_dir() / "quillbin-camera";
    warehouse::CameraHub hub(make_camera(setup));
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      auto devices = hub.list(true);
      runs.push_back(seconds_since(t0));
      for (const auto& d : devices) {
        if (d.ok) std::fprintf(stderr, "note: camera %d is present on this machine\n", d.index);
      }
    }
    report("list scan, nine absent devices", runs);
  }

  test::Xvfb x;
  if (x.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  bench::BenchDir tmp("qb-camera-bench");
  fs::path label = fixtures / "labels" / "r1.jpg";
  if (!fs::exists(label)) {
    std::fprintf(stderr, "no label photo in %s\n", fixtures.c_str());
    return 1;
  }
  std::string video = test::still_sequence(tmp.path() / "label", label, 600);

  CameraSetup setup;
  setup.sources = {{1, video}};
  setup.capture_program = own_dir() / "quillbin-camera";
  app::ServiceConfig config;
  config.app_dir = tmp.path() / "app";
  config.res_dir = QB_SOURCE_RESOURCES;
  config.camera = make_camera(setup);
  fs::create_directories(config.app_dir);
  app::Service service(config);

  auto capture = [&] {
    app::Request r;
    r.method = "POST";
    r.path = "/api/camera/capture";
    r.headers.emplace("Host", "127.0.0.1:5000");
    r.body = R"({"device": 1})";
    return service.handle(std::move(r));
  };

  std::vector<double> runs;
  for (int i = 0; i < 4; ++i) {
    auto answer = std::async(std::launch::async, capture);
    std::string win = test::find_capture_window(std::chrono::seconds(30));
    if (win.empty()) {
      std::fprintf(stderr, "the preview window did not show\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    test::press_keys(win, {"space", "space", "space"});
    auto t0 = Clock::now();
    test::press_keys(win, {"Return"}, std::chrono::milliseconds(0));
    app::Response r = answer.get();
    double took = seconds_since(t0);
    if (r.status != 200 || r.json_body()["n"] != 3) {
      std::fprintf(stderr, "capture answered %d: %s\n", r.status, r.body.c_str());
      return 1;
    }
    // The first run loads the OCR models; it is reported apart.
    if (i == 0) {
      std::printf("%-34s %.3f s\n", "Enter to answer, first (models load)", took);
    } else {
      runs.push_back(took);
    }
  }
  report("Enter to answer, three photos", runs);
  return 0;
}
