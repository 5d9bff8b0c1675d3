// The camera list, the capture bookkeeping and the overlay, with a stand-in
// camera (the window runs are in capture_window_test.cc).

#include "warehouse/services/camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <set>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/camera.h"
#include "platform/camera/capture_window.h"
#include "platform/camera/opencv_source.h"
#include "platform/error.h"
#include "support/api_support.h"
#include "support/test_support.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using warehouse::CameraDevice;
using warehouse::CameraHub;

// Tests set the plain fields before calling the hub. `probes` and `entered` are atomic because the
// hub may call in from other threads while the test reads them.
class FakeCamera : public Camera {
 public:
  std::vector<std::string> names() override { return name_list; }
  bool probe(int index) override {
    ++probes;
    // Six seconds is longer than the 5.5 s the hanging-probe test allows, so a list that waited
    // for this probe to return would fail there.
    if (index == hang_index) std::this_thread::sleep_for(std::chrono::seconds(6));
    return present.count(index) > 0;
  }
  std::vector<CameraPhoto> capture(const CaptureSpec& spec) override {
    last_spec = spec;
    // Set once the spec is recorded and before the gate blocks, so a test that sees it knows the
    // run is open.
    entered = true;
    // A default-constructed shared_future is not valid, so without a gate the run goes straight
    // on.
    if (gate.valid()) gate.get();
    // Thrown before any file is written, so a failing run leaves nothing in the cache.
    if (fail) throw failure(fail_message);
    std::vector<CameraPhoto> out;
    for (size_t i = 0; i < shots.size(); ++i) {
      // Made only when there is a shot to save; a run without shots creates no cache directory,
      // which is why cache_empty() also accepts a missing one.
      fs::create_directories(spec.cache_dir);
      // The time part is fixed, so the shot number alone keeps the names apart: cam_1000_0.jpg,
      // cam_1000_1.jpg and so on.
      fs::path p = spec.cache_dir / camera_photo_name(1000, static_cast<int>(i));
      write_file_atomic(p, shots[i].first);
      out.push_back({p, shots[i].second});
    }
    return out;
  }

  std::vector<std::string> name_list;
  std::set<int> present;
  // -1 matches no slot, so nothing hangs unless a test picks an index.
  int hang_index = -1;
  std::atomic<int> probes{0};
  std::vector<std::pair<std::string, int>> shots;  // file content, luminance
  bool fail = false;
  std::string fail_message;
  std::shared_future<void> gate;
  std::atomic<bool> entered{false};
  CaptureSpec last_spec;
};

// Time that moves only when a test adds to `now`. The function from fn() keeps a pointer to this
// object, so the clock must outlive the hub; tests declare it first.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  CameraHub::Clock fn() {
    return [this] { return now; };
  }
};

TEST(CameraSourcesTest, ParsesIndexedEntries) {
  struct Case {
    const char* spec;
    std::map<int, std::string> want;
  };
  // Both ";" and a newline separate entries, and blanks around index and source are dropped. A
  // repeated index keeps its last source, and an empty source stays as an entry of its own.
  // Indices outside 0 to 8, non-numbers and entries without "=" are skipped without losing their
  // neighbours: of the five in the "9=/a" case only 8 remains.
  const Case cases[] = {
      {"", {}},
      {"0=/tmp/a.avi", {{0, "/tmp/a.avi"}}},
      {" 2 = http://phone.local:8080/video ;0=/x/%03d.png",
       {{0, "/x/%03d.png"}, {2, "http://phone.local:8080/video"}}},
      {"1=a\n1=b", {{1, "b"}}},
      {"3=", {{3, ""}}},
      {"9=/a;-1=/b;x=/c;novalue;8=/d", {{8, "/d"}}},
      {"4=rtsp://h/s?a=1", {{4, "rtsp://h/s?a=1"}}},  // only the first "=" separates
  };
  for (const Case& c : cases) EXPECT_EQ(parse_camera_sources(c.spec), c.want) << c.spec;
}

