#include "warehouse/store/item_workbook.h"

#include "platform/error.h"

namespace qb::warehouse {

std::vector<Row> read_item_rows_if_present(const fs::path& path) {
  if (!fs::exists(path)) return {};
  try {
    return read_item_rows(path);
  } catch (const Error&) {
    // Gone since the check: a concurrent save emptied it, which is no rows,
    // not a broken workbook.
    if (fs::exists(path)) throw;
  }
  return {};
}

}  // namespace qb::warehouse
