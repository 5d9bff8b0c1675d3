/*
 * Shrinks JPEG pictures in memory and turns JPEG bytes into data URLs. The thumbnail path checks
 * the header, decodes at a reduced size, scales down what is still too large and encodes again,
 * giving nullopt as soon as a step fails.
 */
#include "platform/thumbnail.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace qb {
namespace {

struct PixFree {
  void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixFree>;

constexpr int JPEG_QUALITY = 75;

}  // namespace

// For 4000x3000 and a `max_side` of 240 the reduction doubles to 8, as 4000 / 8 = 500 is still
// enough; the decoded longer side of 500 is then scaled by 0.48 to 240. A picture already small
// enough skips the scaling but is still encoded anew.
std::optional<std::string> jpeg_thumbnail(std::string_view jpeg, int max_side) {
  if (jpeg.empty() || max_side < 1) return std::nullopt;
  const auto* data = reinterpret_cast<const l_uint8*>(jpeg.data());
  l_int32 w = 0, h = 0;
  if (readHeaderMemJpeg(data, jpeg.size(), &w, &h, nullptr, nullptr, nullptr) != 0 || w < 1 ||
      h < 1) {
    return std::nullopt;
  }
  // The decoder itself shrinks by 2, 4 or 8, far faster than decoding whole:
  // the largest reduction that still leaves at least `max_side`.
  l_int32 reduction = 1;
  while (reduction < 8 && std::max(w, h) / (reduction * 2) >= max_side) reduction *= 2;
  l_int32 warnings = 0;
  PixPtr pix(pixReadMemJpeg(data, jpeg.size(), 0, reduction, &warnings, 0));
  if (!pix) return std::nullopt;
  const int longer = std::max(pixGetWidth(pix.get()), pixGetHeight(pix.get()));
  if (longer > max_side) {
    float factor = static_cast<float>(max_side) / static_cast<float>(longer);
    PixPtr scaled(pixScale(pix.get(), factor, factor));
    if (!scaled) return std::nullopt;
    pix = std::move(scaled);
  }
  l_uint8* out = nullptr;
  size_t size = 0;
  if (pixWriteMemJpeg(&out, &size, pix.get(), JPEG_QUALITY, 0) != 0 || !out) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(out), size);
  // The encoder allocated this buffer with Leptonica's allocator, so it is freed here once copied.
  lept_free(out);
  return bytes;
}

std::string jpeg_data_url(std::string_view jpeg) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:image/jpeg;base64,";
  out.reserve(out.size() + (jpeg.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < jpeg.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
    // neighbours.
    unsigned v = static_cast<unsigned char>(jpeg[i]) << 16 |
                 static_cast<unsigned char>(jpeg[i + 1]) << 8 |
                 static_cast<unsigned char>(jpeg[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left over. One byte gives two digits and "==", so "M" (0x4D) becomes
  // "TQ=="; two bytes give three digits and a single "=".
  if (i < jpeg.size()) {
    unsigned v = static_cast<unsigned char>(jpeg[i]) << 16;
    if (i + 1 < jpeg.size()) v |= static_cast<unsigned char>(jpeg[i + 1]) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < jpeg.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qb
