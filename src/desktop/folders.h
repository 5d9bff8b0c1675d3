#pragma once
// Where the program finds itself: app directory, resource directory and the
// default data directory, for a packaged (installed) or unpackaged start.

#include <filesystem>
#include <string>

namespace qb::desktop {

namespace fs = std::filesystem;

struct Folders {
  fs::path app_dir;  // holds data/ (default data directory and settings.json)
  fs::path res_dir;  // holds templates/, static/ and the sample data/
  fs::path askpass;  // the git password helper program
  bool packaged = false;
  fs::path default_data_dir() const { return app_dir / "data"; }
};

// What a start takes from its environment to place the app directory.
struct StartEnvironment {
  std::string app_dir;        // BINHOLD_APP_DIR: overrides any packaged app directory
  std::string xdg_data_home;  // XDG_DATA_HOME
  std::string home;           // HOME, else the user's home from the password database
};
StartEnvironment read_start_environment();

// Two installed layouts are packaged starts:
//  - portable (what `cmake --install --prefix DIR` lays out): the executable
//    with a `resources` folder beside it; the app directory is the
//    executable's folder;
//  - system (the Debian package): PREFIX/bin/quillbin with its resources in
//    PREFIX/share/quillbin. PREFIX is not the user's to write, so the app
//    directory is $XDG_DATA_HOME/quillbin, by default ~/.local/share/quillbin.
// In both, a non-empty `env.app_dir` names the app directory instead.
// Anything else is a start from the build or source tree, whose resources are
// the source tree's own. Throws when a system start finds no home folder.
Folders work_out_folders(const fs::path& executable, const StartEnvironment& env);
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