TEST(CameraSourcesTest, PhotoNamesAreRecognisedOnlyInTheirOwnShape) {
  EXPECT_EQ(camera_photo_name(1734000000123, 4), "cam_1734000000123_4.jpg");
  EXPECT_TRUE(is_camera_photo_name(camera_photo_name(17, 0)));
  // Each name breaks one part of the shape: a missing number, a wrong or extended suffix, a path
  // separator, a wrong character between the digits, or only one number.
  for (const char* other : {"cam_1_.jpg", "cam__1.jpg", "cam_1_2.png", "cam_1_2.jpg.x",
                            "cam_../1_2.jpg", "x/cam_1_2.jpg", "cam_1-2_3.jpg", "cam_12.jpg"}) {
    EXPECT_FALSE(is_camera_photo_name(other)) << other;
  }
}

class V4l2NamesTest : public test::TempDirTest {
 protected:
  // Lays out one sysfs entry. Both files end in a newline, as in the real sysfs, and the expected
  // names have none, so the reader must strip it.
  void node(const std::string& entry, const std::string& name, const std::string& index) {
    fs::create_directories(dir() / "sys" / entry);
    test::spit(dir() / "sys" / entry / "name", name + "\n");
    test::spit(dir() / "sys" / entry / "index", index + "\n");
  }
};

TEST_F(V4l2NamesTest, KeepsCaptureNodesInNodeNumberOrder) {
  // Two UVC cameras each show a capture node (index 0) and a metadata node;
  // video10 sorts after video2 by number, not by text.
  node("video10", "Desk Cam", "0");
  node("video0", "USB 摄像头 A", "0");
  node("video1", "USB 摄像头 A", "1");
  node("video2", "HD Webcam", "0");
  node("video3", "HD Webcam", "1");
  node("vbi0", "Not a camera", "0");
  // No device files here: the sysfs index decides.
  auto names = v4l2_camera_names(dir() / "sys", dir() / "dev");
  // video0, video2 and video10 remain. video1 and video3 fall out by their index 1, and vbi0 by
  // its entry name although its index is 0.
  EXPECT_EQ(names, (std::vector<std::string>{"USB 摄像头 A", "HD Webcam", "Desk Cam"}));
  // A missing sysfs root gives an empty list, not an exception.
  EXPECT_TRUE(v4l2_camera_names(dir() / "missing", dir() / "dev").empty());
}

class ProbeProgramTest : public test::TempDirTest {
 protected:
  // A stand-in capture program with the given shell body.
  fs::path program(const std::string& body) {
    // The counter gives each script its own file, so one test can make several without overwriting
    // an earlier one.
    fs::path p = dir() / ("probe" + std::to_string(++programs_) + ".sh");
    test::spit(p, "#!/bin/sh\n" + body + "\n");
    // Without the execute bit the script could not be started, and each case would look like an
    // absent program.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  int programs_ = 0;
};

// Expected probe result with the given slots set: flags({0, 8}) is true at both ends and false
// between. Indices are not checked and must lie below CAMERA_SLOTS.
std::vector<bool> flags(std::initializer_list<int> present) {
  std::vector<bool> out(CAMERA_SLOTS, false);
  for (int i : present) out[i] = true;
  return out;
}

// An answer counts only if it has its "end" line and the program exits with status 0; otherwise
// even valid "present" lines are dropped. Within a good answer a malformed or out-of-range line is
// ignored by itself, down to the trailing blank in "present 2 ".
TEST_F(ProbeProgramTest, OnlyAnAnswerThatEndsWellCounts) {
  struct Case {
    const char* body;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"echo 'present 0'; echo 'present 8'; echo end", flags({0, 8})},
      {"echo end", flags({})},
      {"echo 'present 3'", flags({})},  // cut short before its end
      {"echo 'present 3'; echo end; exit 1", flags({})},
      {"echo 'present 3'; kill -9 $$", flags({})},
      {"echo 'present 9'; echo 'present -1'; echo 'present x'; echo 'present 2 '; echo end",
       flags({})},
      {"echo 'absent 1'; echo 'present 4'; echo end", flags({4})},
  };
  for (const Case& c : cases) EXPECT_EQ(run_probe_program(program(c.body), {}), c.want) << c.body;
  // A program that cannot be started reads as no cameras, not as an error.
  EXPECT_EQ(run_probe_program(dir() / "no-such-program", {}), flags({}));
}

