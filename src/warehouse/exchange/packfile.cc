#include "warehouse/exchange/packfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "platform/zip_archive.h"
#include "warehouse/journal/activity.h"
#include "warehouse/intake/batch_parser.h"
#include "warehouse/bom/bom_lists.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/exchange/installation.h"
#include "warehouse/exchange/packfile_internal.h"
#include "warehouse/store/quantity.h"
#include "warehouse/store/unclassified.h"
#include "warehouse/journal/undo.h"

namespace qb::warehouse::packfile {

namespace {

constexpr size_t SKIP_MESSAGE_CHARS = 60;
constexpr std::string_view BOM_DIR = bom::DIR_NAME;
constexpr std::string_view UNCAT_LABEL = "未分类";

bool is_runtime_name(const std::string& name) {
  return std::find(std::begin(RUNTIME_NAMES), std::end(RUNTIME_NAMES), name) !=
         std::end(RUNTIME_NAMES);
}

// Regular files of a folder whose names end in ".xlsx", sorted by name.
std::vector<std::string> workbooks_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    std::string name = it->path().filename().string();
    if (it->is_regular_file(e) && is_xlsx_name(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Package workbooks come from outside: every read of one in this file first
// checks what the workbook would inflate to against the cap uploads have (a
// 0.5 MB workbook can inflate to 500 MB). The sizes its archive declares are
// enough, since the reader inflates no member past its declared size. It
// hides the store's own reader here on purpose.
std::vector<Row> read_item_rows(const fs::path& package_workbook) {
  if (std::optional<std::string> bytes = read_file(package_workbook)) {
    std::uint64_t inflated = 0;
    try {
      zipfile::ZipReader zip(*bytes);
      for (const zipfile::Entry& e : zip.entries()) inflated += e.size;
    } catch (const zipfile::ZipRefused&) {
      // Not a readable archive: the reader below says so.
    }
    if (inflated > intake::IMPORT_MAX_UNCOMPRESSED) {
      throw failure("表格解压后超过 " +
                    std::to_string(intake::IMPORT_MAX_UNCOMPRESSED >> 20) + " MB，不能导入");
    }
  }
  return warehouse::read_item_rows(package_workbook);
}

// Our own tables, uncapped: a table too large for the cap is still exported.
size_t count_rows(const fs::path& workbook) {
  try {
    return warehouse::read_item_rows(workbook).size();
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<std::string> segments_of(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string stem_of(const std::string& file) {
  return is_xlsx_name(file) ? file.substr(0, file.size() - 5) : file;
}

// A cell as text: empty for an empty cell.
std::string cell_text(const Row& row, size_t i) {
  return i < row.size() ? jsonl::text_of(row[i]) : "";
}

void add_count(Json& detail, const std::string& label, size_t n) {
  long long before =
      detail.contains(label) && detail[label].is_number() ? detail[label].get<long long>() : 0;
  detail[label] = before + static_cast<long long>(n);
}

// The id of a BOM list workbook, or "" when the file is not a list.
std::string bom_list_id(const fs::path& file) {
  std::optional<Json> list = bom::read_list_workbook(file);
  return list ? jsonl::text_of((*list)["id"]) : "";
}

constexpr std::string_view TEMP_PREFIX = "qb-package-";
constexpr std::string_view PARTIAL_MARK = ".partial-";

// A folder held with an exclusive lock on its own descriptor for as long as it
// is being filled. The lock ends with the process, however it ends, so a
// sweep at start can tell a folder left by a killed run (lock free) from one
// another running process is still filling (lock held).
class HeldFolder {
 public:
  // Creates `path` and locks it; throws qb::Error (failure) when it cannot.
  // The folder is made and locked under a name no sweep looks at, then moved
  // to `path`, so a sweep never sees it unlocked.
  explicit HeldFolder(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    fs::path staging = path_.parent_path() / ("~" + path_.filename().string());
    if (!ec) fs::create_directory(staging, ec);
    if (ec) throw failure("无法创建文件夹: " + path_.string() + ": " + ec.message());
    fd_ = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0 || ::rename(staging.c_str(), path_.c_str()) != 0) {
      std::string why = std::strerror(errno);
      if (fd_ >= 0) ::close(fd_);
      fs::remove(staging, ec);
      throw failure("无法创建文件夹: " + path_.string() + ": " + why);
    }
  }
  ~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Removes `dir` when no living process holds it (see HeldFolder); answers
// whether it was removed.
bool remove_if_abandoned(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  std::error_code ec;
  if (free) fs::remove_all(dir, ec);
  ::close(fd);
  return free && !ec;
}

// Removes a temporary folder whatever happens.
struct TempFolder {
  HeldFolder held;
  const fs::path& path;
  TempFolder()
      : held(fs::temp_directory_path() / (std::string(TEMP_PREFIX) + uuid4_hex())),
        path(held.path()) {}
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Copies the data directory into `dest`, leaving out the folders of `skip`
// (earlier exports and backups: a backup of the stock, not of its copies).
void copy_tree(const fs::path& from, const fs::path& dest, const std::vector<fs::path>& skip) {
  std::error_code ec;
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) throw failure(from.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw failure(from.string() + ": " + ec.message());
    const fs::path& src = it->path();
    if (std::any_of(skip.begin(), skip.end(), [&](const fs::path& s) {
          std::error_code e;
          return fs::equivalent(src, s, e);
        })) {
      it.disable_recursion_pending();
      continue;
    }
    fs::path target = dest / src.lexically_relative(from);
    fs::file_status st = it->symlink_status(ec);
    if (ec) throw failure(src.string() + ": " + ec.message());
    if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
    } else if (fs::is_symlink(st)) {
      fs::copy_symlink(src, target, ec);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(src, target, ec);
    }
    if (ec) throw failure(src.string() + ": " + ec.message());
  }
}

// The copy is made under a hidden name and renamed when whole, so a backup
// folder that carries its final name is always complete, even after a crash.
fs::path take_backup(const fs::path& data_dir, const fs::path& backup_root) {
  fs::path root = backup_root / std::string(BACKUP_ROOT_REL);
  const std::string base = "quillbin_data_" + local_now_text("%Y%m%d_%H%M%S");
  fs::path partial = root / ("." + base + std::string(PARTIAL_MARK) + uuid4_hex().substr(0, 8));
  try {
    std::error_code ec;
    HeldFolder held(partial);
    copy_tree(
        data_dir, partial,
        {root, data_dir / std::string(EXPORT_SUBDIR), data_dir / std::string(BACKUP_ROOT_REL)});
    for (int n = 1;; ++n) {
      fs::path dest = root / (n == 1 ? base : base + "_" + std::to_string(n));
      if (fs::exists(dest, ec)) continue;
      fs::rename(partial, dest, ec);
      if (ec) throw failure(dest.string() + ": " + ec.message());
      return dest;
    }
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove_all(partial, ec);
    throw bad_input(std::string("备份数据目录失败，未做任何修改: ") + e.what());
  }
}

const re::Regex& subcat_separators() {
  static const re::Regex kSeparators(R"([\s\-—/]+)");
  return kSeparators;
}

// Normalised subcategory name: white space, "-", "—" and "/" removed, then
// lower-cased.
std::string _norm_subcat(std::string_view name) {
  return text::lower(subcat_separators().replace(name, ""));
}

std::string find_subcat_in_category(const std::string& folder, const std::string& stem) {
  std::string folder_key = _norm_subcat(folder);
  std::vector<std::string_view> candidates;
  for (const Category& c : CATEGORIES) {
    if (_norm_subcat(c.label) != folder_key) continue;
    candidates.insert(candidates.end(), c.subcats.begin(), c.subcats.end());
  }
  for (std::string_view s : candidates) {
    if (s == stem) return std::string(s);
  }
  std::string stem_key = _norm_subcat(stem);
  for (std::string_view s : candidates) {
    if (_norm_subcat(s) == stem_key) return std::string(s);
  }
  return "";
}

std::string find_subcat(const std::string& name) {
  for (const Category& c : CATEGORIES) {
    for (std::string_view s : c.subcats) {
      if (s == name) return std::string(s);
    }
  }
  std::string key = _norm_subcat(name);
  for (const Category& c : CATEGORIES) {
    for (std::string_view s : c.subcats) {
      if (_norm_subcat(s) == key) return std::string(s);
    }
  }
  return "";
}

// The four keys rows merge by: name, brand, package and spec, trimmed.
using FourKey = std::array<std::string, 4>;

FourKey four_key(const Row& row) {
  return {text::trim(cell_text(row, col::NAME)), text::trim(cell_text(row, col::BRAND)),
          text::trim(cell_text(row, col::PACKAGE)), text::trim(cell_text(row, col::SPEC))};
}

// Every cell but the quantity: package rows that agree in all of them are one
// item and add up; rows that differ in location, datasheet or note stay apart.
std::string all_but_qty(const Row& row) {
  std::string out;
  for (size_t i = 0; i < COMMON_FIELDS.size(); ++i) {
    if (i != col::QTY) out += text::trim(cell_text(row, i)) + '\x1f';
  }
  return out;
}

std::string where(const std::string& entry, size_t index) {
  return "数据包中「" + entry + "」第 " + std::to_string(index + 1) + " 个数据行";
}

constexpr std::string_view UNCHANGED = "，未做任何修改";

// The quantity text a package row brings: its stored form, or "10" for an
// empty cell or the number zero. Anything else the quantity rule refuses
// (a negative, an exponent, more than the limit, no number) refuses the
// package, naming the entry and the row.
std::string package_qty(const Row& row, const std::string& entry, size_t index) {
  static const Json kNull;
  const Json& v = row.size() > col::QTY ? row[col::QTY] : kNull;
  if (v.is_number() && v.get<double>() == 0.0) return "10";
  quantity::CheckedStored checked = quantity::check_stored(v);
  if (checked.empty) return "10";
  if (!checked.problem.empty()) {
    throw bad_input(quantity::refusal(where(entry, index), v, checked.problem) +
                    std::string(UNCHANGED));
  }
  return checked.text;
}

// A package row as a table row: nine cells, the quantity in its stored form.
Row package_row(Row row, const std::string& entry, size_t index) {
  std::string qty = package_qty(row, entry, index);
  row.resize(COMMON_FIELDS.size(), Json(""));
  for (Json& cell : row) {
    if (cell.is_null()) cell = "";
  }
  row[col::QTY] = qty;
  return row;
}

bool is_whole_text(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The rows of a workbook entry; a workbook that cannot be read refuses the
// whole package.
std::vector<Row> entry_rows(const std::string& entry, const fs::path& file) {
  try {
    return read_item_rows(file);
  } catch (const std::exception& e) {
    throw bad_input("数据包中的「" + entry + "」已损坏，无法读取（" +
                    text::take(e.what(), SKIP_MESSAGE_CHARS) + "）" + std::string(UNCHANGED));
  }
}

// One table the import changes: its rows before, its rows as worked out so
// far, and what the package did to it.
struct Work {
  std::string label;
  std::vector<Row> before;
  std::vector<Row> rows;
  std::map<FourKey, size_t> existing;   // first old row of each four keys
  std::map<std::string, size_t> fresh;  // rows this package added, by their other cells
  size_t added = 0, merged = 0, replaced = 0;
};

// One import run. Every workbook of the package is read, checked and worked
// into the tables it changes in memory first; nothing is written until all
// of it has passed, and then the backup comes before the first write.
class Importer {
 public:
  Importer(const fs::path& data_dir, bool restore)
      : data_dir_(data_dir), store_(data_dir), restore_(restore) {
    for (const Json& list : bom::list_lists(data_dir)) bom_ids_.insert(jsonl::text_of(list["id"]));
  }

  void read(const std::string& name, const fs::path& file) {
    std::vector<std::string> segments = segments_of(name);
    const std::string& file_name = segments.back();
    if (segments.size() >= 2 && segments.front() == BOM_DIR) {
      entry_rows(name, file);
      boms_.emplace_back(file, file_name);
    } else if (file_name.rfind("undo-", 0) == 0 || segments.front() == undo::SNAP_DIR) {
      return;  // undo snapshots never travel
    } else if (file_name == unclassified::UNCAT_FILE || segments.front() == UNCAT_LABEL) {
      unclassified_rows(name, entry_rows(name, file));
    } else {
      std::string subcat = detail::resolve_subcat(name);
      if (!subcat.empty()) {
        subcat_rows(name, subcat, entry_rows(name, file));
      } else {
        unknown_rows(name, stem_of(file_name), entry_rows(name, file));
      }
    }
  }

  // Labels of the tables whose rows the package holds unchanged: merging
  // would double them.
  std::vector<std::string> same_tables() const { return same_; }

  Json write(const fs::path& backup_root) {
    fs::path backup = backup_root.empty() ? fs::path() : take_backup(data_dir_, backup_root);
    const char* action = restore_ ? "恢复数据包" : "导入数据包";
    for (Work& w : works_) {
      if (same_rows(w.rows, w.before)) continue;
      fs::path path = store_.save(w.label, header_labels(), w.rows);
      activity::record(data_dir_, w.label, w.before, w.rows, path.string());
      undo::push(data_dir_, {undo::Snapshot{w.label, w.before, w.rows}}, action);
    }
    if (uncat_ && !same_rows(uncat_->rows, uncat_->before)) {
      std::vector<std::string> headers(unclassified::HEADERS.begin(), unclassified::HEADERS.end());
      unclassified::save_all(data_dir_, headers, uncat_->rows);
      undo::push(data_dir_,
                 {undo::Snapshot{std::string(undo::UNCAT_KEY), uncat_->before,
                                 unclassified::load(data_dir_).rows}},
                 restore_ ? "恢复数据包(未分类)" : "导入数据包(未分类)");
    }
    for (const auto& [file, name] : boms_) bom_list(file, name);

    Json tables = Json::array();
    for (const Work* w : table_order_) {
      tables.push_back(Json{{"label", w->label},
                            {"added", w->added},
                            {"merged", w->merged},
                            {"replaced", w->replaced}});
    }
    Json out = Json::object();
    out["ok"] = true;
    out["mode"] = restore_ ? "restore" : "merge";
    out["subcats"] = detail_.size();
    out["items"] = items_;
    out["bom_lists"] = bom_copied_;
    out["bom_lists_skipped"] = bom_skipped_;
    out["backup"] = backup.string();
    out["detail"] = detail_;
    out["tables"] = tables;
    return out;
  }

 private:
  void unclassified_rows(const std::string& entry, const std::vector<Row>& rows) {
    Work& w = uncat_work(true);
    for (size_t i = 0; i < rows.size(); ++i) {
      Row row = package_row(rows[i], entry, i);
      row.resize(unclassified::HEADERS.size(), Json(""));
      if (rows[i].size() > 9) row[9] = rows[i][9].is_null() ? Json("") : rows[i][9];
      w.rows.push_back(std::move(row));
      ++w.added;
    }
    add_count(detail_, std::string(UNCAT_LABEL), rows.size());
    items_ += rows.size();
  }

  void subcat_rows(const std::string& entry, const std::string& subcat,
                   const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::vector<Row> incoming;
    for (size_t i = 0; i < rows.size(); ++i) incoming.push_back(package_row(rows[i], entry, i));
    Work& w = work(subcat);
    if (same_as_stock(w, incoming)) same_.push_back(subcat);
    size_t added = 0;
    for (size_t i = 0; i < incoming.size(); ++i) added += take(w, incoming[i], entry, i);
    add_count(detail_, subcat, added);
    items_ += added;
  }

  // A workbook named after no subcategory: rows whose subcategory cell names
  // one join it, the others wait among the unclassified items.
  void unknown_rows(const std::string& entry, const std::string& name,
                    const std::vector<Row>& rows) {
    std::vector<std::pair<std::string, std::vector<std::pair<Row, size_t>>>> groups;
    std::vector<Row> leftovers;
    for (size_t i = 0; i < rows.size(); ++i) {
      Row row = package_row(rows[i], entry, i);
      std::string subcat = find_subcat(cell_text(row, col::SUBCAT));
      if (subcat.empty()) {
        row.resize(unclassified::HEADERS.size(), Json(""));
        row[9] = "[原分类:" + name + "]";
        leftovers.push_back(std::move(row));
        continue;
      }
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const auto& g) { return g.first == subcat; });
      if (group == groups.end()) group = groups.insert(groups.end(), {subcat, {}});
      group->second.emplace_back(std::move(row), i);
    }
    for (auto& [subcat, group_rows] : groups) {
      Work& w = work(subcat);
      size_t added = 0;
      for (const auto& [row, i] : group_rows) added += take(w, row, entry, i);
      add_count(detail_, subcat, added);
      items_ += added;
    }
    if (leftovers.empty()) return;
    Work& w = uncat_work(false);
    for (Row& row : leftovers) w.rows.push_back(std::move(row));
    w.added += leftovers.size();
    add_count(detail_, name + "→" + std::string(UNCAT_LABEL), leftovers.size());
    items_ += leftovers.size();
  }

  // Puts one checked package row into a table: a restore appends it as it
  // is; a merge adds its quantity to the first old row of the same four keys
  // (which keeps its other cells), else to a row this package already added
  // with the same other cells, else appends it whole. Answers 1 for a row
  // appended, 0 for one merged.
  size_t take(Work& w, Row row, const std::string& entry, size_t index) {
    if (!restore_) {
      row[col::SUBCAT] = w.label;
      const size_t* into = nullptr;
      if (auto it = w.existing.find(four_key(row)); it != w.existing.end()) {
        into = &it->second;
      } else if (auto added = w.fresh.find(all_but_qty(row)); added != w.fresh.end()) {
        into = &added->second;
      }
      if (into != nullptr) {
        Row& target = w.rows[*into];
        target[col::QTY] = sum(target[col::QTY], row[col::QTY].get<std::string>(), entry, index);
        ++w.merged;
        return 0;
      }
      w.fresh.emplace(all_but_qty(row), w.rows.size());
    }
    w.rows.push_back(std::move(row));
    ++w.added;
    return 1;
  }

  // An old quantity plus a package quantity, never below either: whole
  // numbers add exactly, a fraction an older version stored adds as a
  // decimal. A sum beyond the limit refuses the package.
  static std::string sum(const Json& have, const std::string& added, const std::string& entry,
                         size_t index) {
    std::string old_text = quantity::sanitize_qty(have);
    std::string out;
    if (is_whole_text(old_text) && is_whole_text(added)) {
      long long total =
          quantity::add(quantity::parse_qty(Json(old_text)), quantity::parse_qty(Json(added)));
      if (total <= quantity::LIMIT) out = std::to_string(total);
    } else {
      double total = quantity::read_decimal(Json(old_text)).value_or(0) +
                     quantity::read_decimal(Json(added)).value_or(0);
      if (total <= static_cast<double>(quantity::LIMIT)) out = quantity::sanitize_qty(Json(total));
    }
    if (out.empty()) {
      throw bad_input(where(entry, index) + "合并后数量超过上限 " +
                      std::to_string(quantity::LIMIT) + std::string(UNCHANGED));
    }
    return out;
  }

  // The table's stock is the package's rows: merging would double it. The
  // subcategory cell does not count (older versions left it empty).
  static bool same_as_stock(const Work& w, const std::vector<Row>& incoming) {
    std::vector<Row> stock = clean_rows(w.before);
    if (stock.empty() || stock.size() != incoming.size()) return false;
    for (size_t r = 0; r < stock.size(); ++r) {
      for (size_t c = 0; c < COMMON_FIELDS.size(); ++c) {
        if (c != col::SUBCAT && !same_cell(stock[r], incoming[r], c)) return false;
      }
    }
    return true;
  }

  static bool same_cell(const Row& a, const Row& b, size_t c) {
    return text::trim(cell_text(a, c)) == text::trim(cell_text(b, c));
  }

  // Equal as the tables show them: an empty cell and "" alike.
  static bool same_rows(const std::vector<Row>& a, const std::vector<Row>& b) {
    if (a.size() != b.size()) return false;
    for (size_t r = 0; r < a.size(); ++r) {
      size_t width = std::max(a[r].size(), b[r].size());
      for (size_t c = 0; c < width; ++c) {
        if (cell_text(a[r], c) != cell_text(b[r], c)) return false;
      }
    }
    return true;
  }

  Work& work(const std::string& label) {
    for (Work& w : works_) {
      if (w.label == label) return w;
    }
    Work w;
    w.label = label;
    w.before = store_.load(label).rows;
    if (restore_) {
      w.replaced = w.before.size();
    } else {
      w.rows = w.before;
      for (size_t r = 0; r < w.rows.size(); ++r) {
        // Only a row with a quantity to add to takes a merge; the store
        // leaves the others out when it writes the table.
        if (quantity::sanitize_qty(w.rows[r].size() > col::QTY ? w.rows[r][col::QTY] : Json()) ==
            "0") {
          continue;
        }
        if (w.rows[r].size() < COMMON_FIELDS.size())
          w.rows[r].resize(COMMON_FIELDS.size(), Json(""));
        w.existing.emplace(four_key(w.rows[r]), r);
      }
    }
    works_.push_back(std::move(w));
    table_order_.push_back(&works_.back());
    return works_.back();
  }

  // The unclassified store as the import leaves it. A restore replaces it
  // with the package's own unclassified workbook; rows of unknown tables are
  // added to it in either mode.
  Work& uncat_work(bool from_workbook) {
    if (!uncat_) {
      uncat_.emplace();
      uncat_->label = std::string(UNCAT_LABEL);
      uncat_->before = unclassified::load(data_dir_).rows;
      uncat_->rows = uncat_->before;
      table_order_.push_back(&*uncat_);
    }
    if (restore_ && from_workbook && !uncat_replaced_) {
      uncat_replaced_ = true;
      uncat_->replaced = uncat_->before.size();
      // Rows of unknown tables read before stay; only the stored ones go.
      uncat_->rows.erase(uncat_->rows.begin(),
                         uncat_->rows.begin() + static_cast<ptrdiff_t>(uncat_->before.size()));
    }
    return *uncat_;
  }

  void bom_list(const fs::path& file, const std::string& name) {
    std::string id = bom_list_id(file);
    if (id.empty()) {
      detail_[std::string(BOM_DIR) + "/" + name + "(跳过)"] = "不是有效的 BOM 清单";
      return;
    }
    if (bom_ids_.count(id)) {
      ++bom_skipped_;
      return;
    }
    fs::path dir = data_dir_ / std::string(BOM_DIR);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw failure("无法创建文件夹: " + dir.string() + ": " + ec.message());
    std::optional<std::string> bytes = read_file(file);
    if (!bytes) throw failure("无法读取数据包中的文件: " + name);
    write_file_atomic(free_name(dir, name), *bytes);
    bom_ids_.insert(id);
    ++bom_copied_;
  }

  // `name`, or name_2.xlsx, name_3.xlsx, ... when a file of that name exists.
  static fs::path free_name(const fs::path& dir, const std::string& name) {
    std::string stem = stem_of(name), ext = name.substr(stem.size());
    for (int n = 1;; ++n) {
      fs::path candidate = dir / (n == 1 ? name : stem + "_" + std::to_string(n) + ext);
      std::error_code ec;
      if (!fs::exists(candidate, ec)) return candidate;
    }
  }

  fs::path data_dir_;
  ExcelStore store_;
  bool restore_;
  std::set<std::string> bom_ids_;
  std::deque<Work> works_;
  std::optional<Work> uncat_;
  bool uncat_replaced_ = false;
  std::vector<Work*> table_order_;
  std::vector<std::string> same_;
  std::vector<std::pair<fs::path, std::string>> boms_;
  Json detail_ = Json::object();
  size_t items_ = 0, bom_copied_ = 0, bom_skipped_ = 0;
};

// When the package is this installation's own export, when it was made, as
// the manifest tells: "2026-03-01 14:05:09" or "".
std::string export_time(const Json& manifest) {
  std::string stamp =
      manifest.contains("exported_at") ? jsonl::text_of(manifest["exported_at"]) : "";
  std::optional<std::tm> t = parse_local_time(stamp, "%Y%m%d_%H%M%S");
  return t ? local_time_text(std::mktime(&*t), "%Y-%m-%d %H:%M:%S") : "";
}

// The answer that asks before a merge that would add the stock to itself.
Json question(const Json& manifest, bool own, const std::vector<std::string>& same) {
  std::string message;
  if (own) {
    std::string when = export_time(manifest);
    message = "这个数据包导出自本机" + (when.empty() ? std::string() : "（" + when + "）") +
              "，合并会把数量相加，库存会变成两倍。要回到导出时的库存，请选择「恢复」：用数据包中的"
              "表替换现有的同名表。";
  } else {
    std::string names;
    for (size_t i = 0; i < same.size() && i < 3; ++i) names += (i ? "、" : "") + same[i];
    if (same.size() > 3) names += " 等";
    message = "数据包中有 " + std::to_string(same.size()) + " 个表与现有库存完全相同（" + names +
              "），合并会把数量相加，这些库存会变成两倍。要用数据包中的表替换现有的同名表，请选择「"
              "恢复」。";
  }
  return Json{{"ok", false},         {"needs_choice", true},
              {"own", own},          {"exported_at", export_time(manifest)},
              {"same_tables", same}, {"message", message}};
}

}  // namespace

std::string detail::resolve_subcat(std::string_view entry_path) {
  std::vector<std::string> segments = segments_of(std::string(entry_path));
  if (segments.empty()) return "";
  std::string stem = stem_of(segments.back());
  if (segments.size() >= 2) {
    std::string by_folder = find_subcat_in_category(segments[segments.size() - 2], stem);
    if (!by_folder.empty()) return by_folder;
  }
  return find_subcat(stem);
}

Json export_package(const fs::path& data_dir, const std::string& out_dir) {
  std::string chosen = text::trim(out_dir);
  fs::path out = chosen.empty() ? data_dir / std::string(EXPORT_SUBDIR) : fs::path(chosen);
  if (!out.is_absolute()) throw bad_input("导出目录必须是完整路径: " + chosen);
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) throw failure("无法创建导出目录: " + out.string() + ": " + ec.message());

  DataDirLock lock(data_dir);
  zipfile::ZipWriter zip;
  size_t subcats = 0, items = 0, bom_lists = 0;
  std::vector<std::string> folders;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    std::string name = it->path().filename().string();
    if (it->is_directory(e) && !is_runtime_name(name)) folders.push_back(name);
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    for (const std::string& file : workbooks_in(data_dir / folder)) {
      size_t rows = count_rows(data_dir / folder / file);
      if (rows == 0) continue;
      zip.add_file(folder + "/" + file, data_dir / folder / file);
      ++subcats;
      items += rows;
    }
  }
  Table uncat = unclassified::load(data_dir);
  if (!uncat.rows.empty()) {
    unclassified::save_all(data_dir, uncat.headers, uncat.rows);
    zip.add_file(std::string(UNCAT_LABEL) + "/" + std::string(unclassified::UNCAT_FILE),
                 unclassified::uncat_path(data_dir));
    ++subcats;
    items += uncat.rows.size();
  }
  fs::path bom_dir = data_dir / std::string(BOM_DIR);
  for (const std::string& file : workbooks_in(bom_dir)) {
    zip.add_file(std::string(BOM_DIR) + "/" + file, bom_dir / file);
    ++bom_lists;
  }
  std::string stamp = local_now_text("%Y%m%d_%H%M%S");
  Json manifest = Json::object();
  manifest["app"] = "redid";
  manifest["format_version"] = 2;
  manifest["exported_at"] = stamp;
  manifest["subcats"] = subcats;
  manifest["items"] = items;
  manifest["bom_lists"] = bom_lists;
  manifest[INSTALLATION_KEY] = installation::id(data_dir);
  manifest["exported_time"] = local_now_iso_with_offset();
  zip.add_bytes(std::string(MANIFEST), dump_json(manifest, 2));

  std::string filename = "quillbin_导出_" + stamp + ".zip";
  zip.write(out / filename);
  return Json{{"ok", true},
              {"path", (out / filename).string()},
              {"filename", filename},
              {"subcats", subcats},
              {"items", items}};
}

Json import_package(const fs::path& data_dir, std::string_view bytes, const fs::path& backup_root,
                    ImportMode mode) {
  // Everything that can refuse the package runs before the backup.
  std::optional<zipfile::ZipReader> zip;
  TempFolder unpacked;
  std::vector<std::pair<std::string, fs::path>> workbooks;  // entry name, extracted file
  try {
    zip.emplace(bytes);
    bool usable = false;
    for (const zipfile::Entry& e : zip->entries()) {
      if (e.is_dir) continue;
      if (e.name == MANIFEST) usable = true;
      if (is_xlsx_name(e.name)) {
        usable = true;
        std::string path;
        for (const std::string& s : segments_of(e.name)) {
          if (s != ".") path += (path.empty() ? "" : "/") + s;
        }
        workbooks.emplace_back(path, unpacked.path / fs::u8path(path));
      }
    }
    if (!usable) throw bad_input("不是有效的数据包: 未找到 manifest.json 或 xlsx 文件");
    zip->extract_to(unpacked.path);
  } catch (const zipfile::ZipRefused& refused) {
    throw bad_input(refused.what());
  }

  Json manifest = Json::object();
  if (std::optional<std::string> text = read_file(unpacked.path / std::string(MANIFEST))) {
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_object()) manifest = std::move(parsed);
  }

