#include "platform/ocr_engine.h"

#include <dmtx.h>
#include <leptonica/allheaders.h>
#include <malloc.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>
#include <zbar.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/error.h"
#include "platform/image_header.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

constexpr const char* LANGUAGES = "chi_sim+eng";
// Pictures decoded since the last trim after which the heap is trimmed when
// recognition goes idle: a few phone photos' worth.
constexpr std::size_t TRIM_AFTER_PIXELS = 16'000'000;
// Data Matrix search gives up after this long: a photo without one must not
// cost seconds. Every symbol of the label corpus, 12 MP photos too, is found
// well within it; on a photo without one the search runs to the limit, the
// largest part of a 12 MP photo's time (bench/README.md).
constexpr int DMTX_TIMEOUT_MS = 300;

struct PixFree {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

PixPtr checked(Pix* p, const char* what) {
  if (!p) throw failure(what);
  return PixPtr(p);
}

uint32_t read16(const unsigned char* p, bool little) {
  return little ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
}
uint32_t read32(const unsigned char* p, bool little) {
  return little ? (p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24)
                : (uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

// The orientation tag of a TIFF block (the body of an Exif segment).
int tiff_orientation(const unsigned char* t, size_t n) {
  if (n < 8) return 1;
  bool little = t[0] == 'I' && t[1] == 'I';
  if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
  uint32_t ifd = read32(t + 4, little);
  if (ifd > n - 2 || n < 2) return 1;
  uint32_t entries = read16(t + ifd, little);
  for (uint32_t i = 0; i < entries; ++i) {
    size_t at = ifd + 2 + size_t{i} * 12;
    if (at + 12 > n) break;
    if (read16(t + at, little) == 0x0112) {
      uint32_t v = read16(t + at + 8, little);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

// Turns the decoded picture the way its EXIF orientation says it is shown.
PixPtr apply_orientation(PixPtr pix, int orientation) {
  switch (orientation) {
    case 2:
      return checked(pixFlipLR(nullptr, pix.get()), "图片方向校正失败");
    case 3:
      return checked(pixRotateOrth(pix.get(), 2), "图片方向校正失败");
    case 4:
      return checked(pixFlipTB(nullptr, pix.get()), "图片方向校正失败");
    case 5: {
      PixPtr r = checked(pixRotateOrth(pix.get(), 1), "图片方向校正失败");
      return checked(pixFlipLR(nullptr, r.get()), "图片方向校正失败");
    }
    case 6:
      return checked(pixRotateOrth(pix.get(), 1), "图片方向校正失败");
    case 7: {
      PixPtr r = checked(pixRotateOrth(pix.get(), 1), "图片方向校正失败");
      return checked(pixFlipTB(nullptr, r.get()), "图片方向校正失败");
    }
    case 8:
      return checked(pixRotateOrth(pix.get(), 3), "图片方向校正失败");
    default:
      return pix;
  }
}

std::string size_text(const ImageHeader& h) {
  return std::to_string(h.width) + "×" + std::to_string(h.height);
}

// The picture as an 8-bit grey image, upright, its longer side at most
// OCR_WORK_SIDE. `header` is the checked header of `bytes`.
PixPtr prepare(std::string_view bytes, const ImageHeader& header) {
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  PixPtr pix;
  int orientation = 1;
  if (header.format == ImageFormat::kJpeg) {
    // JPEG decodes at 1/2, 1/4 or 1/8 size for a fraction of the work; a
    // little under the working size reads as well (a 4000-pixel phone photo
    // at 2000).
    uint32_t longer = std::max(header.width, header.height);
    int reduction = 1;
    while (reduction < 8 &&
           longer / static_cast<uint32_t>(reduction * 2) >= OCR_WORK_SIDE * 9 / 10) {
      reduction *= 2;
    }
    l_int32 warnings = 0;
    pix.reset(pixReadMemJpeg(data, bytes.size(), 0, reduction, &warnings, 0));
    orientation = jpeg_exif_orientation(bytes);
  } else {
    pix.reset(pixReadMem(data, bytes.size()));
  }
  // The header was sound, so what fails now is the pixel data: a file cut
  // short or damaged on the way.
  if (!pix) throw bad_input("图片无法解码，文件可能已损坏或不完整");
  PixPtr grey = checked(pixConvertTo8(pix.get(), 0), "图片无法转换为灰度");
  pix.reset();
  grey = apply_orientation(std::move(grey), orientation);
  int longer = std::max(pixGetWidth(grey.get()), pixGetHeight(grey.get()));
  if (longer > OCR_WORK_SIDE) {
    float scale = static_cast<float>(OCR_WORK_SIDE) / static_cast<float>(longer);
    grey = checked(pixScaleGrayLI(grey.get(), scale, scale), "图片缩放失败");
  }
  return grey;
}

// The grey picture cleaned for reading: sensor noise smoothed away (it
// otherwise reads as rows of letters) and uneven light flattened. Tesseract
// thresholds it itself, which keeps thin Chinese strokes better than a
// threshold of ours.
PixPtr cleaned(Pix* grey) {
  PixPtr smooth = checked(pixRankFilterGray(grey, 3, 3, 0.5), "图片降噪失败");
  if (Pix* flat = pixBackgroundNormSimple(smooth.get(), nullptr, nullptr)) smooth.reset(flat);
  return smooth;
}

// The cleaned picture in black and white, as libdmtx needs it: a threshold
// chosen per large tile.
PixPtr binarized(Pix* clean) {
  Pix* bin = nullptr;
  if (pixOtsuAdaptiveThreshold(clean, 2000, 2000, 0, 0, 0.1f, nullptr, &bin) != 0 || !bin) {
    throw failure("图片二值化失败");
  }
  return PixPtr(bin);
}

// Rows of an 8-bit Pix without Leptonica's word padding and byte order.
std::vector<unsigned char> packed_grey(Pix* pix) {
  int w = pixGetWidth(pix);
  int h = pixGetHeight(pix);
  int wpl = pixGetWpl(pix);
  l_uint32* data = pixGetData(pix);
  std::vector<unsigned char> out(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    l_uint32* line = data + static_cast<ptrdiff_t>(y) * wpl;
    for (int x = 0; x < w; ++x) {
      out[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(GET_DATA_BYTE(line, x));
    }
  }
  return out;
}

bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x3000 && c <= 0x303F);
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k) {
      cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

// The Chinese model separates every character by a space; a space is kept
// only where a Latin word or number meets another.
std::string tidy_line(std::string_view line) {
  std::u32string cps = decode(text::trim(line));
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U' ') {
      size_t j = i;
      while (j < cps.size() && cps[j] == U' ') ++j;
      bool cjk_before = !out.empty() && i > 0 && is_cjk(cps[i - 1]);
      bool cjk_after = j < cps.size() && is_cjk(cps[j]);
      if (!out.empty() && j < cps.size() && !(cjk_before && cjk_after)) out += ' ';
      i = j - 1;
      continue;
    }
    text::append_utf8(out, cps[i]);
  }
  return out;
}

// Specks and bag texture come back as short, unsure lines; a real label line
// is either long or read with confidence.
bool noise_line(const std::string& line, float confidence) {
  size_t visible =
      text::length(line) - static_cast<size_t>(std::count(line.begin(), line.end(), ' '));
  return visible == 0 || confidence < 30 || (confidence < 60 && visible <= 3);
}

// A piece of text Tesseract gave as one line, and where it lies.
struct Piece {
  std::string text;
  int left, top, right, bottom;
};

// Sparse-text reading cuts a printed line into pieces wherever the gap
// between words is wide, and gives the pieces in its own order ("Part N",
// "o.: BAT54C", then "ria", "Man", "ufacturer: Nexpe"). Pieces side by side
// whose heights overlap by half of the smaller one or more are one printed
// line, put together left to right: with no space where the gap is narrower
// than a third of the line's height (a word cut in two), with one otherwise.
std::vector<std::string> printed_lines(std::vector<Piece> pieces) {
  struct Row {
    std::vector<Piece> pieces;
    int top, bottom;
  };
  std::vector<Row> rows;
  for (Piece& p : pieces) {
    Row* home = nullptr;
    for (Row& r : rows) {
      int overlap = std::min(r.bottom, p.bottom) - std::max(r.top, p.top);
      int smaller = std::min(r.bottom - r.top, p.bottom - p.top);
      // Beside the row's pieces, never across one of them.
      bool beside = std::all_of(r.pieces.begin(), r.pieces.end(), [&](const Piece& q) {
        return std::min(q.right, p.right) - std::max(q.left, p.left) <= 0;
      });
      if (beside && smaller > 0 && overlap * 2 >= smaller) {
        home = &r;
        break;
      }
    }
    if (!home) {
      rows.push_back({{}, p.top, p.bottom});
      home = &rows.back();
    }
    home->top = std::min(home->top, p.top);
    home->bottom = std::max(home->bottom, p.bottom);
    home->pieces.push_back(std::move(p));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.top + a.bottom < b.top + b.bottom; });
  std::vector<std::string> lines;
  for (Row& r : rows) {
    std::stable_sort(r.pieces.begin(), r.pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.left < b.left; });
    std::string line;
    int right = 0;
    for (const Piece& p : r.pieces) {
      if (!line.empty() && (p.left - right) * 3 >= p.bottom - p.top) line += ' ';
      line += p.text;
      right = p.right;
    }
    lines.push_back(corrected_label_line(tidy_line(line)));
  }
  return lines;
}

// The lines of the image set on `api`, read in its page-segmentation mode,
// and their mean confidence.
std::vector<std::string> read_lines(tesseract::TessBaseAPI& api, int& confidence) {
  if (api.Recognize(nullptr) != 0) throw failure("OCR 引擎识别失败");
  confidence = api.MeanTextConf();
  std::vector<Piece> pieces;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return {};
  do {
    std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    if (!line) continue;
    std::string tidy = tidy_line(line.get());
    if (noise_line(tidy, it->Confidence(tesseract::RIL_TEXTLINE))) continue;
    Piece p{std::move(tidy), 0, 0, 0, 0};
    if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &p.left, &p.top, &p.right, &p.bottom)) continue;
    pieces.push_back(std::move(p));
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return printed_lines(std::move(pieces));
}

// One reader of the pool: the text models, and the orientation model when
// it is installed (none: pictures are read as they come).
struct Reader {
  std::unique_ptr<tesseract::TessBaseAPI> text;
  std::unique_ptr<tesseract::TessBaseAPI> osd;
};

// What the orientation model makes of a picture: the quarter turns clockwise
// that make it upright, and how sure it is (Tesseract's confidence; sparse
// label text gives it few characters, and upright labels get weak votes for
// a half turn).
struct Orientation {
  int turns = 0;
  float confidence = 0;
};
Orientation detect_orientation(tesseract::TessBaseAPI& osd, Pix* page) {
  // The model's own line finding reads the resolution from the picture.
  pixSetResolution(page, 300, 300);
  osd.SetImage(page);
  osd.SetSourceResolution(300);
  int degrees = 0;
  float confidence = 0;
  const char* script = nullptr;
  float script_confidence = 0;
  bool found = osd.DetectOrientationScript(&degrees, &confidence, &script, &script_confidence);
  osd.Clear();
  if (!found) return {};
  return {(4 - degrees / 90) % 4, confidence};
}

bool has_models(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "chi_sim.traineddata", ec) && fs::exists(dir / "eng.traineddata", ec);
}

}  // namespace