TEST_F(ProbeProgramTest, TheListsProbesShareOneRunThatGetsTheSources) {
  CameraSetup setup;
  // The blank in the path shows that a source is passed on as one line and not split into words.
  setup.sources = {{2, "/videos/bench cam.avi"}, {5, ""}};
  setup.sysfs_root = dir() / "no-sysfs";
  // Index 2 is present only when its source arrived whole; 5 would be
  // present if it were asked, but it is configured without a camera. Each
  // run leaves a mark, and lasts long enough for the nine probes to meet.
  fs::path runs = dir() / "runs";
  // The loop reads "index=source" lines until end of input, so the script answers only after its
  // standard input has been closed.
  setup.capture_program = program("echo run >> '" + runs.string() + "'\n" + R"(sleep 1
while IFS= read -r line; do
  [ "$line" = '2=/videos/bench cam.avi' ] && echo 'present 2'
done
echo 'present 4'; echo 'present 5'; echo end)");
  CameraHub hub(make_camera(setup));
  for (int scan = 1; scan <= 2; ++scan) {
    std::vector<CameraDevice> devices = hub.list(true);
    ASSERT_EQ(devices.size(), 9u);
    // Slot 5 stays absent although the script prints "present 5", because its empty source
    // overrules the answer.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(devices[i].ok, i == 2 || i == 4) << i;
    // A forced scan after the first looks again, once.
    EXPECT_EQ(test::slurp(runs), scan == 1 ? "run\n" : "run\nrun\n");
  }
}

TEST(CameraListTest, MatchesNamesToPresentIndicesInOrder) {
  auto cam = std::make_shared<FakeCamera>();
  cam->present = {0, 2, 5};
  cam->name_list = {"Cam A", "Cam B"};
  CameraHub hub(cam);
  std::vector<CameraDevice> list = hub.list(false);
  ASSERT_EQ(list.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(list[i].index, i);
    EXPECT_EQ(list[i].ok, cam->present.count(i) > 0) << i;
  }
  // Names go to present slots in turn, not by index: slot 1 is absent and uses none, so "Cam B"
  // lands on slot 2.
  EXPECT_EQ(list[0].name, "Cam A");
  EXPECT_EQ(list[1].name, "");
  EXPECT_EQ(list[2].name, "Cam B");
  EXPECT_EQ(list[5].name, "");  // the names ran out
}

TEST(CameraListTest, CachedForThirtySecondsUnlessForced) {
  auto cam = std::make_shared<FakeCamera>();
  cam->present = {1};
  ManualClock clock;
  CameraHub hub(cam, clock.fn());
  hub.list(false);
  // One probe per slot, so the totals 9, 18 and 27 below stand for one, two and three scans.
  EXPECT_EQ(cam->probes, 9);

  cam->present = {1, 3};
  clock.now += std::chrono::seconds(29);
  EXPECT_FALSE(hub.list(false)[3].ok);  // the cached list, no probes
  EXPECT_EQ(cam->probes, 9);

  EXPECT_TRUE(hub.list(true)[3].ok);
  EXPECT_EQ(cam->probes, 18);

  cam->present = {};
  // The age counts from the forced scan, which renewed the cache. Exactly 30 seconds is already
  // expired, while 29 was not.
  clock.now += std::chrono::seconds(30);
  EXPECT_FALSE(hub.list(false)[1].ok);  // expired: scanned again
  EXPECT_EQ(cam->probes, 27);
}

