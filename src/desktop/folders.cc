#include "desktop/folders.h"

#include <unistd.h>

#include <system_error>

#ifndef QB_SOURCE_RESOURCES
#define QB_SOURCE_RESOURCES ""
#endif

namespace qb::desktop {

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

Folders work_out_folders(const fs::path& executable) {
  Folders f;
  fs::path exe_dir = fs::absolute(executable).parent_path();
  std::error_code ec;
  if (fs::is_regular_file(exe_dir / "resources" / "templates" / "index.html", ec)) {
    f.packaged = true;
    f.app_dir = exe_dir;
    f.res_dir = exe_dir / "resources";
  } else {
    f.packaged = false;
    f.app_dir = exe_dir;
    f.res_dir = fs::path(QB_SOURCE_RESOURCES);
  }
  return f;
}

}  // namespace qb::desktop
