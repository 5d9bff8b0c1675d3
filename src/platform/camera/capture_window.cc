#include "platform/camera/capture_window.h"

#include <fontconfig/fontconfig.h>

#include <chrono>
#include <opencv2/freetype.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/camera/opencv_source.h"

namespace qb::camera {
namespace {

const cv::Scalar BAR_COLOUR(10, 16, 28);
const cv::Scalar WHITE(255, 255, 255);
constexpr int FONT = cv::FONT_HERSHEY_SIMPLEX;
constexpr int WARNING_FRAMES = 40;
constexpr int MAX_FAILED_READS = 60;
constexpr int KEY_WAIT_MS = 30;

// Draws on a copy and blends it back, copy weight first.
template <typename Draw>
void translucent(cv::Mat& image, double copy_weight, Draw draw) {
  cv::Mat copy = image.clone();
  draw(copy);
  cv::addWeighted(copy, copy_weight, image, 1.0 - copy_weight, 0, image);
}

long long epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool window_closed() {
  try {
    return cv::getWindowProperty(WIN_TITLE, cv::WND_PROP_VISIBLE) < 1;
  } catch (const cv::Exception&) {
    return true;
  }
}

// The font file and face index fontconfig picks for Chinese sans-serif text;
// nullopt when no installed font has Chinese glyphs.
std::optional<std::pair<std::string, int>> chinese_font() {
  if (!FcInit()) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
  if (!pattern) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;
  std::optional<std::pair<std::string, int>> out;
  FcChar8* file = nullptr;
  FcCharSet* chars = nullptr;
  int index = 0;
  // fontconfig answers its best font even without the language: check that
  // it draws the window's words.
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
      FcPatternGetCharSet(match, FC_CHARSET, 0, &chars) == FcResultMatch &&
      FcCharSetHasChar(chars, 0x62CD) && FcCharSetHasChar(chars, 0x4EAE)) {  // 拍, 亮
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    out.emplace(reinterpret_cast<const char*>(file), index);
  }
  FcPatternDestroy(match);
  return out;
}

}  // namespace

Lettering::Lettering() {
  std::optional<std::pair<std::string, int>> font = chinese_font();
  if (!font) return;
  try {
    cv::Ptr<cv::freetype::FreeType2> ft = cv::freetype::createFreeType2();
    ft->loadFontData(font->first, font->second);
    freetype_ = ft;
  } catch (const cv::Exception&) {
    // Without the font the window speaks its ASCII words.
  }
}

Lettering& Lettering::get() {
  static Lettering lettering;
  return lettering;
}

cv::Size Lettering::size(const std::string& text, int height) const {
  int baseline = 0;
  if (freetype_) return freetype_->getTextSize(text, height, -1, &baseline);
  return cv::getTextSize(text, FONT, hershey_scale(height), 2, &baseline);
}

void Lettering::put(cv::Mat& image, const std::string& text, cv::Point origin, int height,
                    const cv::Scalar& colour) const {
  if (freetype_) {
    freetype_->putText(image, text, origin, height, colour, -1, cv::LINE_AA, true);
  } else {
    cv::putText(image, text, origin, FONT, hershey_scale(height), colour, 2, cv::LINE_AA);
  }
}

double Lettering::hershey_scale(int height) {
  // The simplex font's capitals stand about 22 pixels at scale 1.
  return height / 30.0;
}

std::string Lettering::pick(std::string_view chinese, std::string_view ascii) const {
  return std::string(chinese_text() ? chinese : ascii);
}

std::string sanitize_ascii(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0xC0 && c < 0xF8) {
      size_t want = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      size_t k = 1;
      while (k < want && i + k < text.size() &&
             (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) {
        ++k;
      }
      if (k == want) len = want;
    }
    out += (len == 1 && c >= 32 && c <= 126) ? static_cast<char>(c) : '?';
    i += len;
  }
  return out;
}

namespace {

// The luminance figure with its verdict, right-aligned in the top bar.
void draw_luminance(cv::Mat& image, int luminance, int bar) {
  const Lettering& l = Lettering::get();
  std::string lum = l.pick("亮度 ", "LUM ") + std::to_string(luminance);
  cv::Scalar lum_colour;
  if (luminance < LUM_DARK) {
    lum += l.pick(" 偏暗，请补光", " DARK - LIGHT?");
    lum_colour = cv::Scalar(0, 165, 255);
  } else if (luminance > LUM_BRIGHT) {
    lum += l.pick(" 偏亮，请遮光", " BRIGHT - SHADE?");
    lum_colour = cv::Scalar(0, 255, 255);
  } else {
    lum += l.pick(" 正常", " NORMAL");
    lum_colour = cv::Scalar(140, 255, 140);
  }
  constexpr int height = 18;
  l.put(image, lum, {image.cols - l.size(lum, height).width - 16, bar - 10}, height, lum_colour);
}

// The warning centred on its own dark plate below the top bar.
void draw_warning(cv::Mat& image, const std::string& warning, int bar) {
  const Lettering& l = Lettering::get();
  constexpr int height = 32;
  cv::Size tsize = l.size(warning, height);
  int x = (image.cols - tsize.width) / 2;
  int y = std::max(bar + 46, static_cast<int>(image.rows * 0.2));
  translucent(image, 0.7, [&](cv::Mat& m) {
    cv::rectangle(m, {x - 16, y - tsize.height - 10}, {x + tsize.width + 16, y + 8}, BAR_COLOUR,
                  cv::FILLED);
  });
  l.put(image, warning, {x, y}, height, cv::Scalar(0, 165, 255));
}

}  // namespace

