/*
 * Lists the cameras and runs capture sessions whose photos become text lines, thumbnails and a
 * lighting warning. list() answers from a cache under the mutex or calls scan(), which probes the
 * slots on detached threads that report to a shared board. capture() reads the device name from
 * that cache and does not scan, so a name is known only after an earlier list(). A separate atomic
 * flag admits one capture at a time, so an open window does not block listing.
 */
#include "warehouse/services/camera.h"

#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/thumbnail.h"

namespace qb::warehouse {
namespace {

// Results of one scan's probes. Shared with the probe threads, which may
// outlive the scan when a driver hangs.
struct ProbeBoard {
  std::mutex m;
  std::condition_variable cv;
  // An empty entry means no answer yet, which the waiting scan must tell apart from false. Guarded
  // by `m`.
  std::optional<bool> present[CAMERA_SLOTS];
};

void remove_quietly(const std::filesystem::path& p) {
  // The error_code overload reports a failed deletion without throwing, so cleanup can go on to
  // the next file.
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

Json to_json(const std::vector<CameraDevice>& devices) {
  Json out = Json::array();
  for (const CameraDevice& d : devices) {
    out.push_back(Json{{"index", d.index}, {"ok", d.ok}, {"name", d.name}});
  }
  return out;
}

std::string warn_light(const std::vector<int>& luminances) {
  int dark = 0, bright = 0;
  for (int lum : luminances) {
    // Both limits are exclusive: 59, 60 and 201 give one dark and one bright photo.
    if (lum < LUM_DARK) ++dark;
    if (lum > LUM_BRIGHT) ++bright;
  }
  std::string d = std::to_string(dark), b = std::to_string(bright);
  if (dark && bright) return "有 " + d + " 张过暗、" + b + " 张过亮，识别可能不准，建议补拍";
  if (dark) return "有 " + d + " 张照片环境过暗，识别可能不准，建议开灯补拍";
  if (bright) return "有 " + b + " 张照片过亮/反光，识别可能不准，建议避开强光补拍";
  return "";
}

CameraHub::CameraHub(std::shared_ptr<Camera> camera, Clock clock)
    : camera_(std::move(camera)), clock_(std::move(clock)) {}

std::vector<CameraDevice> CameraHub::list(bool force) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The age counts from the end of the last scan; at exactly 30 seconds the list is scanned
    // again.
    if (devices_ && !force && clock_() - scanned_at_ < CAMERA_CACHE_TTL) return *devices_;
  }
  // Scans without the mutex, so a slow driver does not hold up other callers. Two callers may scan
  // at once; the later one to finish sets the cache.
  auto devices = std::make_shared<const std::vector<CameraDevice>>(scan());
  std::lock_guard<std::mutex> g(mutex_);
  devices_ = devices;
  scanned_at_ = clock_();
  return *devices;
}

std::vector<CameraDevice> CameraHub::scan() {
  // Each thread owns a share of the board and of the camera, and captures no `this`, so a late
  // probe still has valid objects to write to.
  auto board = std::make_shared<ProbeBoard>();
  for (int i = 0; i < CAMERA_SLOTS; ++i) {
    // Detached: a probe stuck in a driver costs its wait, never the answer.
    std::thread([board, camera = camera_, i] {
      bool ok = false;
      // An exception that left the thread function would terminate the process.
      try {
        ok = camera->probe(i);
      } catch (...) {
        ok = false;
      }
      std::lock_guard<std::mutex> g(board->m);
      board->present[i] = ok;
      board->cv.notify_all();
    }).detach();
  }
  std::vector<std::string> names;
  try {
    names = camera_->names();
  } catch (...) {
    names.clear();  // no names, the list itself still stands
  }

  std::vector<CameraDevice> out;
  size_t next_name = 0;
  std::unique_lock<std::mutex> lk(board->m);
  for (int i = 0; i < CAMERA_SLOTS; ++i) {
    auto deadline = std::chrono::steady_clock::now() + PROBE_WAIT;
    // The wait releases the lock so that probes can store their results. All probes started
    // together, so later slots have usually answered by their turn, but nine hung slots would add
    // up to 36 seconds.
    board->cv.wait_until(lk, deadline, [&] { return board->present[i].has_value(); });
    CameraDevice d;
    d.index = i;
    d.ok = board->present[i].value_or(false);
    // Absent slots use up no name: with slots 0 and 2 present, the second name goes to slot 2.
    if (d.ok && next_name < names.size()) d.name = names[next_name++];
    out.push_back(std::move(d));
  }
  return out;
}

CaptureResult CameraHub::capture(const std::filesystem::path& data_dir, int device,
                                 const PhotoReader& read) {
  if (device < 0 || device >= CAMERA_SLOTS) {
    throw bad_input("摄像头编号必须是 0~" + std::to_string(CAMERA_SLOTS - 1) + " 的整数");
  }
  bool idle = false;
  // Test and set are one atomic step, so two simultaneous callers cannot both pass.
  if (!capturing_.compare_exchange_strong(idle, true)) {
    throw conflict("已有一个拍照窗口打开，请先在该窗口完成或退出拍照");
  }
  // Clears the flag on every way out, exceptions included. It is created only after the claim, so
  // a refused caller does not clear the flag of the running capture.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{capturing_};

  CaptureSpec spec;
  spec.index = device;
  spec.cache_dir = data_dir / "cache";
  spec.max_photos = MAX_PHOTOS;
  spec.seconds = CAPTURE_SECONDS;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (devices_) {
      for (const CameraDevice& d : *devices_) {
        if (d.index == device) spec.name = d.name;
      }
    }
  }
  std::vector<CameraPhoto> photos = camera_->capture(spec);
  if (photos.empty()) {
    throw bad_input("摄像头 " + std::to_string(device) + " 不可用或未拍到照片");
  }

  CaptureResult result;
  std::vector<int> luminances;
  size_t next = 0;
  try {
    // `next` lives outside the try block so that the handler knows which photos still have files
    // to delete.
    for (; next < photos.size(); ++next) {
      const CameraPhoto& photo = photos[next];
      luminances.push_back(photo.luminance);
      std::vector<std::string> lines;
      std::string thumb;
      try {
        auto bytes = read_file(photo.path);
        if (bytes) {
          if (auto small = jpeg_thumbnail(*bytes)) thumb = jpeg_data_url(*small);
          lines = read(*bytes);
        }
      } catch (const std::exception&) {
        lines.clear();  // an unreadable photo gives an empty group
      }
      remove_quietly(photo.path);
      // Groups and thumbnails are added for failed photos too, which keeps both lists aligned by
      // photo index.
      result.groups.push_back(std::move(lines));
      result.thumbs.push_back(std::move(thumb));
    }
  } catch (...) {
    for (; next < photos.size(); ++next) remove_quietly(photos[next].path);
    throw;
  }
  result.warn_light = warn_light(luminances);
  return result;
}

}  // namespace qb::warehouse