std::string corrected_label_line(const std::string& line) {
  using re::Regex;
  static const Regex ohm(R"((\d(?:\.\d+)?\s*[kKmM]?)Q(?![A-Za-z0-9]))");
  // After a multiplier the sign is no letter, whatever it was read as.
  static const Regex ohm_after_multiplier(R"((\d(?:\.\d+)?\s*[kKM])(?:OQ|O)(?![A-Za-z0-9]))");
  static const Regex plus_minus(R"((?:\+|£)(\s*\d+(?:\.\d+)?\s*%))");
  static const Regex one(
      R"((?<![A-Za-z0-9.])[lI](?=[unpµ]F(?![A-Za-z])|[kKM][QΩ](?![A-Za-z0-9])))");
  static const Regex decimal_gap(R"((?<![\d.])(\d+\.)\s(?=\d+\s*[A-Za-zµΩ]))");
  static const Regex small_outline(R"((?<![A-Za-z0-9])[Ss5$][O0o]([DTdt])(?=-?\d))");
  static const Regex soic(R"((?<![A-Za-z0-9])[S5][O0][I1l]C(?=-?\d))");
  static const Regex one_n(R"((?<![A-Za-z0-9])[Il]N(?=\d{4}))");
  // No bag label prints a price: a dollar sign before a part number is its S.
  static const Regex dollar(R"((?<![A-Za-z0-9])\$(?=\d{3}))");
  std::string out = one.replace(line, "1");
  out = ohm_after_multiplier.replace(out, "\\1Ω");
  out = plus_minus.replace(ohm.replace(out, "\\1Ω"), "±\\1");
  out = decimal_gap.replace(out, "\\1");
  out = small_outline.replace_fn(out, [](const re::Match& m) {
    return std::string("SO") + static_cast<char>(std::toupper(m.group(1)[0]));
  });
  out = dollar.replace(soic.replace(out, "SOIC"), "S");
  return one_n.replace(out, "1N");
}

