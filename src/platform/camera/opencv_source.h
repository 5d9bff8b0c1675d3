#pragma once
// OpenCV's side of the cameras, used by the capture program (probes and the
// preview window). Only files below platform/camera include OpenCV.

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

namespace qb::camera {

// Lowers OpenCV's own logging to errors (absent devices would warn on every
// scan).
void quiet_opencv_logging();

// Opens `source` (an OpenCV source given for the index) or else
// /dev/video<index> through the V4L2 back end. Returns false, with the
// capture released, when it does not open.
bool open_source(cv::VideoCapture& cap, int index, const std::string& source);

// Up to 2 attempts of opening and reading up to 3 frames, 0.3 s apart: true
// at the first frame read. The device is released before the return.
bool probe_source(int index, const std::string& source);

// The size the camera delivers: 1920x1080, 1280x1024, 1280x720 and 960x540
// are asked for in turn, each followed by 80 ms and one read; the first frame
// read gives its own size. 1280x720 when no read succeeds.
cv::Size pick_resolution(cv::VideoCapture& cap);

// Mean of the frame's grey conversion, truncated to 0..255.
int luminance_of(const cv::Mat& frame);

}  // namespace qb::camera
