#pragma once
// The first bytes of a PNG file as a camera or editor writes them: the
// signature and an IHDR chunk (8-bit RGB, with its checksum) declaring
// `width` x `height` pixels, followed by no pixel data. For uploads that
// declare a picture no one could decode.

#include <cstdint>
#include <string>

namespace qb::test {

inline std::string png_header(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // CRC-32 of ISO 3309 over the chunk type and data, as the PNG standard says.
  auto crc = [](const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  // Bit depth 8, colour type 2 (RGB), deflate, adaptive filtering, no interlace.
  std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc(ihdr));
}

}  // namespace qb::test