ImageHeader usable_image_header(std::string_view bytes) {
  if (bytes.empty()) throw bad_input("图片文件为空");
  std::optional<ImageHeader> header = read_image_header(bytes);
  if (!header) throw bad_input("文件内容不是可识别的 png/jpg/webp/bmp 图片，或图片已损坏");
  if (uint64_t{header->width} * header->height > OCR_MAX_PIXELS) {
    throw bad_input("图片尺寸过大（" + size_text(*header) + "），请缩小到 " +
                    std::to_string(OCR_MAX_PIXELS / 1'000'000) + " 百万像素以内");
  }
  return *header;
}

int jpeg_exif_orientation(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return 1;
  size_t at = 2;
  while (at + 4 <= n && b[at] == 0xFF) {
    unsigned char marker = b[at + 1];
    if (marker == 0xDA || marker == 0xD9) break;  // pixel data: no more headers
    size_t len = size_t{b[at + 2]} << 8 | b[at + 3];
    if (len < 2 || at + 2 + len > n) break;
    const unsigned char* body = b + at + 4;
    size_t body_len = len - 2;
    if (marker == 0xE1 && body_len > 6 && std::memcmp(body, "Exif\0\0", 6) == 0) {
      return tiff_orientation(body + 6, body_len - 6);
    }
    at += 2 + len;
  }
  return 1;
}

