// Pictures are recognised by their content: magic bytes and a header that
// decodes. The fixtures are 7×5 pictures written by ImageMagick.

#include "platform/image_header.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qb {
namespace {

// Hands read_image_header the bytes of whole fixture files, then copies cut or altered in memory.
// The first test expects the right format and size, the second no header. Both walk a table of
// cases and name the failing one.
std::string fixture(const char* name) {
  return test::slurp(std::filesystem::path(QB_TEST_FIXTURES) / "images" / name);
}

TEST(ImageHeaderTest, ReadsEachFormatsSize) {
  const struct {
    const char* file;
    ImageFormat format;
  } cases[] = {
      {"pic_7x5.png", ImageFormat::kPng},          {"pic_7x5.jpg", ImageFormat::kJpeg},
      {"progressive_7x5.jpg", ImageFormat::kJpeg}, {"pic_7x5.webp", ImageFormat::kWebp},
      {"lossless_7x5.webp", ImageFormat::kWebp},   {"pic_7x5.bmp", ImageFormat::kBmp},
      {"win3_7x5.bmp", ImageFormat::kBmp},
  };
  for (const auto& c : cases) {
    auto header = read_image_header(fixture(c.file));
    // Ends the test at the first unread picture, since the checks below dereference header.
    ASSERT_TRUE(header) << c.file;
    EXPECT_EQ(header->format, c.format) << c.file;
    EXPECT_EQ(header->width, 7u) << c.file;
    EXPECT_EQ(header->height, 5u) << c.file;
  }
}

TEST(ImageHeaderTest, RefusesWhatOnlyLooksLikeAPicture) {
  const std::string png = fixture("pic_7x5.png");
  const std::string jpg = fixture("pic_7x5.jpg");
  const std::string bmp = fixture("pic_7x5.bmp");
  const std::string webp = fixture("pic_7x5.webp");
  // Takes the string by value, so the fixture stays intact for later cases; at must lie inside it.
  // In the PNG, byte 19 is the low byte of the big-endian width, so 7 becomes 9 under the old CRC.
  // In the BMP, 0x70 at byte 11 puts the little-endian pixel offset at 28672 or more.
  auto with_byte = [](std::string s, size_t at, char value) {
    s[at] = value;
    return s;
  };
  const struct {
    const char* what;
    // A std::string because the RIFF case contains NUL bytes, hence its explicit length of 16.
    std::string bytes;
  } cases[] = {
      {"text", "名称,数量\n100nF,10\n"},
      {"empty", ""},
      {"png signature only", png.substr(0, 8)},
      {"png header cut short", png.substr(0, 30)},
      {"png width changed, checksum not", with_byte(png, 19, 9)},
      {"jpeg cut before its frame header", jpg.substr(0, 40)},
      {"jpeg markers only", "\xFF\xD8\xFF\xD9"},
      {"bmp with zero planes", with_byte(bmp, 26, 0)},
      {"bmp pixel offset past the end", with_byte(bmp, 11, 0x70)},
      {"webp cut short", webp.substr(0, 20)},
      {"riff that is not webp", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(30, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_image_header(c.bytes)) << c.what;
  }
}

}  // namespace
}  // namespace qb
