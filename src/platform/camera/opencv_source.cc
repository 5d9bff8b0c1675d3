/*
 * Opens cameras through OpenCV, checks that they deliver pictures, settles their frame size and
 * measures brightness. Probing starts from open_source, which makes a refusal and an exception
 * look the same. A read counts only when it succeeds and leaves a non-empty frame, and OpenCV
 * exceptions while opening or reading become failed attempts.
 */
#include "platform/camera/opencv_source.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qb::camera {

void quiet_opencv_logging() {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
}

bool open_source(cv::VideoCapture& cap, int index, const std::string& source) {
  try {
    bool opened = source.empty() ? cap.open(index, cv::CAP_V4L2) : cap.open(source, cv::CAP_ANY);
    if (opened && cap.isOpened()) return true;
  } catch (const cv::Exception&) {
    // A back end that throws on open counts as one that does not open.
  }
  cap.release();
  return false;
}

bool probe_source(int index, const std::string& source) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Scoped to the attempt, so the device is closed before the pause and the next opening.
    cv::VideoCapture cap;
    if (!open_source(cap, index, source)) continue;
    cv::Mat frame;
    for (int i = 0; i < 3; ++i) {
      try {
        if (cap.read(frame) && !frame.empty()) return true;
      } catch (const cv::Exception&) {
        // An exception ends this attempt, while a plain failed read still leaves the remaining
        // tries.
        break;
      }
    }
  }
  return false;
}

cv::Size pick_resolution(cv::VideoCapture& cap) {
  static const cv::Size kSizes[] = {{1920, 1080}, {1280, 1024}, {1280, 720}, {960, 540}};
  for (const cv::Size& size : kSizes) {
    try {
      cap.set(cv::CAP_PROP_FRAME_WIDTH, size.width);
      cap.set(cv::CAP_PROP_FRAME_HEIGHT, size.height);
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      cv::Mat frame;
      if (cap.read(frame) && !frame.empty()) return frame.size();
    } catch (const cv::Exception&) {
      // Try the next size.
    }
  }
  return {1280, 720};
}

int luminance_of(const cv::Mat& frame) {
  if (frame.empty()) return 0;
  cv::Mat grey;
  if (frame.channels() == 3) {
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  } else if (frame.channels() == 4) {
    cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
  } else {
    grey = frame;
  }
  // The cast cuts the fraction: a mean of 200.7 becomes 200, which is not above LUM_BRIGHT.
  int lum = static_cast<int>(cv::mean(grey)[0]);
  return std::clamp(lum, 0, 255);
}

}  // namespace qb::camera