std::vector<std::string> read_codes(const unsigned char* grey, const unsigned char* black_white,
                                    int width, int height) {
  std::vector<std::string> codes;
  auto keep = [&](std::string text) {
    if (!text.empty() && text::valid_utf8(text) &&
        std::find(codes.begin(), codes.end(), text) == codes.end()) {
      codes.push_back(std::move(text));
    }
  };

  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_t* image = zbar::zbar_image_create();
  zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
  zbar::zbar_image_set_data(image, grey, static_cast<unsigned long>(width) * height, nullptr);
  if (zbar::zbar_scan_image(scanner, image) > 0) {
    for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(image); s;
         s = zbar::zbar_symbol_next(s)) {
      keep(std::string(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s)));
    }
  }
  zbar::zbar_image_destroy(image);
  zbar::zbar_image_scanner_destroy(scanner);

  // libdmtx takes a non-const buffer but only reads it.
  DmtxImage* img =
      dmtxImageCreate(const_cast<unsigned char*>(black_white), width, height, DmtxPack8bppK);
  if (img) {
    // Rows run top to bottom; libdmtx assumes bottom-up, and a mirrored
    // symbol does not decode.
    dmtxImageSetProp(img, DmtxPropImageFlip, DmtxFlipNone);
    DmtxDecode* dec = dmtxDecodeCreate(img, 2);
    if (dec) {
      DmtxTime timeout = dmtxTimeAdd(dmtxTimeNow(), DMTX_TIMEOUT_MS);
      while (DmtxRegion* reg = dmtxRegionFindNext(dec, &timeout)) {
        if (DmtxMessage* msg = dmtxDecodeMatrixRegion(dec, reg, DmtxUndefined)) {
          keep(std::string(reinterpret_cast<const char*>(msg->output), msg->outputIdx));
          dmtxMessageDestroy(&msg);
        }
        dmtxRegionDestroy(&reg);
      }
      dmtxDecodeDestroy(&dec);
    }
    dmtxImageDestroy(&img);
  }
  return codes;
}