TEST(CameraListTest, AHangingProbeCostsItsWaitAndCountsAsAbsent) {
  auto cam = std::make_shared<FakeCamera>();
  // Slot 4 would answer yes after its sleep, so its absence below comes from the expired wait and
  // not from the answer.
  cam->present = {4, 6};
  cam->hang_index = 4;
  CameraHub hub(cam);
  auto start = std::chrono::steady_clock::now();
  auto list = hub.list(false);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(list[4].ok);
  EXPECT_TRUE(list[6].ok);
  EXPECT_LT(took, std::chrono::milliseconds(5500));
}

TEST(WarnLightTest, CountsDarkAndBrightPhotos) {
  struct Case {
    std::vector<int> lums;
    std::string want;
  };
  // 60 and 200 pass while 59 and 201 warn. With both kinds present, as in 45 and 230, one combined
  // message gives both counts.
  const Case cases[] = {
      {{100, 60, 200}, ""},  // the limits themselves are fine
      {{45, 100, 230}, "有 1 张过暗、1 张过亮，识别可能不准，建议补拍"},
      {{59, 10}, "有 2 张照片环境过暗，识别可能不准，建议开灯补拍"},
      {{201}, "有 1 张照片过亮/反光，识别可能不准，建议避开强光补拍"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(warehouse::warn_light(c.lums), c.want);
}

class CaptureTest : public test::TempDirTest {
 protected:
  std::shared_ptr<FakeCamera> cam = std::make_shared<FakeCamera>();
  // Built from `cam`, so it has to be declared after it.
  CameraHub hub{cam};
  fs::path cache() const { return dir() / "cache"; }
  bool cache_empty() const { return !fs::exists(cache()) || fs::is_empty(cache()); }
  // Each photo's "text" is its file content; "bad" cannot be read.
  warehouse::PhotoReader reader = [](std::string_view bytes) {
    // Stands for a photo whose recognition fails while the others succeed.
    if (bytes == "bad") throw failure("OCR 识别失败: 无法读取");
    return std::vector<std::string>{std::string(bytes)};
  };
};

TEST_F(CaptureTest, RecognisesEachPhotoInOrderAndDeletesIt) {
  cam->shots = {{"first", 45}, {"bad", 120}, {"third", 230}};
  warehouse::CaptureResult r = hub.capture(dir(), 2, reader);
  ASSERT_EQ(r.groups.size(), 3u);
  EXPECT_EQ(r.groups[0], std::vector<std::string>{"first"});
  // The reader's exception becomes an empty group, so later photos keep their positions and the
  // run still succeeds.
  EXPECT_TRUE(r.groups[1].empty());
  EXPECT_EQ(r.groups[2], std::vector<std::string>{"third"});
  EXPECT_EQ(r.warn_light, "有 1 张过暗、1 张过亮，识别可能不准，建议补拍");
  EXPECT_EQ(r.thumbs, std::vector<std::string>(3, "")) << "no picture in these files";
  EXPECT_EQ(cam->last_spec.index, 2);
  EXPECT_EQ(cam->last_spec.max_photos, 30);
  EXPECT_EQ(cam->last_spec.seconds, 180);
  EXPECT_EQ(cam->last_spec.cache_dir, cache());
  EXPECT_TRUE(cache_empty());
}

TEST_F(CaptureTest, TakesTheDeviceNameFromTheCachedList) {
  cam->shots = {{"x", 100}};
  hub.capture(dir(), 0, reader);
  EXPECT_EQ(cam->last_spec.name, "");  // no list yet
  cam->present = {0};
  cam->name_list = {"Desk Cam"};
  // Fills the cached list, from which the next capture takes the name of slot 0.
  hub.list(false);
  hub.capture(dir(), 0, reader);
  EXPECT_EQ(cam->last_spec.name, "Desk Cam");
}

TEST_F(CaptureTest, RefusesNoPhotosAndIndicesOutsideTheList) {
  struct Case {
    int device;
    std::string message;
  };
  // Device 1 is a valid index whose run yields no shots; 9 and -1 lie just outside the range and
  // get the other message. The error kind is the same for all three.
  const Case cases[] = {
      {1, "摄像头 1 不可用或未拍到照片"},
      {9, "摄像头编号必须是 0~8 的整数"},
      {-1, "摄像头编号必须是 0~8 的整数"},
  };
  for (const Case& c : cases) {
    try {
      hub.capture(dir(), c.device, reader);
      ADD_FAILURE() << c.device;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(CaptureTest, ASecondRunWhileOneIsOpenIsAConflict) {
  std::promise<void> open;
  cam->gate = open.get_future().share();
  cam->shots = {{"a", 100}};
  // A thread of its own is required: a deferred call would never set `entered`, and the wait below
  // would not end.
  auto first = std::async(std::launch::async, [&] { return hub.capture(dir(), 1, reader); });
  while (!cam->entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  try {
    // Must throw at once. If it waited for the first run the test would hang, since the gate opens
    // only afterwards.
    hub.capture(dir(), 1, reader);
    ADD_FAILURE() << "second run started";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kConflict);
  }
  open.set_value();
  EXPECT_EQ(first.get().groups.size(), 1u);
  // Cleared only after first.get(), when no other thread reads the gate any more.
  cam->gate = {};
  EXPECT_EQ(hub.capture(dir(), 1, reader).groups.size(), 1u);  // free again
}

TEST_F(CaptureTest, AFailedRunFreesTheCameraForTheNext) {
  cam->fail = true;
  cam->fail_message = "拍照窗口意外退出";
  // The busy state has to be released on the exception path too, or the capture below would end in
  // a conflict.
  EXPECT_THROW(hub.capture(dir(), 1, reader), Error);
  cam->fail = false;
  cam->shots = {{"a", 100}};
  EXPECT_EQ(hub.capture(dir(), 1, reader).groups.size(), 1u);
}

class CameraApiTest : public test::ApiTest {};

TEST_F(CameraApiTest, WithoutCamerasEveryIndexIsAbsent) {
  app::Response r = get("/api/camera/list?force=1");
  ASSERT_EQ(r.status, 200);
  Json devices = r.json_body()["devices"];
  ASSERT_EQ(devices.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    // Compares the whole object, so an extra or missing field fails as well.
    EXPECT_EQ(devices[i], (Json{{"index", i}, {"ok", false}, {"name", ""}}));
  }
}

TEST_F(CameraApiTest, ReadsTheDeviceLenientlyButRefusesWhatIsNoIndex) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A missing device falls back to 1, and digits in a string are accepted. A value that is present
  // but no whole index is refused instead of defaulted; `true` is not read as 1.
  const Case cases[] = {
      {"not json", "摄像头 1 不可用或未拍到照片"},  // unreadable: the default camera
      {"{}", "摄像头 1 不可用或未拍到照片"},
      {"[3]", "摄像头 1 不可用或未拍到照片"},
      {R"({"device": 3})", "摄像头 3 不可用或未拍到照片"},
      {R"({"device": "4"})", "摄像头 4 不可用或未拍到照片"},
      {R"({"device": "x"})", "摄像头编号必须是 0~8 的整数"},
      {R"({"device": 1.5})", "摄像头编号必须是 0~8 的整数"},
      {R"({"device": 12})", "摄像头编号必须是 0~8 的整数"},
      {R"({"device": -1})", "摄像头编号必须是 0~8 的整数"},
      {R"({"device": true})", "摄像头编号必须是 0~8 的整数"},
  };
  for (const Case& c : cases) {
    app::Response r = call(request("POST", "/api/camera/capture", c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    // Each case gives status 400, so the number in the message is what shows which device was
    // chosen.
    EXPECT_EQ(r.json_body()["error"], c.error) << c.body;
  }
}

TEST(OverlayTest, SanitizesEveryNonAsciiCharacterToOneMark) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A valid UTF-8 sequence becomes one mark whatever its length: the two bytes of "\xc3\xa9" give
  // one "?", and so do the four of the emoji. Bytes that form no complete character give one mark
  // each, so the cut "\xe6\x91" gives two. A control character such as tab is replaced too.
  const Case cases[] = {
      {"HD Webcam C270", "HD Webcam C270"},
      {"USB 摄像头", "USB ???"},
      {"tab\there", "tab?here"},
      {"caf\xc3\xa9 \xf0\x9f\x93\xb7", "caf? ?"},
      {"bad \xff\xfe", "bad ??"},
      {"cut \xe6\x91", "cut ??"},
  };
  for (const Case& c : cases) EXPECT_EQ(camera::sanitize_ascii(c.in), c.want) << c.in;
}

TEST(OverlayTest, BarsBlendTheirColourOverThePicture) {
  // A uniform grey picture makes every blended pixel predictable.
  cv::Mat img(540, 960, CV_8UC3, cv::Scalar(100, 100, 100));
  camera::Hud hud;
  hud.device_line = "Cam 1  |  1280x720";
  hud.luminance = 100;
  camera::draw_hud(img, hud);
  // Top bar (B = 54) away from its texts: 0.66 * (10, 16, 28) + 0.34 * 100.
  cv::Vec3b top = img.at<cv::Vec3b>(5, 480);
  // OpenCV stores blue first, so the bar colour is in BGR order: 0.66 * 10 + 34 = 40.6 for blue.
  // The tolerance leaves room for rounding.
  EXPECT_NEAR(top[0], 40.6, 1.5);
  EXPECT_NEAR(top[1], 44.6, 1.5);
  EXPECT_NEAR(top[2], 52.5, 1.5);
  // Bottom bar (B2 = 52) likewise; the picture between is untouched.
  EXPECT_EQ(img.at<cv::Vec3b>(538, 900), top);
  EXPECT_EQ(img.at<cv::Vec3b>(100, 100), cv::Vec3b(100, 100, 100));

  // A fresh picture, because draw_hud paints in place and a second pass over `img` would blend the
  // bars twice.
  cv::Mat flashed(540, 960, CV_8UC3, cv::Scalar(100, 100, 100));
  hud.flash = true;
  camera::draw_hud(flashed, hud);
  // The flash mixes 24% white into the area between the bars: 76 + 61.2 = 137.2.
  EXPECT_NEAR(flashed.at<cv::Vec3b>(100, 100)[0], 0.76 * 100 + 0.24 * 255, 1.5);
}

TEST(OverlayTest, LuminanceIsTheMeanGreyTruncated) {
  cv::Mat img(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_EQ(camera::luminance_of(img), 0);
  // Pure red greys to 76 (0.299 * 255); pure green to 150 (0.587 * 255
  // rounded by the conversion), so half green, half black averages 75.
  img.setTo(cv::Scalar(0, 0, 255));
  EXPECT_EQ(camera::luminance_of(img), 76);
  img.setTo(cv::Scalar(0, 0, 0));
  // Rect takes x, y, width and height, so this fills the upper five of ten rows.
  img(cv::Rect(0, 0, 10, 5)).setTo(cv::Scalar(0, 255, 0));
  EXPECT_EQ(camera::luminance_of(img), 75);
  // Mostly 1 with a few 2s: 1.3 is truncated, not rounded.
  img.setTo(cv::Scalar(1, 1, 1));
  // 30 pixels of 2 and 70 of 1 add up to 130 over 100 pixels.
  img(cv::Rect(0, 0, 10, 3)).setTo(cv::Scalar(2, 2, 2));
  EXPECT_EQ(camera::luminance_of(img), 1);
}

}  // namespace
}  // namespace qb
