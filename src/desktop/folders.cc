/*
 * Decides which folders a start uses by looking at what lies around the executable: a resources
 * folder beside it, then share/quillbin next to its bin folder, and failing both the build or
 * source tree. The environment is first read into a StartEnvironment and handed over, so the
 * placing code does not look variables up itself.
 */
#include "desktop/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/error.h"

#ifndef QB_SOURCE_RESOURCES
#define QB_SOURCE_RESOURCES ""
#endif

namespace qb::desktop {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home_from_passwd() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives a return of 0 with found left null, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) {
    return {};
  }
  return pw.pw_dir;
}

bool holds_page(const fs::path& res_dir) {
  std::error_code ec;
  return fs::is_regular_file(res_dir / "templates" / "index.html", ec);
}

// Relative values of XDG_DATA_HOME are to be ignored, as the base-directory
// rules say; so is an empty one.
fs::path user_data_home(const StartEnvironment& env) {
  if (!env.xdg_data_home.empty() && fs::path(env.xdg_data_home).is_absolute()) {
    return env.xdg_data_home;
  }
  if (env.home.empty() || !fs::path(env.home).is_absolute()) {
    throw failure("找不到用户主目录，无法确定数据目录（可设置 BINHOLD_APP_DIR）");
  }
  return fs::path(env.home) / ".local" / "share";
}

}  // namespace

fs::path executable_path() {
  std::error_code ec;
  // A failed read ends as an empty path, not as an exception.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

StartEnvironment read_start_environment() {
  StartEnvironment env;
  env.app_dir = env_or_empty("BINHOLD_APP_DIR");
  env.xdg_data_home = env_or_empty("XDG_DATA_HOME");
  env.home = env_or_empty("HOME");
  if (env.home.empty()) env.home = home_from_passwd();
  return env;
}

Folders work_out_folders(const fs::path& executable, const StartEnvironment& env) {
  Folders f;
  const fs::path exe_dir = fs::absolute(executable).parent_path();
  // For /usr/bin/quillbin, exe_dir is /usr/bin and this is /usr/share/quillbin.
  const fs::path system_res = exe_dir.parent_path() / "share" / "quillbin";
  f.askpass = exe_dir / "quillbin-askpass";
  if (holds_page(exe_dir / "resources")) {
    f.packaged = true;
    f.app_dir = exe_dir;
    f.res_dir = exe_dir / "resources";
  } else if (exe_dir.filename() == "bin" && holds_page(system_res)) {
    f.packaged = true;
    f.res_dir = system_res;
    f.askpass = exe_dir.parent_path() / "libexec" / "quillbin" / "quillbin-askpass";
    // Worked out only without an override, because user_data_home can throw when no home is known.
    if (env.app_dir.empty()) f.app_dir = user_data_home(env) / "quillbin";
  } else {
    f.packaged = false;
    f.app_dir = exe_dir;
    f.res_dir = fs::path(QB_SOURCE_RESOURCES);
    // Leaves before the override below, so an unpackaged start keeps the executable's folder.
    return f;
  }
  if (!env.app_dir.empty()) f.app_dir = fs::absolute(env.app_dir);
  return f;
}

Folders work_out_folders(const fs::path& executable) {
  return work_out_folders(executable, read_start_environment());
}

}  // namespace qb::desktop