void ensure_single_omp_thread(char** argv) {
  if (std::getenv("OMP_THREAD_LIMIT")) return;
  setenv("OMP_THREAD_LIMIT", "1", 1);
  execv("/proc/self/exe", argv);
}

struct OcrEngine::Impl {
  fs::path dir;
  std::size_t max_instances;
  std::size_t pixel_budget;
  std::mutex m;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Reader>> idle;
  std::size_t created = 0;
  OcrSteps steps;
  // Admission of pictures by their declared pixels, first come first served,
  // so that a large picture is not passed over for ever by small ones.
  std::condition_variable admitted;
  std::size_t next_ticket = 0;
  std::size_t serving = 0;
  std::size_t pixels_in_flight = 0;
  std::size_t running = 0;
  std::size_t pixels_since_trim = 0;
  std::size_t peak_pixels = 0;

  // Waits until `pixels` (at most the whole budget) fit; answers the charge.
  std::size_t admit(std::size_t pixels) {
    std::size_t charge = std::min(pixels, pixel_budget);
    std::unique_lock<std::mutex> lock(m);
    std::size_t ticket = next_ticket++;
    admitted.wait(lock,
                  [&] { return ticket == serving && pixels_in_flight + charge <= pixel_budget; });
    ++serving;
    pixels_in_flight += charge;
    peak_pixels = std::max(peak_pixels, pixels_in_flight);
    ++running;
    pixels_since_trim += pixels;
    admitted.notify_all();  // the next ticket may fit beside this one
    return charge;
  }

  // Gives the charge back. The last recognition of a burst unloads the
  // instances beyond the first and, after large pictures, hands freed heap
  // back to the system: without it a burst leaves hundreds of MB resident.
  void leave(std::size_t charge) {
    std::vector<std::unique_ptr<Reader>> unloaded;
    bool trim = false;
    {
      std::lock_guard<std::mutex> g(m);
      pixels_in_flight -= charge;
      --running;
      if (running == 0) {
        while (idle.size() > 1) {
          unloaded.push_back(std::move(idle.back()));
          idle.pop_back();
          --created;
        }
        trim = pixels_since_trim >= TRIM_AFTER_PIXELS || !unloaded.empty();
        if (trim) pixels_since_trim = 0;
      }
      admitted.notify_all();
    }
    unloaded.clear();
    if (trim) malloc_trim(0);
  }

