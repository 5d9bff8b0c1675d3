#pragma once
// Cameras: the names of the machine's video devices, probing one index, and
// a capture run in the preview window.
//
// Index i is /dev/video<i> through OpenCV's V4L2 back end, unless
// QUILLBIN_CAMERA_SOURCES gives that index another OpenCV source (a video
// file, an image sequence, a network stream such as a phone's MJPEG address).
//
// Everything that needs OpenCV runs in the capture program quillbin-camera,
// a child process: the preview window (HighGUI, drawn with Qt, which must not
// share a process with the GTK desktop window) and the probes of the camera
// list. OpenCV brings some 170 shared libraries with it, whose pages the
// service would otherwise carry for its whole life. This header and the
// service pull in no OpenCV.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

namespace fs = std::filesystem;

// Camera indices 0 .. CAMERA_SLOTS-1 are listed and may be captured from.
inline constexpr int CAMERA_SLOTS = 9;

// The sources of QUILLBIN_CAMERA_SOURCES: entries "INDEX=SOURCE" separated by
// ";" or new lines (white space around each part ignored). An empty source
// leaves that index without a camera. Entries with an index outside 0..8 or
// without "=" are ignored; a later entry for an index replaces an earlier.
std::map<int, std::string> parse_camera_sources(std::string_view spec);

// The friendly names of the nodes below `sysfs_root` (/sys/class/video4linux)
// that capture video, in node number order. A node counts when its device
// file `dev_root`/videoN reports video capture (VIDIOC_QUERYCAP); when that
// file cannot be asked, its sysfs `index` 0 decides, which on UVC cameras is
// the capture node beside the metadata one. A missing root gives no names.
std::vector<std::string> v4l2_camera_names(const fs::path& sysfs_root, const fs::path& dev_root);

// One photo of a capture run, written to the cache folder.
struct CameraPhoto {
  fs::path path;
  int luminance = 0;  // 0..255, mean grey of the frame when it was taken
};

struct CaptureSpec {
  int index = 1;
  std::string name;  // shown in the window, "Cam <index>" when empty
  fs::path cache_dir;
  int max_photos = 30;
  int seconds = 180;
};

// Everything the domain needs of the cameras; one real implementation
// (make_camera) and fakes in tests. All calls may come from any thread.
class Camera {
 public:
  virtual ~Camera() = default;
  // Friendly names in capture-index order (see v4l2_camera_names).
  virtual std::vector<std::string> names() = 0;
  // True when index `index` opens and delivers a frame (up to 2 attempts of
  // up to 3 reads, 0.3 s apart). Releases the device before it returns.
  virtual bool probe(int index) = 0;
  // Runs the preview window until the user is done and returns the photos
  // kept, in capture order; empty when the camera cannot be opened or the
  // user kept none. Throws qb::Error (failure) with a Chinese message when
  // the window cannot be shown or its process dies; no photo file of the run
  // is left behind then.
  virtual std::vector<CameraPhoto> capture(const CaptureSpec& spec) = 0;
};

struct CameraSetup {
  std::map<int, std::string> sources;  // parse_camera_sources of the environment
  fs::path capture_program;            // quillbin-camera
  fs::path sysfs_root = "/sys/class/video4linux";
  fs::path dev_root = "/dev";
};

// The machine's cameras: names from sysfs, probes and capture runs in the
// capture program. Probes that overlap in time (the list's nine at once)
// share one run of run_probe_program.
std::shared_ptr<Camera> make_camera(CameraSetup setup);

// The setup from the environment: QUILLBIN_CAMERA_SOURCES, and the capture
// program quillbin-camera in `program_dir`.
CameraSetup camera_setup_from_environment(const fs::path& program_dir);

// Runs the capture program for `spec` (the child side of Camera::capture).
// `source` is the index's OpenCV source, empty for /dev/video<index>.
std::vector<CameraPhoto> run_capture_program(const fs::path& program, const CaptureSpec& spec,
                                             const std::string& source);

// Runs the capture program's probe of every index at once: one start of
// OpenCV (a third of a second of CPU) instead of one per index. `sources` as
// from parse_camera_sources; an index whose source is empty is not opened.
// Returns CAMERA_SLOTS flags, all false when the program cannot be started,
// fails, or runs past PROBE_TIME_LIMIT.
std::vector<bool> run_probe_program(const fs::path& program,
                                    const std::map<int, std::string>& sources);

// The probe program answers once every index answered or this long after it
// began, whichever comes first; a probe not done by then (a driver that
// hangs) counts as absent. Within the list's own wait of 4 s per index.
inline constexpr std::chrono::milliseconds PROBE_ANSWER_WITHIN{3000};
// Past this the probe program is killed.
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{10000};

// Names of photo files: "cam_" + milliseconds since the epoch + "_" + the
// photo's index in the run + ".jpg".
std::string camera_photo_name(long long epoch_ms, int index);
bool is_camera_photo_name(std::string_view name);

}  // namespace qb
