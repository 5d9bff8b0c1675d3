#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <system_error>

#include "desktop/folders.h"
#include "platform/error.h"
#include "warehouse/store/config.h"
#include "warehouse/store/unclassified.h"
#include "warehouse/journal/undo.h"

namespace qb::desktop {
namespace {

// Folders the program itself creates in a data directory (category folders,
// the unclassified store, undo snapshots, BOM lists, exports, backups,
// backgrounds, camera photos, page decorations).
const std::set<std::string>& own_folder_names() {
  static const std::set<std::string> names = [] {
    std::set<std::string> n{std::string(warehouse::unclassified::UNCAT_DIR),
                            std::string(warehouse::undo::SNAP_DIR),
                            "BOM清单",
                            "exports",
                            "backups",
                            "backgrounds",
                            "cache",
                            "decor"};
    for (const auto& category : warehouse::CATEGORIES) {
      n.insert(warehouse::safe_filename(category.label));
    }
    return n;
  }();
  return names;
}

}  // namespace

bool holds_no_user_data(const fs::path& data_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "settings.json" && entry.is_regular_file(ec)) continue;
    if (entry.is_directory(ec) && !entry.is_symlink(ec) && own_folder_names().count(name) &&
        fs::is_empty(entry.path(), ec) && !ec) {
      continue;
    }
    return false;
  }
  return !ec;
}

void ensure_data_dir(const Folders& folders) {
  const fs::path data_dir = folders.default_data_dir();
  fs::create_directories(data_dir);
  if (!folders.packaged) return;
  const fs::path sample = folders.res_dir / "data";
  std::error_code ec;
  if (!fs::is_directory(sample, ec)) return;
  // Saving a setting before the first look at the stock writes settings.json
  // (and an upload may leave an empty folder behind); that alone must not cost
  // the user the sample stock. Anything else means the user has been here.
  if (!holds_no_user_data(data_dir)) return;
  fs::copy(sample, data_dir, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
  if (ec) throw failure("复制示例数据失败: " + ec.message());
}

bool prepare_start(const Folders& folders, bool unpackaged_too) {
  if (folders.packaged) {
    setenv("BINHOLD_APP_DIR", folders.app_dir.c_str(), 1);
    setenv("BINHOLD_RES_DIR", folders.res_dir.c_str(), 1);
  } else if (!unpackaged_too) {
    return true;
  }
  try {
    ensure_data_dir(folders);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
  return true;
}

}  // namespace qb::desktop
