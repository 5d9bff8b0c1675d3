#pragma once
// Camera intake: the list of cameras (scanned in parallel, kept 30 seconds)
// and capture runs whose photos are recognised and then deleted.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/camera.h"
#include "platform/json.h"

namespace qb::warehouse {

inline constexpr int LUM_DARK = 60;
inline constexpr int LUM_BRIGHT = 200;
inline constexpr std::chrono::seconds CAMERA_CACHE_TTL{30};
// A probe that has not answered by then counts as absent.
inline constexpr std::chrono::milliseconds PROBE_WAIT{4000};
inline constexpr int MAX_PHOTOS = 30;
inline constexpr int CAPTURE_SECONDS = 180;

struct CameraDevice {
  int index = 0;
  bool ok = false;   // a frame could be read
  std::string name;  // friendly name, or ""
};

Json to_json(const std::vector<CameraDevice>& devices);

// The lighting warning of photos with these luminances ("" when none is
// too dark or too bright).
std::string warn_light(const std::vector<int>& luminances);

struct CaptureResult {
  std::vector<std::vector<std::string>> groups;  // text lines per photo, in capture order
  // Per photo, in capture order: a small preview as a JPEG data URL (the
  // photo's file is gone once it was read), "" when it does not decode.
  std::vector<std::string> thumbs;
  std::string warn_light;
};

// The text lines of one photo; throws when the photo cannot be read.
using PhotoReader = std::function<std::vector<std::string>(std::string_view jpeg)>;

// The cameras of one service: the cached list and the one capture run that
// may be open at a time. Thread-safe.
class CameraHub {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CameraHub(std::shared_ptr<Camera> camera, Clock clock = std::chrono::steady_clock::now);

  // The nine devices (indices 0..8): the cached list when it is younger than
  // CAMERA_CACHE_TTL and `force` is false, else a fresh scan that replaces it.
  // A scan asks for the names and probes all indices at once, waiting at most
  // PROBE_WAIT for each; the k-th present index gets the k-th name.
  std::vector<CameraDevice> list(bool force);

  // Runs the preview window on `device` (its name taken from the cached list,
  // if any), then reads each photo in order with `read` (a photo that fails
  // gives an empty group), keeps a thumbnail of it and deletes its file. Throws qb::Error: bad
  // input when the index is outside 0..8 or no photo was kept ("摄像头 {device}
  // 不可用或未拍到照片"); conflict while another run is open; failure when
  // the window cannot be shown or dies. No photo file is left in the cache
  // folder afterwards.
  CaptureResult capture(const std::filesystem::path& data_dir, int device, const PhotoReader& read);

 private:
  std::vector<CameraDevice> scan();

  std::shared_ptr<Camera> camera_;
  Clock clock_;
  std::mutex mutex_;  // guards the cache below
  std::shared_ptr<const std::vector<CameraDevice>> devices_;
  std::chrono::steady_clock::time_point scanned_at_{};
  std::atomic<bool> capturing_{false};
};

}  // namespace qb::warehouse
