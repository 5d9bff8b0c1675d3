/*
 * Lists video devices from sysfs and runs the capture program as a child process for probes and
 * photo runs, reading its line-based output. ProgramCamera ties these together: it resolves the
 * configured source of an index, lets overlapping probes share one child, and passes capture on to
 * run_capture_program. A child's answer counts only if it exits with 0, stays within its time
 * limit and reports its end. A failed probe means no cameras, whereas a failed capture removes the
 * run's photos and throws.
 */
#include "platform/camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/subprocess.h"
#include "platform/text.h"

namespace qb {
namespace {

// The number must fill the whole string: "12" gives 12, while "", "12x", " 12" and values beyond
// int give nullopt. "-1" is accepted, so callers check the range themselves.
std::optional<int> whole_number(std::string_view s) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The node number of "videoN", or nullopt for any other entry.
std::optional<int> video_node_number(const std::string& entry) {
  if (!entry.starts_with("video")) return std::nullopt;
  return whole_number(std::string_view(entry).substr(5));
}

// nullopt when the device file cannot be asked.
std::optional<bool> node_captures_video(const fs::path& dev) {
  int fd = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  v4l2_capability cap{};
  int rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  // `capabilities` describes the whole physical device and `device_caps` just this node. Without
  // this choice the metadata node of a camera would pass as a capture node, because its sibling
  // captures.
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

// A missing or empty file gives "", so a node without a readable `index` file does not count as
// "0" in v4l2_camera_names.
std::string first_line(const fs::path& file) {
  auto content = read_file(file);
  if (!content) return "";
  auto lines = text::split_lines(*content);
  return lines.empty() ? "" : text::trim(lines.front());
}

long long epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The milliseconds of a photo name, nullopt for other names.
std::optional<long long> photo_stamp(std::string_view name) {
  if (!is_camera_photo_name(name)) return std::nullopt;
  std::string_view rest = name.substr(4);
  long long ms = 0;
  std::from_chars(rest.data(), rest.data() + rest.find('_'), ms);
  return ms;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The index's configured source: nullopt when it is configured empty (no
// camera there), "" for its device.
std::optional<std::string> source_of(const CameraSetup& setup, int index) {
  auto it = setup.sources.find(index);
  if (it == setup.sources.end()) return "";
  if (it->second.empty()) return std::nullopt;
  return it->second;
}

// The mutex guards just `run_`; `setup_` is const, so names() and capture() need no lock.
class ProgramCamera : public Camera {
 public:
  explicit ProgramCamera(CameraSetup setup) : setup_(std::move(setup)) {}

  std::vector<std::string> names() override {
    return v4l2_camera_names(setup_.sysfs_root, setup_.dev_root);
  }

  // Each child run probes all the slots, so callers arriving while one is under way take their
  // flag from the same result. An index out of range or configured empty is answered without
  // starting a child.
  bool probe(int index) override {
    if (index < 0 || index >= CAMERA_SLOTS || !source_of(setup_, index)) return false;
    std::shared_future<std::vector<bool>> run;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // A run already answered is a past scan's: a new probe looks again.
      if (!run_.valid() || run_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // The lambda works on copies of the program path and sources, so the run does not touch
        // this object from its own thread.
        run_ = std::async(std::launch::async, [program = setup_.capture_program,
                                               sources = setup_.sources] {
                 return run_probe_program(program, sources);
               }).share();
      }
      // Copied under the lock and waited on outside it: other callers can join the run meanwhile,
      // and a later probe that replaces `run_` does not disturb this one.
      run = run_;
    }
    return run.get()[index];
  }

  std::vector<CameraPhoto> capture(const CaptureSpec& spec) override {
    auto source = source_of(setup_, spec.index);
    if (!source) return {};
    return run_capture_program(setup_.capture_program, spec, *source);
  }

 private:
  const CameraSetup setup_;
  std::mutex mutex_;
  std::shared_future<std::vector<bool>> run_;
};

}  // namespace

std::shared_ptr<Camera> make_camera(CameraSetup setup) {
  return std::make_shared<ProgramCamera>(std::move(setup));
}

std::map<int, std::string> parse_camera_sources(std::string_view spec) {
  std::map<int, std::string> out;
  size_t start = 0;
  // After the last entry `start` becomes size + 1, which ends the loop.
  while (start <= spec.size()) {
    size_t end = spec.find_first_of(";\n", start);
    if (end == std::string_view::npos) end = spec.size();
    std::string_view entry = spec.substr(start, end - start);
    start = end + 1;
    // Only the first "=" splits, so a source may contain more of them. "1=a.mp4; 2=" gives 1 the
    // source "a.mp4" and 2 an empty one, which source_of reads as no camera.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto index = whole_number(text::trim(entry.substr(0, eq)));
    if (!index || *index < 0 || *index >= CAMERA_SLOTS) continue;
    out[*index] = text::trim(entry.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> v4l2_camera_names(const fs::path& sysfs_root, const fs::path& dev_root) {
  // Directory order is arbitrary, and the map sorts by number, so video2 comes before video10.
  // Nodes that do not capture leave no gap: with video0 and video2 capturing, the result has two
  // names.
  std::map<int, std::string> by_node;
  std::error_code ec;
  for (fs::directory_iterator it(sysfs_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    auto node = video_node_number(entry);
    if (!node) continue;
    std::optional<bool> captures = node_captures_video(dev_root / entry);
    if (!captures) captures = first_line(it->path() / "index") == "0";
    if (!*captures) continue;
    by_node[*node] = first_line(it->path() / "name");
  }
  std::vector<std::string> names;
  for (auto& [node, name] : by_node) names.push_back(std::move(name));
  return names;
}

// Without the variable `sources` stays empty, and every index then stands for its own device. The
// sysfs and device roots keep their defaults.
CameraSetup camera_setup_from_environment(const fs::path& program_dir) {
  CameraSetup setup;
  if (const char* spec = std::getenv("QUILLBIN_CAMERA_SOURCES")) {
    setup.sources = parse_camera_sources(spec);
  }
  setup.capture_program = program_dir / "quillbin-camera";
  return setup;
}

std::string camera_photo_name(long long epoch_ms, int index) {
  return "cam_" + std::to_string(epoch_ms) + "_" + std::to_string(index) + ".jpg";
}

bool is_camera_photo_name(std::string_view name) {
  if (!name.starts_with("cam_") || !name.ends_with(".jpg")) return false;
  // 8 is the length of "cam_" plus ".jpg". The two cannot overlap, so a name that passed the check
  // above has at least 8 characters and the subtraction cannot wrap.
  std::string_view middle = name.substr(4, name.size() - 8);
  size_t sep = middle.find('_');
  if (sep == std::string_view::npos || sep == 0 || sep + 1 == middle.size()) return false;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Digits alone on both sides of the first "_" rule out further underscores and path separators,
  // so an accepted name stays inside the folder it is joined to. read_capture_report relies on
  // this.
  return digits(middle.substr(0, sep)) && digits(middle.substr(sep + 1));
}

std::vector<bool> run_probe_program(const fs::path& program,
                                    const std::map<int, std::string>& sources) {
  RunOptions options;
  options.time_limit = PROBE_TIME_LIMIT;
  // Sources go in on standard input, in the form parse_camera_sources reads,
  // so that no source can be taken for an option.
  for (const auto& [index, source] : sources) {
    options.input += std::to_string(index) + "=" + source + "\n";
  }
  std::vector<bool> present(CAMERA_SLOTS, false);
  RunResult run;
  try {
    run = run_process({program.string(), "probe"}, options);
  } catch (const Error&) {
    return present;  // a missing program finds no camera either
  }
  if (run.exit_code != 0 || run.timed_out) return present;
  std::vector<bool> said(CAMERA_SLOTS, false);
  bool ended = false;
  for (std::string_view line : text::split_lines(run.out)) {
    if (line == "end") ended = true;
    if (!line.starts_with("present ")) continue;
    auto index = whole_number(line.substr(8));
    if (index && *index >= 0 && *index < CAMERA_SLOTS) said[*index] = true;
  }
  // Without the "end" line the output may be cut short, so flags read so far are dropped in favour
  // of all false.
  return ended ? said : present;
}

namespace {

// What the capture child reported on its output.
struct CaptureReport {
  std::vector<std::pair<std::string, int>> photos;  // file name and luminance, in capture order
  std::string end_reason, error;
};

// The child names only files of its own making; anything else in its report
// is ignored, so a garbled line can never make us delete a file outside the
// run.
CaptureReport read_capture_report(const std::string& out) {
  // "shot cam_1700_0.jpg 93" adds a photo of luminance 93, and a later "drop cam_1700_0.jpg" takes
  // it out again. A missing or unreadable luminance becomes 0. "end" and "error" count only with
  // text after them, since run_capture_program tests both for being empty.
  CaptureReport report;
  for (std::string_view line : text::split_lines(out)) {
    std::string l(line);
    if (l.starts_with("shot ")) {
      std::string rest = l.substr(5);
      size_t sp = rest.find(' ');
      std::string name = rest.substr(0, sp);
      auto lum = sp == std::string::npos ? std::nullopt : whole_number(rest.substr(sp + 1));
      if (is_camera_photo_name(name)) report.photos.emplace_back(name, lum.value_or(0));
    } else if (l.starts_with("drop ")) {
      std::string name = l.substr(5);
      std::erase_if(report.photos, [&](const auto& p) { return p.first == name; });
    } else if (l.starts_with("end ")) {
      report.end_reason = l.substr(4);
    } else if (l.starts_with("error ")) {
      report.error = l.substr(6);
    }
  }
  return report;
}

// Removes the photos of a run that did not end well: those it reported and,
// unless it said what went wrong, any photo stamped since it started.
void remove_run_photos(const fs::path& cache_dir, const CaptureReport& report, long long started) {
  for (const auto& [name, lum] : report.photos) remove_quietly(cache_dir / name);
  // A child that reported an error was still in control, so its own list of photos is relied on
  // and the folder is not searched.
  if (!report.error.empty()) return;
  // A child that died can have written a photo it never reported.
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto stamp = photo_stamp(it->path().filename().string());
    if (stamp && *stamp >= started) remove_quietly(it->path());
  }
}

}  // namespace

std::vector<CameraPhoto> run_capture_program(const fs::path& program, const CaptureSpec& spec,
                                             const std::string& source) {
  std::vector<std::string> argv = {program.string(),
                                   "capture",
                                   "--index",
                                   std::to_string(spec.index),
                                   "--name",
                                   spec.name,
                                   "--cache",
                                   spec.cache_dir.string(),
                                   "--max",
                                   std::to_string(spec.max_photos),
                                   "--seconds",
                                   std::to_string(spec.seconds)};
  if (!source.empty()) {
    argv.push_back("--source");
    argv.push_back(source);
  }
  RunOptions options;
  // The run ends itself after its seconds; the margin covers opening the
  // camera and trying resolutions, so the limit only catches a hung child.
  options.time_limit = std::chrono::milliseconds((spec.seconds + 60) * 1000LL);
  // Taken before the child starts, so that photos it stamps are not older than this and
  // remove_run_photos can tell them from those of earlier runs.
  long long started = epoch_ms();
  RunResult run = run_process(argv, options);

  CaptureReport report = read_capture_report(run.out);
  // Exit code 0 alone is not enough: a run without an end reason is treated as failed and its
  // photos are removed. A good run with no photos left returns an empty list.
  bool ended =
      run.exit_code == 0 && !run.timed_out && !report.end_reason.empty() && report.error.empty();
  if (!ended) {
    remove_run_photos(spec.cache_dir, report, started);
    // The child's own message says the most, so it goes before the timeout and the exit code.
    if (!report.error.empty()) throw failure(report.error);
    if (run.timed_out) throw failure("拍照窗口长时间无响应，已关闭");
    throw failure("拍照窗口意外退出" +
                  (run.exit_code == -1 ? std::string("（被信号终止）")
                                       : "（退出码 " + std::to_string(run.exit_code) + "）"));
  }
  const auto& photos = report.photos;
  std::vector<CameraPhoto> out;
  for (const auto& [name, lum] : photos) out.push_back({spec.cache_dir / name, lum});
  return out;
}

}  // namespace qb
