#pragma once
// Stand-ins for a camera session, shared by the camera tests and the camera
// benchmark: a private X server, image sequences as cameras, and xdotool at
// the preview window.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qb::test {

// A private Xvfb on a display number it picks itself (-displayfd); stopped
// when destroyed. display() is empty when it did not start.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

// An image-sequence camera in `folder`: `frames` links to `picture`, and the
// OpenCV source that plays them ("folder/f%03d.jpg", at most 1000 frames).
std::string still_sequence(const std::filesystem::path& folder,
                           const std::filesystem::path& picture, int frames);

// The id of the visible preview window, waiting up to `limit` for it to show;
// empty when it did not.
std::string find_capture_window(std::chrono::milliseconds limit);

// Presses each key (xdotool names: "space", "BackSpace", "Return", "Escape")
// in the window, `gap` apart so that the preview loop takes each on a frame of
// its own.
void press_keys(const std::string& window, const std::vector<std::string>& keys,
                std::chrono::milliseconds gap = std::chrono::milliseconds(300));

// Closes the window as a click on its close button does: the window
// manager's WM_DELETE_WINDOW message (there is no window manager on Xvfb).
void close_window(const std::string& window);

}  // namespace qb::test
