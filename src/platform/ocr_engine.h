#pragma once
// Offline text recognition of photographed labels (Tesseract, Chinese and
// Latin) and decoding of the bar codes on them (QR and other zbar symbologies,
// Data Matrix).
//
// A Tesseract instance may serve one thread at a time, so the engine keeps a
// small pool of them: recognize() may be called from any number of threads,
// and up to `max_instances` images are recognised at once (further callers
// wait for a free instance). Each instance holds its models (~60 MB).
//
// Tesseract's own OpenMP threads fight the callers' threads; the process
// should start with OMP_THREAD_LIMIT=1 (see ensure_single_omp_thread).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image_header.h"

namespace qb {

struct OcrResult {
  std::vector<std::string> lines;  // text lines in reading order, trimmed, non-empty
  std::vector<std::string> codes;  // decoded bar-code texts, in the order found
};

// Images with more pixels than this are refused before their pixels are
// decoded (a small file can declare a huge picture).
inline constexpr std::size_t OCR_MAX_PIXELS = 60'000'000;
// Pixels (by the image headers) being recognised at once across all callers:
// a picture decodes to about 5 bytes a pixel before it is scaled down, so one
// photo of the largest size, or five 12-megapixel ones, at a time.
inline constexpr std::size_t OCR_PIXELS_IN_FLIGHT = OCR_MAX_PIXELS;
// Longer sides are scaled down to this before recognition: label text stays
// well above the size the recogniser needs, and a 12-megapixel phone photo
// costs a fraction of the time.
inline constexpr int OCR_WORK_SIDE = 2200;

// The header of an image upload that recognize() would accept: PNG, JPEG,
// WebP or BMP by content, at most OCR_MAX_PIXELS. Throws qb::Error (bad
// input) with the Chinese message recognize() gives: "图片文件为空", "文件内容不是
// 可识别的 png/jpg/webp/bmp 图片，或图片已损坏", "图片尺寸过大（W×H），请缩小到 60
// 百万像素以内". Only the header is read.
ImageHeader usable_image_header(std::string_view bytes);

// Steps of recognition beyond the plain read, each on by default only where
// bench/ocr_bench showed that it helps on the label corpus (bench/README.md
// has the figures of each).
struct OcrSteps {
  // Leptonica's skew search, and the picture turned straight before reading.
  bool deskew = true;
  // A small picture (longer side under OCR_SMALL_SIDE) scaled up so that its
  // text reaches the size the models read best.
  bool upscale = false;
  // Tesseract's local (Sauvola) threshold instead of its global Otsu one.
  bool local_threshold = false;
  // A poor read (mean confidence under OCR_SECOND_PASS_BELOW) read again as
  // one automatic page; the read that gives more characters at its mean
  // confidence (their product) is kept.
  bool second_pass = true;
  // Tesseract's orientation detection (the osd model): a label shot sideways
  // or upside down turned upright before reading. Without the model the
  // picture is read as it comes. A sure vote is followed at once; a weak one
  // only when the picture as it came reads poorly, keeping the better read.
  bool orientation = true;
};
inline constexpr int OCR_SMALL_SIDE = 1200;
inline constexpr int OCR_SECOND_PASS_BELOW = 70;
inline constexpr float OCR_ORIENTATION_CONFIDENCE = 2.0f;

// A recognised label line with the recogniser's usual misreadings of label
// text put right: the Ω after a value read as Q or O ("10KQ", "47KO"), ±
// before a tolerance read as + or £, a lone 1 before a capacitance or a
// resistance read as l or I ("luF", "IKQ"), a space after a decimal point
// ("4. 7uF"), the SOD/SOT/SOIC of a small-outline package read with a zero,
// a 5, a 1 or in lower case ("S0D-123", "soT-23", "501C-8"), the 1 of a 1N diode read as I
// ("IN4148"), and the S of a part number read as a dollar sign ("$8050").
std::string corrected_label_line(const std::string& line);

class OcrEngine {
 public:
  // Loads one instance at once from the first folder of `tessdata_dirs` that
  // holds both chi_sim and eng models (an empty path stands for Tesseract's
  // built-in location). Throws qb::Error (failure) when none loads.
  explicit OcrEngine(std::vector<std::filesystem::path> tessdata_dirs,
                     std::size_t max_instances = 8,
                     std::size_t max_pixels_in_flight = OCR_PIXELS_IN_FLIGHT,
                     OcrSteps steps = OcrSteps{});
  ~OcrEngine();
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  // The lines and codes of one image file (PNG, JPEG, WebP or BMP, recognised
  // by content; EXIF orientation of JPEG honoured). Throws qb::Error with a
  // Chinese message: bad input for what usable_image_header refuses and for
  // pixel data that does not decode (a damaged or cut-off file); failure for
  // an engine failure.
  //
  // Memory: a picture is decoded at full size before it is scaled down, so
  // the pixels declared by the headers of all pictures being recognised at
  // once, by every caller together, are kept within `max_pixels_in_flight`
  // (a caller whose picture does not fit waits; a picture larger than the
  // whole budget waits until it runs alone). When the last recognition of a
  // burst ends, the instances beyond the first are unloaded and freed memory
  // is handed back to the system.
  OcrResult recognize(std::string_view bytes);

  // The folder the models were loaded from ("" for Tesseract's default).
  const std::filesystem::path& tessdata_dir() const;

  // What the engine holds now, and the most pixels it ever had in flight.
  struct Stats {
    std::size_t instances = 0;
    std::size_t pixels_in_flight = 0;
    std::size_t peak_pixels_in_flight = 0;
  };
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bar-code texts found in a picture of `width` x `height` pixels, given as
// its 8-bit grey image and the same image thresholded to 0 and 255, each
// stored row by row without padding. Duplicates and texts that are not
// UTF-8 are left out.
std::vector<std::string> read_codes(const unsigned char* grey, const unsigned char* black_white,
                                    int width, int height);

// EXIF orientation (1..8) of a JPEG file, 1 when it carries none or the
// bytes are not a JPEG.
int jpeg_exif_orientation(std::string_view bytes);

// Sets OMP_THREAD_LIMIT=1 and restarts the program with the same arguments
// when it is not set yet: the OpenMP runtime reads it only when it loads.
// Returns when the variable was already set (or the restart failed).
void ensure_single_omp_thread(char** argv);

}  // namespace qb
