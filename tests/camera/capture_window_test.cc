// Capture runs end to end: the service starts the real capture program on a
// private Xvfb display, with stand-in cameras from QUILLBIN_CAMERA_SOURCES
// (short videos made here), and xdotool presses the keys in its window.
// Screenshots go to test-artifacts/.

#include <signal.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "platform/camera.h"
#include "platform/subprocess.h"
#include "platform/text.h"
#include "support/api_support.h"
#include "support/camera_support.h"
#include "support/test_support.h"
#include "warehouse/intake/normalize.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path artifacts() { return fs::path(QB_TEST_FIXTURES).parent_path().parent_path() / "test-artifacts"; }

cv::Mat uniform(int value) { return cv::Mat(480, 640, CV_8UC3, cv::Scalar(value, value, value)); }

std::string run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s) {
  RunOptions o;
  o.time_limit = limit;
  return text::trim(run_process(argv, o).out);
}

class CaptureWindowTest : public test::ApiTest {
 protected:
  void SetUp() override {
    x_ = std::make_unique<test::Xvfb>();
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", x_->display().c_str(), 1);
    // Image sequences of one picture each (links, made in no time): a bag
    // label of the photo corpus, a dark and a bright frame, and a single
    // frame, which choosing the resolution uses up, so that one opens and
    // then delivers nothing. Camera 5 is a short video file.
    for (auto [name, value] : {std::pair{"dark", 30}, {"bright", 235}, {"grey", 128}}) {
      cv::imwrite((dir() / (std::string(name) + ".jpg")).string(), uniform(value));
    }
    fs::path label = fs::path(QB_TEST_FIXTURES) / "labels" / "r1.jpg";
    cv::VideoWriter video((dir() / "video.avi").string(), cv::CAP_FFMPEG,
                          cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, {320, 240});
    for (int i = 0; i < 5; ++i) video.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 100, 110)));
    video.release();

    CameraSetup setup;
    setup.sources = {{0, test::still_sequence(dir() / "label", label, 400)},
                     {1, ""},
                     {2, test::still_sequence(dir() / "dark", dir() / "dark.jpg", 900)},
                     {3, test::still_sequence(dir() / "bright", dir() / "bright.jpg", 400)},
                     {4, test::still_sequence(dir() / "grey", dir() / "grey.jpg", 1)},
                     {5, (dir() / "video.avi").string()},
                     {6, "/nonexistent/camera.avi"},
                     {7, ""},
                     {8, ""}};
    setup.capture_program = fs::path(QB_BUILD_DIR) / "quillbin-camera";
    setup.sysfs_root = dir() / "no-sysfs";
    app::ServiceConfig config = service_->config();
    config.camera = make_camera(setup);
    service_ = std::make_unique<app::Service>(config);
  }

  void TearDown() override {
    // A window a failed test left open ends with its X server, so that the
    // run's request does not hold the test for minutes.
    x_.reset();
    if (running_.valid()) running_.wait();
  }

  app::Response call(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    return ApiTest::call(request(method, path, body));
  }

  // Starts a capture of `device` and returns the preview window's id once it
  // shows.
  std::string start_capture(const std::string& body) {
    running_ = std::async(std::launch::async, [this, body] {
      return call("POST", "/api/camera/capture", body);
    });
    std::string win = test::find_capture_window(30s);
    // Let the first frames reach the window before any key.
    std::this_thread::sleep_for(800ms);
    return win;
  }

  void keys(const std::string& win, const std::vector<std::string>& names) {
    test::press_keys(win, names);
  }

  app::Response finish() {
    EXPECT_EQ(running_.wait_for(120s), std::future_status::ready);
    return running_.get();
  }

  void screenshot(const std::string& win, const fs::path& png) {
    fs::create_directories(png.parent_path());
    run({"import", "-window", win, png.string()});
  }

  bool cache_empty() const {
    fs::path cache = data_dir() / "cache";
    return !fs::exists(cache) || fs::is_empty(cache);
  }

  std::future<app::Response> running_;
  std::unique_ptr<test::Xvfb> x_;
};

// Every rendered line must be read back from some photo line closely (the
// photo is blurred and noisy).
void expect_label_read(const Json& group) {
  const char* rendered[] = {"UNI-ROYAL(厚声)", "QTY: 5000 PCS", "0603WAF1002T5E"};
  for (const char* line : rendered) {
    double best = 0;
    for (const Json& read : group) {
      best = std::max(best, warehouse::intake::similarity_ratio(read.get<std::string>(), line));
    }
    EXPECT_GE(best, 0.8) << line << " in " << group.dump();
  }
}

