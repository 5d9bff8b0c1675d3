#pragma once
// Recognises a picture by its content rather than its name: the magic bytes
// of PNG, JPEG, WebP or BMP, and a header that decodes to a real size. Only
// the header is read; the pixel data is left to whoever shows the picture.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qb {

enum class ImageFormat { kPng, kJpeg, kWebp, kBmp };

struct ImageHeader {
  ImageFormat format;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The format and size of the picture in `bytes`, or nullopt when the bytes are
// not one of the four formats or their header is damaged (a wrong checksum, a
// zero size, values the format does not allow, or a header cut short).
std::optional<ImageHeader> read_image_header(std::string_view bytes);

}  // namespace qb
