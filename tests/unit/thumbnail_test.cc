// Previews of photos whose files are gone once read: a JPEG shrunk to fit a
// square, and its data URL.

#include "platform/thumbnail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/image_header.h"
#include "support/test_support.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& rel) {
  return test::slurp(fs::path(QB_TEST_FIXTURES) / rel);
}

// Sizes by hand: the label photo is 1151 x 504, the small pictures 7 x 5.
TEST(ThumbnailTest, ShrinksToTheLongerSideAndKeepsTheShape) {
  struct Case {
    const char* file;
    int max_side;
    uint32_t width, height;  // ±1 for rounding
  } cases[] = {
      {"labels/c3.jpg", 240, 240, 105},   {"labels/c3.jpg", 100, 100, 44},
      {"labels/c3.jpg", 2000, 1151, 504},  // never enlarged
      {"images/pic_7x5.jpg", 240, 7, 5},  {"images/progressive_7x5.jpg", 240, 7, 5},
  };
  for (const Case& c : cases) {
    std::optional<std::string> thumb = jpeg_thumbnail(fixture(c.file), c.max_side);
    ASSERT_TRUE(thumb.has_value()) << c.file;
    std::optional<ImageHeader> header = read_image_header(*thumb);
    ASSERT_TRUE(header.has_value()) << c.file;
    EXPECT_EQ(header->format, ImageFormat::kJpeg) << c.file;
    EXPECT_NEAR(header->width, c.width, 1) << c.file << " " << c.max_side;
    EXPECT_NEAR(header->height, c.height, 1) << c.file << " " << c.max_side;
  }
}

TEST(ThumbnailTest, WhatIsNoJpegGivesNone) {
  for (const std::string& bytes : {fixture("images/pic_7x5.png"), fixture("images/pic_7x5.bmp"),
                                   std::string("first"), std::string()}) {
    EXPECT_FALSE(jpeg_thumbnail(bytes).has_value()) << bytes.size();
  }
}

// RFC 4648's base64 test vectors.
TEST(ThumbnailTest, DataUrlIsBase64) {
  const std::string prefix = "data:image/jpeg;base64,";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) EXPECT_EQ(jpeg_data_url(c.in), prefix + c.out) << c.in;
  EXPECT_EQ(jpeg_data_url(std::string("\xff\xd8\xff", 3)), prefix + "/9j/");
}

}  // namespace
}  // namespace qb
