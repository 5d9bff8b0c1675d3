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

// True when `data_dir` holds nothing but settings.json and empty folders of
// the names the program itself creates: a directory nobody has stocked yet.
bool holds_no_user_data(const fs::path& data_dir);

// Creates the default data directory and, on a first packaged run only (one
// whose default data directory holds no user data), copies the packaged
// sample data into it. Both the window and the browser mode call it. Throws
// on a failed copy.
void ensure_data_dir(const Folders& folders);

// What both programs do before the service starts: a packaged start passes its
// folders to the service (BINHOLD_APP_DIR, BINHOLD_RES_DIR) and seeds; an
// unpackaged one only creates the default data directory, and only when
// `unpackaged_too`. False, with the reason on stderr, when seeding failed.
bool prepare_start(const Folders& folders, bool unpackaged_too);

}  // namespace qb::desktop
