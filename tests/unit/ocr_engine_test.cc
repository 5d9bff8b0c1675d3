// The OCR engine on generated bag-label photos (tests/fixtures/labels, made
// by generate.sh there): what it reads is checked against the text and the
// code each photo was rendered from.

#include "platform/ocr_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/image_header.h"
#include "platform/json.h"
#include "platform/subprocess.h"
#include "support/png_header.h"
#include "support/test_support.h"
#include "warehouse/intake/normalize.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

fs::path labels() { return fs::path(QB_TEST_FIXTURES) / "labels"; }

OcrEngine& engine() {
  static OcrEngine e({fs::path()}, 4);
  return e;
}

// Every rendered line must have a read line that differs by no more than a
// misread character or two (the photos are blurred, noisy and tilted).
void expect_lines_read(const std::vector<std::string>& read, const Json& rendered,
                       const std::string& what) {
  for (const Json& line : rendered) {
    double best = 0;
    for (const std::string& r : read) {
      best = std::max(best, warehouse::intake::similarity_ratio(r, line.get<std::string>()));
    }
    EXPECT_GE(best, 0.8) << what << ": " << line.get<std::string>();
  }
}

TEST(OcrEngineTest, ReadsTheLabelLinesAndCodesAPhotoWasRenderedFrom) {
  for (const char* id : {"r1", "r4", "c3"}) {
    Json expected = Json::parse(test::slurp(labels() / (std::string(id) + ".json")));
    OcrResult result = engine().recognize(test::slurp(labels() / (std::string(id) + ".jpg")));
    expect_lines_read(result.lines, expected["lines"], id);
    std::string code = expected["code"];
    if (code.empty()) {
      EXPECT_TRUE(result.codes.empty()) << id;
    } else {
      EXPECT_EQ(result.codes, std::vector<std::string>{code}) << id;
    }
  }
}

TEST(OcrEngineTest, TheRecognisersUsualMisreadingsOfLabelsArePutRight) {
  const struct {
    const char* read;
    const char* meant;
  } cases[] = {
      {"贴片电阻 0805 47KO ±1% 0.125W", "贴片电阻 0805 47KΩ ±1% 0.125W"},
      {"贴片电阻 0603 10KOQ ±1% 0.1W", "贴片电阻 0603 10KΩ ±1% 0.1W"},
      {"贴片电阻 0402 4.7KQ +1%", "贴片电阻 0402 4.7KΩ ±1%"},
      {"贴片电容 0805 4. 7uF 25VX5R", "贴片电容 0805 4.7uF 25VX5R"},
      {"贴片电容 1206 luF 50V", "贴片电容 1206 1uF 50V"},
      {"cMF5.6A S0D-123FL", "cMF5.6A SOD-123FL"},
      {"package: soT-23", "package: SOT-23"},
      {"TRANS NPN 40V 200MA 50T-23", "TRANS NPN 40V 200MA SOT-23"},
      {"型号: IN4148W", "型号: 1N4148W"},
      {"$8050 SOT-23", "S8050 SOT-23"},
      {"#43: 501C-8", "#43: SOIC-8"},
      {"Description: RES IKQ ±1%", "Description: RES 1KΩ ±1%"},
      // What is read right stays as it is.
      {"QTY: 5000 PCS", "QTY: 5000 PCS"},
      {"订单号: SO2408261555", "订单号: SO2408261555"},
      {"Lot No.: 2419ABC", "Lot No.: 2419ABC"},
      {"INA219AIDR SOT-23-8", "INA219AIDR SOT-23-8"},
      {"(1P) GRM188R71H104KA93D", "(1P) GRM188R71H104KA93D"},
      {"MOSFET 30V 4A SOT-23", "MOSFET 30V 4A SOT-23"},
      {"RES 1.5KOHM 1%", "RES 1.5KOHM 1%"},
  };
  for (const auto& c : cases) EXPECT_EQ(corrected_label_line(c.read), c.meant) << c.read;
}

TEST(OcrEngineTest, ConcurrentCallsEachGetTheirOwnImagesText) {
  std::string r1 = test::slurp(labels() / "r1.jpg");
  std::string r4 = test::slurp(labels() / "r4.jpg");
  auto a = std::async(std::launch::async, [&] { return engine().recognize(r1); });
  auto b = std::async(std::launch::async, [&] { return engine().recognize(r4); });
  OcrResult first = a.get();
  OcrResult second = b.get();
  expect_lines_read(first.lines, Json::parse(test::slurp(labels() / "r1.json"))["lines"], "r1");
  expect_lines_read(second.lines, Json::parse(test::slurp(labels() / "r4.json"))["lines"], "r4");
}