void draw_hud(cv::Mat& image, const Hud& hud) {
  const int w = image.cols;
  const int h = image.rows;
  const int bar = std::max(54, h / 12);
  const int bottom_bar = std::max(52, h / 11);
  const int aa = cv::LINE_AA;

  translucent(image, 0.16, [&](cv::Mat& m) {
    int t = std::max(1, w / 900);
    for (int i = 1; i <= 2; ++i) {
      cv::line(m, {w * i / 3, 0}, {w * i / 3, h}, WHITE, t);
      cv::line(m, {0, h * i / 3}, {w, h * i / 3}, WHITE, t);
    }
  });
  translucent(image, 0.66, [&](cv::Mat& m) {
    cv::rectangle(m, {0, 0}, {w, bar}, BAR_COLOUR, cv::FILLED);
  });
  const Lettering& l = Lettering::get();
  cv::putText(image, "QUILLBIN", {14, 23}, FONT, 0.62, cv::Scalar(255, 180, 60), 2, aa);
  cv::putText(image, hud.device_line, {14, bar - 10}, FONT, 0.5, cv::Scalar(190, 205, 225), 1, aa);

  std::string count = l.chinese_text() ? "已拍 " + std::to_string(hud.shots) + " 张"
                                       : std::to_string(hud.shots) + " SHOT";
  constexpr int count_height = 20;
  int cw = l.size(count, count_height).width;
  cv::circle(image, {w - cw - 35, 22}, 6, cv::Scalar(50, 210, 100), cv::FILLED);
  l.put(image, count, {w - cw - 26, 30}, count_height, WHITE);

  draw_luminance(image, hud.luminance, bar);
  if (!hud.warning.empty()) draw_warning(image, hud.warning, bar);

  translucent(image, 0.66, [&](cv::Mat& m) {
    cv::rectangle(m, {0, h - bottom_bar}, {w, h}, BAR_COLOUR, cv::FILLED);
  });
  l.put(image,
        l.pick("[空格] 拍照    [退格] 删除上一张    [回车] 完成    [Esc] 放弃并退出",
               "[SPACE] CAPTURE   [BS] UNDO   [ENTER] DONE   [ESC] EXIT"),
        {14, h - bottom_bar / 2 + 7}, 20, WHITE);

  if (hud.flash) {
    cv::Mat white(image.size(), image.type(), WHITE);
    cv::addWeighted(image, 0.76, white, 0.24, 0, image);
  }
}

namespace {

// The photos of one run, stored in the cache folder as they are taken and
// reported to the caller one line each.
class Shots {
 public:
  Shots(const fs::path& dir, const std::function<void(const std::string&)>& report)
      : dir_(dir), report_(report) {}

  int count() const { return static_cast<int>(names_.size()); }

  // Stores the frame as the next photo; false when it could not be encoded
  // or stored (a photo that could not be stored is not taken).
  bool take(const cv::Mat& frame, int luminance) {
    std::vector<uchar> jpeg;
    if (!cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90})) return false;
    std::string name = camera_photo_name(epoch_ms(), count());
    try {
      write_file_atomic(dir_ / name,
                        std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    } catch (const std::exception&) {
      return false;
    }
    names_.push_back(name);
    report_("shot " + name + " " + std::to_string(luminance));
    return true;
  }

  void drop_last() {
    if (names_.empty()) return;
    std::error_code rm;
    fs::remove(dir_ / names_.back(), rm);
    report_("drop " + names_.back());
    names_.pop_back();
  }

  void drop_all() {
    while (!names_.empty()) drop_last();
  }

 private:
  fs::path dir_;
  const std::function<void(const std::string&)>& report_;
  std::vector<std::string> names_;
};

// MJPEG with a one-frame buffer keeps the preview current; not every source
// takes these, and the defaults serve.
void prefer_fresh_frames(cv::VideoCapture& cap) {
  try {
    cap.set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    cap.set(cv::CAP_PROP_BUFFERSIZE, 1);
  } catch (const cv::Exception&) {
  }
}

bool read_frame(cv::VideoCapture& cap, cv::Mat& frame) {
  try {
    return cap.read(frame) && !frame.empty();
  } catch (const cv::Exception&) {
    return false;
  }
}