  ExcelStore{data_dir};  // creates a missing data directory, so there is something to back up
  DataDirLock lock(data_dir);
  Importer importer(data_dir, mode == ImportMode::kRestore);
  for (const auto& [name, file] : workbooks) importer.read(name, file);
  if (mode == ImportMode::kAsk) {
    std::string from =
        manifest.contains(INSTALLATION_KEY) ? jsonl::text_of(manifest[INSTALLATION_KEY]) : "";
    bool own = !from.empty() && from == installation::existing(data_dir);
    std::vector<std::string> same = importer.same_tables();
    if (own || !same.empty()) return question(manifest, own, same);
  }
  return importer.write(backup_root);
}

Json sweep_leftovers(const fs::path& backup_root) {
  Json removed = Json::array();
  std::error_code ec;
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(fs::temp_directory_path(ec), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    if (it->path().filename().string().starts_with(TEMP_PREFIX) && it->is_directory(e) &&
        !it->is_symlink(e)) {
      candidates.push_back(it->path());
    }
  }
  if (!backup_root.empty()) {
    fs::path root = backup_root / std::string(BACKUP_ROOT_REL);
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      std::string name = it->path().filename().string();
      if (name.starts_with('.') && name.find(PARTIAL_MARK) != std::string::npos &&
          it->is_directory(e) && !it->is_symlink(e)) {
        candidates.push_back(it->path());
      }
    }
  }
  for (const fs::path& dir : candidates) {
    if (remove_if_abandoned(dir)) removed.push_back(dir.string());
  }
  return removed;
}

