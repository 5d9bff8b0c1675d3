#pragma once
// The activity log: a short append-only journal of table rewrites that feeds
// the home page's summary of recent operations, in <data>/activity_log.jsonl.
// One entry per rewritten subcategory, keys in this order: time (local,
// "%Y-%m-%d %H:%M:%S"), subcat, action, old, new, qty_delta, path.
//
// The file is only appended to (one line in one write) or deleted whole.
// Readers skip blank and unreadable lines and take no lock.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::activity {

inline constexpr std::string_view LOG_NAME = "activity_log.jsonl";

// <data_dir>/activity_log.jsonl
fs::path log_path(const fs::path& data_dir);

// Sum of the quantities (quantity::parse_qty of cell `qty_col`; a row too short
// counts 0) of `after` minus the same sum over `before`.
long long compute_qty_delta(const std::vector<Row>& before, const std::vector<Row>& after,
                            size_t qty_col = 3);

// Appends one entry and returns it. `after` are the rows as the operation
// computed them (before the store dropped rows on saving). The action word
// follows the row counts only: "存入" (0 -> some), "清空" (some -> 0), "新增"
// (more), "删除" (fewer), "修改" (equal). The data directory must exist; a
// write failure throws qb::Error. Holds the directory's DataDirLock.
Json record(const fs::path& data_dir, std::string_view subcat, const std::vector<Row>& before,
            const std::vector<Row>& after, std::string_view path = "");

// The entry record() would append now, built without writing it: for a
// change that must name its entry before it replaces the workbook.
Json make_entry(std::string_view subcat, const std::vector<Row>& before,
                const std::vector<Row>& after, std::string_view path = "");

// Appends an entry built by make_entry as it is. Holds the DataDirLock.
void append_entry(const fs::path& data_dir, const Json& entry);

// The last `limit` readable entries of the file, newest first; no file gives
// an empty list.
std::vector<Json> load(const fs::path& data_dir, size_t limit = 50);

}  // namespace qb::warehouse::activity