void show_waiting() {
  cv::Mat waiting(540, 960, CV_8UC3, cv::Scalar(0, 0, 0));
  const Lettering& l = Lettering::get();
  l.put(waiting, l.pick("正在等待摄像头画面…", "Waiting for camera frame..."), {12, 30}, 22,
        cv::Scalar(0, 255, 0));
  cv::imshow(WIN_TITLE, waiting);
}

// The frame at display width, in colour.
cv::Mat display_copy(const cv::Mat& frame) {
  cv::Mat shown;
  int shown_h = DISPLAY_WIDTH * frame.rows / frame.cols;
  cv::resize(frame, shown, {DISPLAY_WIDTH, std::max(1, shown_h)});
  if (shown.channels() == 1) cv::cvtColor(shown, shown, cv::COLOR_GRAY2BGR);
  return shown;
}

// The warning a photo taken in poor light leaves on screen; "" in good light.
std::string light_warning(int luminance) {
  const Lettering& l = Lettering::get();
  if (luminance < LUM_DARK) return l.pick("！光线不足，请补光后重拍！", "!! LOW LIGHT !!");
  if (luminance > LUM_BRIGHT) return l.pick("！光线过强，请遮光后重拍！", "!! TOO BRIGHT !!");
  return "";
}

// The overlay's state across frames: a flash for one frame after a photo,
// a light warning for WARNING_FRAMES frames.
struct Overlay {
  Hud hud;
  bool flash = false;
  int warning_frames = 0;

  // Draws the overlay on the frame's display copy and shows it.
  void show(const cv::Mat& frame, int shots) {
    hud.luminance = luminance_of(frame);
    cv::Mat shown = display_copy(frame);
    hud.shots = shots;
    hud.flash = flash;
    flash = false;
    if (warning_frames > 0) {
      --warning_frames;
    } else {
      hud.warning.clear();
    }
    draw_hud(shown, hud);
    cv::imshow(WIN_TITLE, shown);
  }

  void photo_taken() {
    flash = true;
    if (std::string warning = light_warning(hud.luminance); !warning.empty()) {
      hud.warning = warning;
      warning_frames = WARNING_FRAMES;
    }
  }
};

// What a key does to the run: Enter ends it, Space takes a photo (the last
// allowed one ends it), Backspace drops the last photo, Esc drops them all and
// ends it. The end reason, or "" while the run goes on.
std::string on_key(int key, const cv::Mat& frame, Shots& shots, Overlay& overlay, int max_photos) {
  if (key == 13 || key == 10) return "done";
  if (key == 32) {
    if (!shots.take(frame, overlay.hud.luminance)) return "";
    overlay.photo_taken();
    return shots.count() >= max_photos ? "full" : "";
  }
  if (key == 8) {
    shots.drop_last();
  } else if (key == 27) {
    shots.drop_all();
    return "escape";
  }
  return "";
}

void close_capture(cv::VideoCapture& cap) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  try {
    cap.release();
    cv::destroyWindow(WIN_TITLE);
    cv::waitKey(1);
  } catch (const cv::Exception&) {
    // The run is over either way.
  }
}

}  // namespace

std::string run_capture_window(const CaptureSpec& spec, const std::string& source,
                               const std::function<void(const std::string&)>& report) {
  quiet_opencv_logging();
  cv::VideoCapture cap;
  if (!open_source(cap, spec.index, source)) return "unavailable";
  prefer_fresh_frames(cap);
  cv::Size res = pick_resolution(cap);
  Overlay overlay;
  overlay.hud.device_line =
      (spec.name.empty() ? "Cam " + std::to_string(spec.index) : sanitize_ascii(spec.name)) +
      "  |  " + std::to_string(res.width) + "x" + std::to_string(res.height);

  std::error_code ec;
  fs::create_directories(spec.cache_dir, ec);
  cv::namedWindow(WIN_TITLE, cv::WINDOW_NORMAL | cv::WINDOW_GUI_NORMAL);
  cv::resizeWindow(WIN_TITLE, DISPLAY_WIDTH, DISPLAY_WIDTH * res.height / std::max(1, res.width));

  Shots shots(spec.cache_dir, report);
  std::string reason = "time";
  int failed_reads = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(spec.seconds)) {
    cv::Mat frame;
    if (!read_frame(cap, frame)) {
      if (++failed_reads == 1) show_waiting();
      if (failed_reads >= MAX_FAILED_READS) {
        reason = "no_frames";
        break;
      }
      cv::waitKey(KEY_WAIT_MS);
      continue;
    }
    failed_reads = 0;
    overlay.show(frame, shots.count());

    int key = cv::waitKey(KEY_WAIT_MS);
    if (window_closed()) {
      shots.drop_all();
      reason = "closed";
      break;
    }
    if (key == -1) continue;
    if (std::string ended = on_key(key & 0xFF, frame, shots, overlay, spec.max_photos);
        !ended.empty()) {
      reason = ended;
      break;
    }
  }
  close_capture(cap);
  return reason;
}

}  // namespace qb::camera