Json prune_backups(const fs::path& backup_root, size_t keep) {
  Json removed = Json::array();
  if (backup_root.empty()) return removed;
  // Only folders named as take_backup names them, by their time and number:
  // anything else in the folder is the user's.
  static const re::Regex kOurs(R"([a-z]+_data_(\d{8}_\d{6})(?:_(\d{1,6}))?)");
  std::vector<std::tuple<std::string, long, fs::path>> ours;  // time, number, folder
  std::error_code ec;
  for (fs::directory_iterator it(backup_root / std::string(BACKUP_ROOT_REL), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_directory(e) || it->is_symlink(e)) continue;
    std::optional<re::Match> m = kOurs.full_match(it->path().filename().string());
    if (!m) continue;
    std::string n = m->group(2);
    ours.emplace_back(m->group(1), n.empty() ? 1 : std::stol(n), it->path());
  }
  std::sort(ours.begin(), ours.end(), std::greater<>());
  for (size_t i = std::max<size_t>(keep, 1); i < ours.size(); ++i) {
    const fs::path& folder = std::get<2>(ours[i]);
    std::error_code e;
    fs::remove_all(folder, e);
    if (!e) removed.push_back(folder.filename().string());
  }
  return removed;
}

Json list_backups(const fs::path& backup_root) {
  Json out = Json::array();
  if (backup_root.empty()) return out;
  fs::path root = backup_root / std::string(BACKUP_ROOT_REL);
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // Hidden folders are copies still being made (or cut short).
    if (it->is_directory(e) && it->path().filename().string().rfind('.', 0) != 0) {
      folders.push_back(it->path());
    }
  }
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  for (const fs::path& folder : folders) {
    std::uintmax_t size = 0;
    size_t files = 0;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (!it->is_regular_file(e)) continue;
      std::uintmax_t n = it->file_size(e);
      if (!e) size += n;
      ++files;
    }
    out.push_back(Json{{"name", folder.filename().string()},
                       {"path", folder.string()},
                       {"size", size},
                       {"files", files}});
  }
  return out;
}

}  // namespace qb::warehouse::packfile