  std::unique_ptr<Reader> load() const {
    auto reader = std::make_unique<Reader>();
    reader->text = std::make_unique<tesseract::TessBaseAPI>();
    tesseract::TessBaseAPI* api = reader->text.get();
    std::string path = dir.string();
    if (api->Init(path.empty() ? nullptr : path.c_str(), LANGUAGES, tesseract::OEM_LSTM_ONLY) !=
        0) {
      throw failure("无法加载 OCR 模型（chi_sim、eng）");
    }
    // On photos, a single block reads bag texture beside the label into the
    // label's lines; sparse text keeps them apart, and noise_line drops them.
    api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    if (steps.local_threshold) api->SetVariable("thresholding_method", "2");
    std::error_code ec;
    fs::path osd_model = (path.empty() ? fs::path(api->GetDatapath()) : dir) / "osd.traineddata";
    if (steps.orientation && fs::exists(osd_model, ec)) {
      reader->osd = std::make_unique<tesseract::TessBaseAPI>();
      if (reader->osd->Init(path.empty() ? nullptr : path.c_str(), "osd",
                            tesseract::OEM_TESSERACT_ONLY) == 0) {
        reader->osd->SetPageSegMode(tesseract::PSM_OSD_ONLY);
        // Its notes ("Too few characters") would otherwise reach our output.
        reader->osd->SetVariable("debug_file", "/dev/null");
      } else {
        reader->osd.reset();
      }
    }
    return reader;
  }

  std::unique_ptr<Reader> acquire() {
    std::unique_lock<std::mutex> lock(m);
    freed.wait(lock, [&] { return !idle.empty() || created < max_instances; });
    if (!idle.empty()) {
      auto api = std::move(idle.back());
      idle.pop_back();
      return api;
    }
    ++created;
    lock.unlock();
    try {
      return load();
    } catch (...) {
      lock.lock();
      --created;
      freed.notify_one();
      throw;
    }
  }

  void release(std::unique_ptr<Reader> api) {
    std::lock_guard<std::mutex> g(m);
    idle.push_back(std::move(api));
    freed.notify_one();
  }
};

OcrEngine::OcrEngine(std::vector<fs::path> tessdata_dirs, std::size_t max_instances,
                     std::size_t max_pixels_in_flight, OcrSteps steps)
    : impl_(std::make_unique<Impl>()) {
  setMsgSeverity(L_SEVERITY_NONE);  // a damaged upload is our error, not stderr noise
  impl_->steps = steps;
  impl_->max_instances = std::max<std::size_t>(1, max_instances);
  impl_->pixel_budget = std::max<std::size_t>(1, max_pixels_in_flight);
  bool found = false;
  for (const fs::path& d : tessdata_dirs) {
    if (d.empty() || has_models(d)) {
      impl_->dir = d;
      found = true;
      break;
    }
  }
  if (!found) throw failure("找不到 OCR 模型文件（chi_sim.traineddata、eng.traineddata）");
  impl_->idle.push_back(impl_->load());
  impl_->created = 1;
}

OcrEngine::~OcrEngine() = default;

const fs::path& OcrEngine::tessdata_dir() const { return impl_->dir; }

OcrEngine::Stats OcrEngine::stats() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return Stats{impl_->created, impl_->pixels_in_flight, impl_->peak_pixels};
}

