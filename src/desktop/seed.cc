#include <system_error>

#include "desktop/folders.h"
#include "platform/error.h"

namespace qb::desktop {

void ensure_data_dir(const Folders& folders) {
  const fs::path data_dir = folders.default_data_dir();
  fs::create_directories(data_dir);
  if (!folders.packaged) return;
  const fs::path sample = folders.res_dir / "data";
  std::error_code ec;
  if (!fs::is_directory(sample, ec)) return;
  // Anything at all in the data directory (even settings.json or one empty
  // folder) means the user has been here: never seed over it.
  if (!fs::is_empty(data_dir)) return;
  fs::copy(sample, data_dir, fs::copy_options::recursive, ec);
  if (ec) throw failure("复制示例数据失败: " + ec.message());
}

}  // namespace qb::desktop
