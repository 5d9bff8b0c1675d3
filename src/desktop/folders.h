#pragma once
// Where the program finds itself: app directory, resource directory and the
// default data directory, for a packaged (installed) or unpackaged start.

#include <filesystem>

namespace qb::desktop {

namespace fs = std::filesystem;

struct Folders {
  fs::path app_dir;  // holds data/ (default data directory and settings.json)
  fs::path res_dir;  // holds templates/, static/ and the sample data/
  bool packaged = false;
  fs::path default_data_dir() const { return app_dir / "data"; }
};

// The installed layout is the executable with a `resources` folder beside it
// (what `cmake --install` lays out); anything else is a start from the build
// or source tree, whose resources are the source tree's own.
Folders work_out_folders(const fs::path& executable);

// Path of the running executable (/proc/self/exe).
fs::path executable_path();

// Creates the default data directory and, on a first packaged run only,
// copies the packaged sample data into it. Throws on a failed copy.
void ensure_data_dir(const Folders& folders);

}  // namespace qb::desktop