OcrResult OcrEngine::recognize(std::string_view bytes) {
  ImageHeader header = usable_image_header(bytes);
  struct Admission {
    Impl& impl;
    std::size_t charge;
    ~Admission() { impl.leave(charge); }
  } admission{*impl_, impl_->admit(std::size_t{header.width} * header.height)};

  PixPtr grey = prepare(bytes, header);
  PixPtr clean = cleaned(grey.get());
  PixPtr bin = binarized(clean.get());
  OcrResult result;
  {
    // zbar finds QR and linear codes in the grey picture; libdmtx needs the
    // clean black and white one.
    PixPtr bin8 = checked(pixConvert1To8(nullptr, bin.get(), 255, 0), "图片转换失败");
    std::vector<unsigned char> g = packed_grey(grey.get());
    std::vector<unsigned char> b = packed_grey(bin8.get());
    result.codes =
        read_codes(g.data(), b.data(), pixGetWidth(grey.get()), pixGetHeight(grey.get()));
  }

  std::unique_ptr<Reader> reader = impl_->acquire();
  tesseract::TessBaseAPI* api = reader->text.get();
  struct Return {
    Impl& impl;
    std::unique_ptr<Reader>& reader;
    ~Return() {
      reader->text->Clear();
      // A second pass that failed half-way must not leave its mode behind.
      reader->text->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
      impl.release(std::move(reader));
    }
  } give_back{*impl_, reader};

  const OcrSteps& steps = impl_->steps;
  PixPtr page = std::move(clean);
  if (steps.upscale) {
    int longer = std::max(pixGetWidth(page.get()), pixGetHeight(page.get()));
    if (longer < OCR_SMALL_SIDE) {
      float scale = std::min(3.0f, static_cast<float>(OCR_SMALL_SIDE) / static_cast<float>(longer));
      if (Pix* up = pixScaleGrayLI(page.get(), scale, scale)) page.reset(up);
    }
  }
  // The picture turned by `turns` quarters and, when asked, straightened
  // (after turning: the skew search looks for lines of text running across).
  auto turned = [&](int turns) {
    PixPtr out = turns == 0 ? PixPtr(pixClone(page.get()))
                            : checked(pixRotateOrth(page.get(), turns), "图片方向校正失败");
    if (steps.deskew) {
      if (Pix* straight = pixDeskew(out.get(), 0)) out.reset(straight);
    }
    return out;
  };
  auto read = [&](Pix* pix, tesseract::PageSegMode mode, int& confidence) {
    api->SetPageSegMode(mode);
    api->SetImage(pix);  // drops an earlier read's layout
    api->SetSourceResolution(300);
    return read_lines(*api, confidence);
  };
  Orientation orientation;
  if (reader->osd) {
    // The model needs characters, not detail: a large picture is judged at
    // half size, for a third of the time.
    int longer = std::max(pixGetWidth(page.get()), pixGetHeight(page.get()));
    PixPtr half = longer >= 1600 ? PixPtr(pixScaleGrayLI(page.get(), 0.5f, 0.5f)) : nullptr;
    orientation = detect_orientation(*reader->osd, half ? half.get() : page.get());
  }
  bool sure = orientation.confidence >= OCR_ORIENTATION_CONFIDENCE;
  PixPtr chosen = turned(sure ? orientation.turns : 0);
  int confidence = 0;
  result.lines = read(chosen.get(), tesseract::PSM_SPARSE_TEXT, confidence);
  // A weak vote for a turn is tried only when the picture as it came reads
  // poorly; the read with the higher confidence is kept.
  if (!sure && orientation.turns != 0 && confidence < OCR_SECOND_PASS_BELOW) {
    PixPtr other = turned(orientation.turns);
    int again = 0;
    std::vector<std::string> lines = read(other.get(), tesseract::PSM_SPARSE_TEXT, again);
    if (again > confidence) {
      result.lines = std::move(lines);
      confidence = again;
      chosen = std::move(other);
    }
  }
  if (steps.second_pass && confidence < OCR_SECOND_PASS_BELOW) {
    // Kept by what it reads with confidence, not by confidence alone: a read
    // that finds three lines of five at 85 is no better than all five at 80.
    auto weight = [](const std::vector<std::string>& lines, int conf) {
      std::size_t chars = 0;
      for (const std::string& l : lines) chars += text::length(l);
      return static_cast<double>(chars) * conf;
    };
    int again = 0;
    std::vector<std::string> lines = read(chosen.get(), tesseract::PSM_AUTO, again);
    if (weight(lines, again) > weight(result.lines, confidence)) result.lines = std::move(lines);
  }
  return result;
}

}  // namespace qb
