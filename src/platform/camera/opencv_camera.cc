// The Camera of the service process: probing here (OpenCV's capture back
// ends only, no window system), capture runs in the child program.

#include "platform/camera.h"
#include "platform/camera/opencv_source.h"

#include <mutex>

namespace qb {
namespace {

class OpenCvCamera : public Camera {
 public:
  explicit OpenCvCamera(CameraSetup setup) : setup_(std::move(setup)) {}

  std::vector<std::string> names() override {
    return v4l2_camera_names(setup_.sysfs_root, setup_.dev_root);
  }

  bool probe(int index) override {
    static std::once_flag quiet;
    std::call_once(quiet, camera::quiet_opencv_logging);
    std::string source;
    if (auto it = setup_.sources.find(index); it != setup_.sources.end()) {
      if (it->second.empty()) return false;
      source = it->second;
    }
    return camera::probe_source(index, source);
  }

  std::vector<CameraPhoto> capture(const CaptureSpec& spec) override {
    std::string source;
    if (auto it = setup_.sources.find(spec.index); it != setup_.sources.end()) {
      if (it->second.empty()) return {};
      source = it->second;
    }
    return run_capture_program(setup_.capture_program, spec, source);
  }

 private:
  const CameraSetup setup_;
};

}  // namespace

std::shared_ptr<Camera> make_camera(CameraSetup setup) {
  return std::make_shared<OpenCvCamera>(std::move(setup));
}

}  // namespace qb
