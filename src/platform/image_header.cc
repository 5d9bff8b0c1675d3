/*
 * Picks a parser by the leading magic bytes and lets it check the header fields before it reports
 * a size. The integer readers do no bounds checks, so each parser tests the length of the input
 * before it reads at fixed offsets. Input that breaks a check gives nullopt, and a size that
 * passes goes through sized(), which refuses a zero side.
 */
#include "platform/image_header.h"

#include <array>
#include <cstdint>

namespace qb {
namespace {

// The caller must ensure that `at + 1` lies inside `b`. The casts through uint8_t keep bytes from
// 0x80 up from being sign-extended into the result.
uint32_t be16(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 8) | uint8_t(b[at + 1]);
}
uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
uint32_t le16(std::string_view b, size_t at) {
  return uint8_t(b[at]) | (uint32_t(uint8_t(b[at + 1])) << 8);
}
uint32_t le24(std::string_view b, size_t at) {
  return le16(b, at) | (uint32_t(uint8_t(b[at + 2])) << 16);
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

uint32_t crc32(std::string_view data) {
  // Built on the first call; C++ initialises a local static once even when several threads arrive
  // together.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ uint8_t(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::optional<ImageHeader> sized(ImageFormat f, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return ImageHeader{f, w, h};
}

// Signature, then IHDR as the first chunk with its checksum.
std::optional<ImageHeader> png(std::string_view b) {
  // 33 bytes are the signature (8), the chunk length (4), the type (4), the IHDR data (13) and the
  // checksum (4), so the fixed offsets below stay inside.
  if (b.size() < 33 || be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  // The checksum covers the type and the data, 4 + 13 bytes, but not the length field before them.
  if (crc32(b.substr(12, 17)) != be32(b, 29)) return std::nullopt;
  uint32_t w = be32(b, 16), h = be32(b, 20);
  if (w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return std::nullopt;
  const int depth = uint8_t(b[24]), colour = uint8_t(b[25]);
  bool depth_ok = false;
  // The allowed bit depths depend on the colour type: palette pictures (3) stop at 8 bits, while
  // types 2, 4 and 6 start there.
  switch (colour) {
    case 0:
      depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      depth_ok = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!depth_ok || b[26] != 0 || b[27] != 0 || uint8_t(b[28]) > 1) return std::nullopt;
  return sized(ImageFormat::kPng, w, h);
}

// Segments up to the first start-of-frame, which carries the size.
std::optional<ImageHeader> jpeg(std::string_view b) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (uint8_t(b[at]) != 0xFF) return std::nullopt;
    const uint8_t marker = uint8_t(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, because the second 0xFF may itself introduce the marker.
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    // A second start of image, the end of image or the start of scan before any frame header
    // leaves no size to report.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const uint32_t length = be16(b, at + 2);
    // The length counts its own two bytes, so less than 2 is malformed. The bound also keeps the
    // segment's reads and the jump to the next one inside the input.
    if (length < 2 || at + 2 + length > b.size()) return std::nullopt;
    // C4, C8 and CC lie in the frame range but are not frame headers (Huffman tables, a reserved
    // marker and arithmetic coding conditions).
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 8) return std::nullopt;
      const int precision = uint8_t(b[at + 4]), components = uint8_t(b[at + 9]);
      if (precision != 8 && precision != 12 && precision != 16) return std::nullopt;
      // A frame header has 8 fixed bytes and 3 per component, so three components need a length of
      // 17.
      if (components < 1 || components > 4 || length != 8u + 3u * components) return std::nullopt;
      // The height is stored before the width.
      return sized(ImageFormat::kJpeg, be16(b, at + 7), be16(b, at + 5));
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// The first chunk: lossy (VP8), lossless (VP8L) or extended (VP8X).
std::optional<ImageHeader> webp(std::string_view b) {
  if (b.size() < 30 || b.substr(8, 4) != "WEBP") return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (uint8_t(b[23]) != 0x9D || uint8_t(b[24]) != 0x01 || uint8_t(b[25]) != 0x2A) {
      return std::nullopt;
    }
    if (uint8_t(b[20]) & 1) return std::nullopt;  // the first frame must be a key frame
    // The low 14 bits hold the size; the top two are a scaling hint and are masked off.
    return sized(ImageFormat::kWebp, le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (uint8_t(b[20]) != 0x2F) return std::nullopt;
    const uint32_t bits = le32(b, 21);
    if (bits >> 29) return std::nullopt;  // version 0 only
    // Both sides are stored less one in 14 bits each: 0xC4063 holds 99 and 49, which gives 100 by
    // 50.
    return sized(ImageFormat::kWebp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") {
    return sized(ImageFormat::kWebp, le24(b, 24) + 1, le24(b, 27) + 1);
  }
  return std::nullopt;
}

// File header, then an OS/2 (12 bytes) or Windows (40 bytes and up) info header.
std::optional<ImageHeader> bmp(std::string_view b) {
  if (b.size() < 26) return std::nullopt;
  const uint32_t pixels_at = le32(b, 10), info = le32(b, 14);
  // Pixel data must start after both headers and no later than the end of the input.
  if (pixels_at < 14 + info || pixels_at > b.size()) return std::nullopt;
  uint32_t w = 0, h = 0, planes = 0, bits = 0;
  if (info == 12) {
    w = le16(b, 18);
    h = le16(b, 20);
    planes = le16(b, 22);
    bits = le16(b, 24);
  } else if (info >= 40 && info <= 124 && b.size() >= 34) {
    const auto sw = int32_t(le32(b, 18)), sh = int32_t(le32(b, 22));
    // INT32_MIN is refused because negating it below would overflow.
    if (sw <= 0 || sh == 0 || sh == INT32_MIN) return std::nullopt;
    w = uint32_t(sw);
    h = uint32_t(sh < 0 ? -sh : sh);  // negative: rows stored top-down
    planes = le16(b, 26);
    bits = le16(b, 28);
    if (le32(b, 30) > 6) return std::nullopt;  // compression
  } else {
    return std::nullopt;
  }
  if (planes != 1) return std::nullopt;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return std::nullopt;
  }
  return sized(ImageFormat::kBmp, w, h);
}

}  // namespace

std::optional<ImageHeader> read_image_header(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return png(bytes);
  // The third byte already begins the first marker, which is why jpeg() starts at offset 2.
  if (bytes.starts_with("\xFF\xD8\xFF")) return jpeg(bytes);
  if (bytes.starts_with("RIFF")) return webp(bytes);
  if (bytes.starts_with("BM")) return bmp(bytes);
  return std::nullopt;
}

}  // namespace qb
