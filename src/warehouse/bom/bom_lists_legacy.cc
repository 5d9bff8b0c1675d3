// Reader of the BOM list file that earlier versions wrote (one JSON array of
// all lists), turning it into list workbooks.

#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/ids.h"
#include "warehouse/bom/bom_lists.h"
#include "warehouse/bom/bom_lists_internal.h"

namespace qb::warehouse::bom_internal {

// The store of earlier versions: one JSON array of all lists. When it holds lists, each becomes
// a workbook (an id and times filled in where missing) and the file is set
// aside as "bom_lists.json.migrated"; a failed rename lets the next read try
// again. Two lists of one name get distinct files ("name (2).xlsx") instead of
// the second overwriting the first.
void migrate_legacy(const fs::path& data_dir) {
  fs::path legacy = data_dir / std::string(bom::LEGACY_NAME);
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  DataDirLock lock(data_dir);
  std::optional<std::string> content = read_file(legacy);
  if (!content) return;
  Json lists = Json::parse(*content, nullptr, false);
  if (lists.is_discarded() || !lists.is_array() || lists.empty()) return;
  std::string now = local_now_text(TIME_FORMAT);
  for (Json list : lists) {
    if (!list.is_object()) continue;
    if (member_text(list, "id").empty()) list["id"] = uuid4_hex();
    if (!list.contains("created_at")) list["created_at"] = now;
    if (!list.contains("updated_at")) list["updated_at"] = list["created_at"];
    std::string stem = file_stem(member_text(list, "name"));
    fs::path target = list_dir(data_dir) / (stem + ".xlsx");
    for (int n = 2; fs::exists(target, ec); ++n) {
      target = list_dir(data_dir) / (stem + " (" + std::to_string(n) + ").xlsx");
    }
    list.erase("_path");
    bom::write_list_workbook(target, list);
  }
  fs::path moved = legacy;
  moved += ".migrated";
  fs::rename(legacy, moved, ec);
}

}  // namespace qb::warehouse::bom_internal
