#pragma once
// The subcategory workbook store: one .xlsx workbook per subcategory that holds
// items, filed in the folder of the label's primary-owner category. This is
// the only reader and writer of those workbooks, and it enforces the stock
// rule that no row with a quantity that is not a positive number is written.
//
// Thread safety: a store holds only its data-directory path; any number of
// stores over one directory may be used from any threads. Every writer takes
// the directory's DataDirLock (recursive) for its whole read-change-write, so a
// caller that needs load + change + save to be atomic holds that lock around
// the three calls. Readers take no lock: workbooks are replaced by rename, so
// a reader sees either the old or the new file, never a half-written one.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace qb::warehouse {

namespace fs = std::filesystem;

// An item row: cell values in COMMON_FIELDS order. A cell is null (empty),
// text, a number or a boolean; dates read back as text.
using Row = std::vector<Json>;

// A new list: every row padded with "" / cut to nine cells and its quantity
// cell replaced by the quantity::sanitize_qty text; rows whose quantity is "0" are left
// out. The input is not changed.
std::vector<Row> clean_rows(const std::vector<Row>& rows);

// The quantity text a subcategory table keeps for `row` (quantity::sanitize_qty of its
// quantity cell, "" when it has none), or nullopt when the table leaves the
// row out (quantity "0"): the rule clean_rows applies, for one row.
std::optional<std::string> kept_qty(const Row& row);

// The value a cell is written as: objects and arrays (which a client may send)
// become their JSON text; null, text, numbers and booleans stay as they are.
Json workbook_cell(const Json& value);

// True when a file name ends in ".xlsx", in any letter case.
bool is_xlsx_name(std::string_view file_name);

// A cell as answers and lists show it: "" for an empty, false or zero cell,
// text as it is, "true" for true, other numbers as JSON text.
std::string shown_text(const Json& cell);

// The item rows of a workbook's active sheet from row 2 on, each padded with
// nulls to the sheet's width; rows whose cells are all null or blank text are
// skipped. Formula cells read as their text ("=A1*2"). Throws qb::Error
// (kFailure) when the file cannot be read.
std::vector<Row> read_item_rows(const fs::path& path);

struct Table {
  std::vector<std::string> headers;
  std::vector<Row> rows;
};

// A save prepared ahead of its moment: the workbook's new content already in a
// synced temp file beside it (or, when no row is left, its deletion to come).
// Nothing visible changes until commit(), so the slow part of a save can run
// while other steps of a change still decide whether it may land. Dropped
// without commit, it removes its temp file.
class StagedSave {
 public:
  StagedSave() = default;
  StagedSave(StagedSave&& other) noexcept;
  StagedSave& operator=(StagedSave&& other) noexcept;
  StagedSave(const StagedSave&) = delete;
  StagedSave& operator=(const StagedSave&) = delete;
  ~StagedSave();

  // Renames the temp file over the workbook and syncs its folder, or deletes
  // the workbook and its emptied folder. Takes the directory's lock. Returns
  // the workbook path. Throws qb::Error (kFailure); the old file stays then.
  fs::path commit();

 private:
  friend class ExcelStore;
  void drop() noexcept;
  fs::path data_dir_;
  fs::path path_;
  fs::path temp_;  // empty: the workbook is to be deleted
  bool pending_ = false;
};

class ExcelStore {
 public:
  // Creates the data directory (with missing parents). Throws qb::Error
  // (kFailure) when it cannot be created.
  explicit ExcelStore(fs::path data_dir);

  // Absolute.
  const fs::path& data_dir() const { return data_dir_; }

  // The workbook of a subcategory label: <data>/<safe category label>/
  // <safe subcat label>.xlsx, in the primary owner's folder. Throws
  // qb::not_found("子分类不存在: " + label) for a label that is in no list.
  fs::path subcat_path(std::string_view label) const;

  // The folder of a category key (exists only while it holds something).
  // Throws qb::not_found for an unknown key.
  fs::path owner_dir(std::string_view key) const;

  // headers: always the nine COMMON_FIELDS labels (the file's own header row
  // is not read); rows: as stored, blank rows skipped; no file gives no rows.
  Table load(std::string_view label) const;

  // Cleans the rows (clean_rows), then writes the workbook atomically, or,
  // when no row is left, deletes it and removes the category folder if that
  // became empty. `headers` is the header row (callers pass the nine labels);
  // rows are padded/cut to its width. Returns the workbook path in every case.
  // Throws not_found for an unknown label (before touching anything),
  // bad_input for a cell the workbook cannot hold (invalid UTF-8, text over
  // 32,767 characters), failure for I/O; on any throw the old file is intact.
  fs::path save(std::string_view label, const std::vector<std::string>& headers,
                const std::vector<Row>& rows);

  // The first half of save(), with its checks and errors: the workbook that
  // save would write, in a synced temp file; the deletion of an emptied one
  // waits for commit(). Takes no lock and changes no data file (it may create
  // the category folder): the caller holds the directory's lock until the
  // commit. Safe to run beside other work on another thread.
  StagedSave stage(std::string_view label, const std::vector<std::string>& headers,
                   const std::vector<Row>& rows) const;

  // Number of item rows (reads the workbook).
  size_t count(std::string_view label) const;

  // (label, count) for the labels of the category's list that hold rows, in
  // list order; a label filed under another owner is listed here too. Reads
  // each workbook. Unknown key: empty.
  std::vector<std::pair<std::string, size_t>> subcats_with_data(std::string_view key) const;

  // Sum of the counts of subcats_with_data(key).
  size_t category_total(std::string_view key) const;

  // Every label that holds rows with its count, each label once, in table
  // order of first appearance. Reads the workbooks (no cache).
  std::vector<std::pair<std::string, size_t>> all_subcat_counts() const;

 private:
  fs::path data_dir_;
};

}  // namespace qb::warehouse
