#pragma once
// The preview window of a capture run (OpenCV HighGUI): live picture with an
// overlay, photos taken with the keyboard. Runs only in the capture program,
// never in the process of the GTK window.

#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>
#include <string>
#include <string_view>

#include "platform/camera.h"

namespace qb::camera {

inline constexpr const char* WIN_TITLE = "Binhold-Camera (SPACE=CAP BS=UNDO ENTER=DONE)";
inline constexpr int LUM_DARK = 60;
inline constexpr int LUM_BRIGHT = 200;
inline constexpr int DISPLAY_WIDTH = 960;

// The device name is drawn in ASCII: every character (UTF-8 code point, or
// stray byte) outside codes 32..126 becomes "?".
std::string sanitize_ascii(std::string_view text);

// How the overlay writes its hints and states: in Chinese with FreeType and
// the Chinese sans-serif font fontconfig finds, or, when no installed font has
// Chinese glyphs, in English with OpenCV's own font (which has ASCII only).
// One per process, made on first use; not for concurrent use.
class Lettering {
 public:
  static Lettering& get();
  bool chinese_text() const { return !freetype_.empty(); }
  // `chinese` when the overlay writes Chinese, else `ascii`.
  std::string pick(std::string_view chinese, std::string_view ascii) const;
  // Size of `text` drawn `height` pixels high.
  cv::Size size(const std::string& text, int height) const;
  // Draws `text` (UTF-8) with its baseline starting at `origin`.
  void put(cv::Mat& image, const std::string& text, cv::Point origin, int height,
           const cv::Scalar& colour) const;

 private:
  Lettering();
  static double hershey_scale(int height);
  cv::Ptr<cv::freetype::FreeType2> freetype_;
};

struct Hud {
  std::string device_line;  // printable device name or "Cam <i>", "  |  ", resolution
  int shots = 0;
  int luminance = 0;
  bool flash = false;   // first frame after a photo
  std::string warning;  // "" when none is active
};

// Draws the overlay on the display copy `image` (8-bit BGR).
void draw_hud(cv::Mat& image, const Hud& hud);

// Runs one capture run of `spec` from `source` (see open_source) until the
// user is done, the photo limit or the time limit. Every photo written to
// spec.cache_dir is reported through `report` as "shot NAME LUMINANCE", every
// photo removed again (Backspace, discarding) as "drop NAME". Returns why the
// run ended: "done", "full", "time", "no_frames", "escape", "closed" or
// "unavailable" (the camera did not open).
std::string run_capture_window(const CaptureSpec& spec, const std::string& source,
                               const std::function<void(const std::string&)>& report);

}  // namespace qb::camera