// Pictures are decoded at full size before they are scaled down, so the
// engine lets in no more declared pixels at once than its budget, across all
// callers; one picture larger than the whole budget still runs, alone. After
// the burst only one instance stays loaded.
TEST(OcrEngineTest, PixelsInFlightStayWithinTheBudgetAndABurstLeavesOneInstance) {
  const char* ids[] = {"r1", "r4", "c3", "r1"};
  std::vector<std::string> photos;
  size_t largest = 0;
  for (const char* id : ids) {
    photos.push_back(test::slurp(labels() / (std::string(id) + ".jpg")));
    std::optional<ImageHeader> h = read_image_header(photos.back());
    ASSERT_TRUE(h) << id;
    largest = std::max(largest, size_t{h->width} * h->height);
  }
  struct Case {
    const char* why;
    size_t budget;
  };
  const Case cases[] = {
      {"room for every photo at once", 4 * largest},
      {"room for one photo at a time", largest + 1},
      {"every photo larger than the budget", 1000},
  };
  for (const Case& c : cases) {
    OcrEngine limited({fs::path()}, 4, c.budget);
    std::vector<std::future<OcrResult>> running;
    for (const std::string& photo : photos) {
      running.push_back(std::async(std::launch::async, [&] { return limited.recognize(photo); }));
    }
    for (size_t i = 0; i < running.size(); ++i) {
      expect_lines_read(
          running[i].get().lines,
          Json::parse(test::slurp(labels() / (std::string(ids[i]) + ".json")))["lines"], c.why);
    }
    OcrEngine::Stats after = limited.stats();
    EXPECT_LE(after.peak_pixels_in_flight, c.budget) << c.why;
    EXPECT_GT(after.peak_pixels_in_flight, 0u) << c.why;
    EXPECT_EQ(after.pixels_in_flight, 0u) << c.why;
    EXPECT_EQ(after.instances, 1u) << c.why;
  }
}

// What the upload is at fault for is refused as bad input, never as our failure.
TEST(OcrEngineTest, DamagedUploadsAreBadInput) {
  std::string png = test::slurp(fs::path(QB_TEST_FIXTURES) / "images" / "pic_7x5.png");
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"100000×100000 declared", test::png_header(100000, 100000)},
      {"cut off in its pixel data", png.substr(0, png.size() - 20)},
  };
  for (const auto& c : cases) {
    try {
      engine().recognize(c.bytes);
      ADD_FAILURE() << c.what << " was recognised";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput) << c.what << ": " << e.what();
    }
  }
}

class OcrEngineFileTest : public test::TempDirTest {};

// `jpeg` with an Exif segment whose only tag is the orientation.
std::string with_orientation(const std::string& jpeg, char orientation) {
  const std::string tiff = std::string("II*\0\x08\0\0\0", 8) +  // little-endian, IFD at 8
                           std::string("\x01\0", 2) +           // one entry
                           std::string("\x12\x01\x03\0\x01\0\0\0", 8) + orientation +
                           std::string("\0\0\0", 3) + std::string(4, '\0');
  std::string segment = std::string("Exif\0\0", 6) + tiff;
  size_t len = segment.size() + 2;
  std::string app1 = std::string("\xFF\xE1", 2) + static_cast<char>(len >> 8) +
                     static_cast<char>(len & 0xFF) + segment;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

TEST_F(OcrEngineFileTest, ExifOrientationTurnsThePhotoUpright) {
  // The pixels turned a quarter to the left, tagged "turn right to show".
  fs::path turned = dir() / "turned.jpg";
  RunResult r = run_process(
      {"convert", (labels() / "r1.jpg").string(), "-rotate", "-90", turned.string()}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string bytes = with_orientation(test::slurp(turned), 6);
  EXPECT_EQ(jpeg_exif_orientation(bytes), 6);
  EXPECT_EQ(jpeg_exif_orientation(test::slurp(labels() / "r1.jpg")), 1);
  expect_lines_read(engine().recognize(bytes).lines,
                    Json::parse(test::slurp(labels() / "r1.json"))["lines"], "turned r1");
}

TEST_F(OcrEngineFileTest, ALabelShotSidewaysOrUpsideDownIsReadUpright) {
  // No EXIF tag says so: the text itself shows which way is up. (PNG: the
  // pixels of the photo, turned, with no second JPEG loss.)
  for (const char* turn : {"90", "180", "270"}) {
    for (const char* id : {"r1", "c3"}) {
      fs::path turned = dir() / (std::string(id) + "_" + turn + ".png");
      RunResult r = run_process({"convert", (labels() / (std::string(id) + ".jpg")).string(),
                                 "-rotate", turn, turned.string()},
                                {});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      expect_lines_read(engine().recognize(test::slurp(turned)).lines,
                        Json::parse(test::slurp(labels() / (std::string(id) + ".json")))["lines"],
                        std::string(id) + " turned " + turn);
    }
  }
}

TEST(OcrEngineTest, RefusesWhatIsNoPictureBeforeDecodingIt) {
  std::string jpg = test::slurp(fs::path(QB_TEST_FIXTURES) / "images" / "pic_7x5.jpg");
  // The frame header declares 20000 x 20000 pixels: refused by the header.
  std::string bomb = jpg;
  size_t sof = bomb.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) {
    bomb[at] = static_cast<char>(20000 >> 8);
    bomb[at + 1] = static_cast<char>(20000 & 0xFF);
  }
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"zero bytes", "", "图片文件为空"},
      {"text", "名称,数量\n", "文件内容不是可识别的 png/jpg/webp/bmp 图片，或图片已损坏"},
      {"GIF", "GIF89a\x07\0\x05\0\x80\0\0",
       "文件内容不是可识别的 png/jpg/webp/bmp 图片，或图片已损坏"},
      {"decompression bomb", bomb, "图片尺寸过大（20000×20000），请缩小到 60 百万像素以内"},
  };
  for (const auto& c : cases) {
    try {
      engine().recognize(c.bytes);
      ADD_FAILURE() << c.what << " was recognised";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace qb
