/*
 * Sums up a table rewrite as one log entry made from its rows before and after, and reads the
 * entries back. record() is make_entry() followed by append_entry(); a change that must know its
 * entry before the write happens calls the two apart. The append holds the data directory's lock,
 * while load() takes none.
 */
#include "warehouse/journal/activity.h"

#include "platform/atomic_file.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "warehouse/store/quantity.h"

namespace qb::warehouse::activity {
namespace {

long long total_qty(const std::vector<Row>& rows, size_t qty_col) {
  long long sum = 0;
  for (const Row& row : rows) {
    if (row.size() > qty_col) sum = quantity::add(sum, quantity::parse_qty(row[qty_col]));
  }
  return sum;
}

// The cases with an empty side come first, because 0 to 5 rows would also pass as more and 5 to 0
// as fewer. Equal counts fall through to the last word, 0 to 0 included.
const char* action_for(size_t old_count, size_t new_count) {
  if (old_count == 0 && new_count > 0) return "存入";
  if (old_count > 0 && new_count == 0) return "清空";
  if (new_count > old_count) return "新增";
  if (new_count < old_count) return "删除";
  return "修改";
}

}  // namespace

fs::path log_path(const fs::path& data_dir) { return data_dir / LOG_NAME; }

long long compute_qty_delta(const std::vector<Row>& before, const std::vector<Row>& after,
                            size_t qty_col) {
  return total_qty(after, qty_col) - total_qty(before, qty_col);
}

Json make_entry(std::string_view subcat, const std::vector<Row>& before,
                const std::vector<Row>& after, std::string_view path) {
  Json entry = Json::object();
  entry["time"] = local_now_text("%Y-%m-%d %H:%M:%S");
  entry["subcat"] = std::string(subcat);
  entry["action"] = action_for(before.size(), after.size());
  entry["old"] = before.size();
  entry["new"] = after.size();
  entry["qty_delta"] = compute_qty_delta(before, after);
  entry["path"] = std::string(path);
  return entry;
}

void append_entry(const fs::path& data_dir, const Json& entry) {
  DataDirLock lock(data_dir);
  jsonl::append(log_path(data_dir), entry);
}

Json record(const fs::path& data_dir, std::string_view subcat, const std::vector<Row>& before,
            const std::vector<Row>& after, std::string_view path) {
  Json entry = make_entry(subcat, before, after, path);
  append_entry(data_dir, entry);
  return entry;
}

std::vector<Json> load(const fs::path& data_dir, size_t limit) {
  std::vector<Json> all = jsonl::read_objects(log_path(data_dir));
  std::vector<Json> out;
  // i stays one past the element it reads, so the unsigned index cannot wrap below 0. Of 60
  // entries with limit 50 it takes elements 59 down to 10.
  for (size_t i = all.size(); i > 0 && out.size() < limit; --i)
    out.push_back(std::move(all[i - 1]));
  return out;
}

}  // namespace qb::warehouse::activity