TEST_F(CaptureWindowTest, KeysTakeUndoAndKeepPhotosWhichComeBackAsText) {
  std::string win = start_capture(R"({"device": 0})");
  ASSERT_FALSE(win.empty());
  keys(win, {"space", "space", "BackSpace"});
  // While the window is open the service keeps answering, and a second run
  // is refused.
  app::Response second = call("POST", "/api/camera/capture", R"({"device": 2})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(call("GET", "/api/settings").status, 200);
  keys(win, {"space"});
  screenshot(win, artifacts() / "camera-window.png");
  keys(win, {"Return"});

  app::Response r = finish();
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json_body();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["n"], 2);
  ASSERT_EQ(body["groups"].size(), 2u);
  for (const Json& group : body["groups"]) expect_label_read(group);
  EXPECT_EQ(body["warn_light"], "");
  EXPECT_TRUE(cache_empty());
}

TEST_F(CaptureWindowTest, EscapeOrClosingTheWindowAfterPhotosDiscardsThem) {
  for (bool escape : {true, false}) {
    std::string win = start_capture(R"({"device": 0})");
    keys(win, {"space", "space"});
    if (escape) {
      keys(win, {"Escape"});
    } else {
      test::close_window(win);
    }
    app::Response r = finish();
    EXPECT_EQ(r.status, 400) << escape;
    EXPECT_EQ(r.json_body()["error"], "摄像头 0 不可用或未拍到照片");
    EXPECT_TRUE(cache_empty()) << escape;
  }
}

TEST_F(CaptureWindowTest, TheThirtiethPhotoEndsTheRunAndDarkPhotosWarn) {
  std::string win = start_capture(R"({"device": 2})");
  // The overlay over a uniform grey of 30: the top bar is 0.66 of its colour
  // (10, 16, 28) over 0.34 of the picture.
  fs::path shot = artifacts() / "camera-window-dark.png";
  screenshot(win, shot);
  cv::Mat png = cv::imread(shot.string());
  ASSERT_FALSE(png.empty());
  cv::Vec3b bar = png.at<cv::Vec3b>(5, png.cols / 2);
  EXPECT_NEAR(bar[0], 0.66 * 10 + 0.34 * 30, 3);
  EXPECT_NEAR(bar[1], 0.66 * 16 + 0.34 * 30, 3);
  EXPECT_NEAR(bar[2], 0.66 * 28 + 0.34 * 30, 3);
  // More presses than photos: whatever the window missed, it stops at 30.
  test::press_keys(win, std::vector<std::string>(33, "space"), 200ms);
  app::Response r = finish();
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json_body();
  EXPECT_EQ(body["n"], 30);
  EXPECT_EQ(body["warn_light"], "有 30 张照片环境过暗，识别可能不准，建议开灯补拍");
  EXPECT_TRUE(cache_empty());
}

TEST_F(CaptureWindowTest, BrightPhotosWarn) {
  std::string win = start_capture(R"({"device": 3})");
  keys(win, {"space", "Return"});
  app::Response r = finish();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["warn_light"], "有 1 张照片过亮/反光，识别可能不准，建议避开强光补拍");
  EXPECT_TRUE(cache_empty());
}

TEST_F(CaptureWindowTest, ASourceWithoutFramesEndsAfterSixtyFailedReads) {
  auto start = std::chrono::steady_clock::now();
  app::Response r = call("POST", "/api/camera/capture", R"({"device": 4})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["error"], "摄像头 4 不可用或未拍到照片");
  // 60 reads 30 ms apart, not the 180 seconds of a run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (int device : {1, 6}) {  // no source, and one that does not open
    app::Response absent = call("POST", "/api/camera/capture", "{\"device\": " + std::to_string(device) + "}");
    EXPECT_EQ(absent.status, 400) << device;
  }
}

TEST_F(CaptureWindowTest, ACrashOfTheWindowIsAFailureThatLeavesNoPhoto) {
  std::string win = start_capture(R"({"device": 0})");
  keys(win, {"space", "space"});
  std::string pid = run({"xdotool", "getwindowpid", win});
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGKILL);
  app::Response r = finish();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json_body()["error"].get<std::string>().starts_with("识别失败: 拍照窗口意外退出"))
      << r.body;
  EXPECT_TRUE(cache_empty());
}

TEST_F(CaptureWindowTest, TheListShowsTheSourcesThatDeliverFrames) {
  app::Response r = call("GET", "/api/camera/list");
  ASSERT_EQ(r.status, 200);
  Json devices = r.json_body()["devices"];
  ASSERT_EQ(devices.size(), 9u);
  const bool want[] = {true, false, true, true, true, true, false, false, false};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(devices[i]["index"], i);
    EXPECT_EQ(devices[i]["ok"], want[i]) << i;
    EXPECT_EQ(devices[i]["name"], "");
  }
}

}  // namespace
}  // namespace qb
