/*
 * Packs a data directory's workbooks into one zip, and merges such a zip back into a data
 * directory. Export gathers category folders, unclassified rows and BOM lists, counts them, and
 * adds a manifest. Import unpacks into a temporary folder, checks the package, takes the optional
 * backup, then routes each workbook by its path to one step of a single Importer. That object
 * carries the running counts and the known BOM ids from one workbook to the next, and its row
 * steps end in merge_group or add_unclassified, which store rows and push undo snapshots. Both
 * directions work under the data directory lock.
 */
#include "warehouse/packfile.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "platform/zip_archive.h"
#include "warehouse/activity.h"
#include "warehouse/batch_import/normalize.h"
#include "warehouse/bom_lists.h"
#include "warehouse/config.h"
#include "warehouse/excel_store.h"
#include "warehouse/packfile_internal.h"
#include "warehouse/unclassified.h"
#include "warehouse/undo.h"

namespace qb::warehouse::packfile {

using batch_import::ParsedItem;
using batch_import::merge_rows;

namespace {

// Limits the error text kept in the result for a skipped workbook.
constexpr size_t SKIP_MESSAGE_CHARS = 60;
constexpr std::string_view BOM_DIR = bom::DIR_NAME;
// Export writes this as a folder name in the package and import routes on it, so both sides must
// use the same text. It is also a key in the import detail.
constexpr std::string_view UNCAT_LABEL = "未分类";

bool is_runtime_name(const std::string& name) {
  return std::find(std::begin(RUNTIME_NAMES), std::end(RUNTIME_NAMES), name) !=
         std::end(RUNTIME_NAMES);
}

// Regular files of a folder whose names end in ".xlsx", sorted by name.
std::vector<std::string> workbooks_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder sets ec and gives an empty list instead of an error, so callers need not
  // check that the folder exists.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code keeps one file's failed status check from ending the walk, which stops on
    // ec.
    std::error_code e;
    std::string name = it->path().filename().string();
    if (it->is_regular_file(e) && is_xlsx_name(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A workbook that cannot be read counts as zero rows, which export_package treats like an empty
// one and leaves out of the package.
size_t count_rows(const fs::path& workbook) {
  try {
    return read_item_rows(workbook).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// Empty segments are dropped, so "a//b.xlsx" and "/a/b.xlsx" both give "a" and "b.xlsx", and an
// empty path gives an empty list. Only "/" separates.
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
  // The 5 is the length of ".xlsx"; a name without that ending comes back whole.
  return is_xlsx_name(file) ? file.substr(0, file.size() - 5) : file;
}

// A cell as the text an imported item takes: empty for an empty cell.
std::string cell_text(const Row& row, size_t i) {
  // Rows can be shorter than the column layout, so an index past the end reads as an empty cell.
  return i < row.size() ? jsonl::text_of(row[i]) : "";
}

// An empty or zero quantity cell imports as the default of ten pieces.
std::string qty_text(const Row& row) {
  // A row too short to have the cell is treated as null. Null, "" and the number 0 all give "10",
  // while the text "0" is not caught here and goes through text_of.
  const Json& v = row.size() > col::QTY ? row[col::QTY] : Json();
  bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
               (v.is_number() && v.get<double>() == 0.0);
  return empty ? "10" : jsonl::text_of(v);
}

// The subcategory cell is not carried over: the caller has already chosen the target and hands it
// to merge_rows separately.
ParsedItem item_from_row(const Row& row) {
  ParsedItem item;
  item.name = cell_text(row, col::NAME);
  item.brand = cell_text(row, col::BRAND);
  item.package = cell_text(row, col::PACKAGE);
  item.qty = qty_text(row);
  item.spec = cell_text(row, col::SPEC);
  return item;
}

// Goes through item_from_row, so unclassified items get the same default quantity as classified
// ones. `raw` holds the source text or a note of where the row came from.
Json uncat_item(const Row& row, const std::string& raw) {
  ParsedItem item = item_from_row(row);
  return Json{{"name", item.name}, {"brand", item.brand},  {"package", item.package},
              {"qty", item.qty},   {"spec", item.spec},    {"raw", raw}};
}

void add_count(Json& detail, const std::string& label, size_t n) {
  // Several workbooks may feed one label, so counts add up: 3 and then 4 leaves 7. Adding 0 still
  // creates the entry, which shows that the workbook was handled.
  long long before = detail.contains(label) && detail[label].is_number() ? detail[label].get<long long>() : 0;
  detail[label] = before + static_cast<long long>(n);
}

// The id of a BOM list workbook, or "" when the file is not a list.
std::string bom_list_id(const fs::path& file) {
  std::optional<Json> list = bom::read_list_workbook(file);
  return list ? jsonl::text_of((*list)["id"]) : "";
}

std::string skip_message(const std::exception& e) { return text::take(e.what(), SKIP_MESSAGE_CHARS); }

// Removes a temporary folder whatever happens.
struct TempFolder {
  fs::path path;
  // The random part of the name keeps two imports running at once out of each other's folder.
  TempFolder() : path(fs::temp_directory_path() / ("qb-package-" + uuid4_hex())) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw failure("无法创建临时文件夹: " + path.string() + ": " + ec.message());
  }
  ~TempFolder() {
    // Failures land in ec and are dropped, because this can run while another exception is
    // unwinding and must not throw a filesystem error of its own.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Copies the data directory into `dest`, leaving out `skip` (the backups
// folder, when it lies inside the data directory).
void copy_tree(const fs::path& from, const fs::path& dest, const fs::path& skip) {
  std::error_code ec;
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) throw failure(from.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw failure(from.string() + ": " + ec.message());
    const fs::path& src = it->path();
    // The backup being written lies under `skip`, so without this test the walk would enter its
    // own growing copy. A failed comparison returns false, and the ec it sets is overwritten by
    // symlink_status below.
    if (!skip.empty() && fs::equivalent(src, skip, ec)) {
      it.disable_recursion_pending();
      continue;
    }
    // The walk reaches a folder before its contents, so the parent of each target has been created
    // by the time a file needs it.
    fs::path target = dest / src.lexically_relative(from);
    // Does not follow links, so a link is copied as a link and not as the file or folder it points
    // to. Entries such as sockets or pipes match no branch and are left out without an error.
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
  const std::string base = "binhold_data_" + local_now_text("%Y%m%d_%H%M%S");
  // The leading dot is what list_backups uses to pass over unfinished copies. Keeping the partial
  // folder beside its final name lets the rename work without moving data between file systems.
  fs::path partial = root / ("." + base + ".partial-" + uuid4_hex().substr(0, 8));
  try {
    std::error_code ec;
    fs::create_directories(partial, ec);
    if (ec) throw failure(partial.string() + ": " + ec.message());
    copy_tree(data_dir, partial, root);
    // Two backups within one second share a stamp, so the second becomes base_2, the third base_3,
    // and so on.
    for (int n = 1;; ++n) {
      fs::path dest = root / (n == 1 ? base : base + "_" + std::to_string(n));
      if (fs::exists(dest, ec)) continue;
      fs::rename(partial, dest, ec);
      if (ec) throw failure(dest.string() + ": " + ec.message());
      return dest;
    }
  } catch (const std::exception& e) {
    // The half-made copy is removed on a best-effort basis, then the error is rethrown.
    // import_package calls this before it builds the Importer, so a throw here ends the import
    // before any rows are merged.
    std::error_code ec;
    fs::remove_all(partial, ec);
    throw bad_input(std::string("备份数据目录失败，未做任何修改: ") + e.what());
  }
}

const re::Regex& subcat_separators() {
  // Compiled on first use and kept, since a single lookup may normalise every subcategory name in
  // the table.
  static const re::Regex kSeparators(R"([\s\-—/]+)");
  return kSeparators;
}

// Normalised subcategory name: white space, "-", "—" and "/" removed, then
// lower-cased.
std::string _norm_subcat(std::string_view name) {
  return text::lower(subcat_separators().replace(name, ""));
}

// Looks only at categories whose label matches the folder after normalising, and returns the
// table's spelling or "". A path segment cannot contain "/", so a subcategory "A/B" can only be
// found through its normalised form: a file named "A-B" matches because both become "ab".
std::string find_subcat_in_category(const std::string& folder, const std::string& stem) {
  std::string folder_key = _norm_subcat(folder);
  std::vector<std::string_view> candidates;
  for (const Category& c : CATEGORIES) {
    if (_norm_subcat(c.label) != folder_key) continue;
    candidates.insert(candidates.end(), c.subcats.begin(), c.subcats.end());
  }
  // Exact matches are tried over all candidates first, so an earlier entry that is equal only
  // after normalising cannot win over the precise name.
  for (std::string_view s : candidates) {
    if (s == stem) return std::string(s);
  }
  std::string stem_key = _norm_subcat(stem);
  for (std::string_view s : candidates) {
    if (_norm_subcat(s) == stem_key) return std::string(s);
  }
  return "";
}

// Searches every category, with the same exact-then-normalised order. It returns the table's
// spelling, not the caller's, because the result is used as the key for loading and saving. When
// several names normalise alike, the first in table order wins.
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

// One import run: the data directory, the running result and the steps.
class Importer {
 public:
  // Reads the ids of the lists already on disk, so it must run after the lock is taken; otherwise
  // a list added in between would not be recognised as a duplicate.
  explicit Importer(const fs::path& data_dir) : data_dir_(data_dir), store_(data_dir) {
    for (const Json& list : bom::list_lists(data_dir)) bom_ids_.insert(jsonl::text_of(list["id"]));
  }

  // Lists are compared by id, not by file name: a known id is only counted as skipped, while a new
  // id under a name already in use is stored under a free name. The file is copied byte for byte,
  // and a failed copy throws and ends the import.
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
    // Remembered at once, so a package holding the same list twice stores it once and counts the
    // second as skipped.
    bom_ids_.insert(id);
    ++bom_copied_;
  }

  void unclassified_rows(const fs::path& file) {
    std::vector<Row> rows;
    // Only reading is guarded: a damaged workbook becomes a skip note, while a failure to store
    // the rows goes on to the caller.
    try {
      rows = read_item_rows(file);
    } catch (const std::exception& e) {
      detail_[std::string(UNCAT_LABEL) + "(跳过)"] = skip_message(e);
      return;
    }
    std::vector<Json> items;
    for (const Row& row : rows) items.push_back(uncat_item(row, cell_text(row, 9)));
    add_unclassified(items, std::string(UNCAT_LABEL));
  }

  void subcat_rows(const std::string& subcat, const fs::path& file) {
    // Loaded outside the try, so failing to read the existing rows ends the import, while a
    // failure with the packaged workbook only leaves a note and the next workbook follows.
    std::vector<Row> before = store_.load(subcat).rows;
    try {
      std::vector<Row> rows = read_item_rows(file);
      if (rows.empty()) return;
      std::vector<ParsedItem> items;
      for (const Row& row : rows) items.push_back(item_from_row(row));
      merge_group(subcat, before, items);
    } catch (const std::exception& e) {
      detail_[subcat + "(跳过)"] = skip_message(e);
    }
  }

  // A workbook named after no subcategory: rows whose subcategory cell names
  // one join it, the others wait among the unclassified items.
  void unknown_rows(const std::string& name, const fs::path& file) {
    std::vector<Row> rows;
    try {
      rows = read_item_rows(file);
    } catch (const std::exception& e) {
      detail_[name + "(跳过)"] = skip_message(e);
      return;
    }
    // A list of pairs keeps subcategories in the order they first appear. Rows marked A, B, A and
    // one unknown name give A two items, B one, and one leftover, so each subcategory is loaded
    // and saved once.
    std::vector<std::pair<std::string, std::vector<ParsedItem>>> groups;
    std::vector<Json> leftovers;
    // Taken by copy because the row is resized: short rows are padded with empty cells and cells
    // beyond the common columns are cut.
    for (Row row : rows) {
      row.resize(COMMON_FIELDS.size());
      std::string subcat = find_subcat(cell_text(row, col::SUBCAT));
      if (subcat.empty()) {
        // The note keeps the workbook's name with the item, so its former classification can still
        // be seen among the unclassified rows.
        leftovers.push_back(uncat_item(row, "[原分类:" + name + "]"));
        continue;
      }
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const auto& g) { return g.first == subcat; });
      if (group == groups.end()) group = groups.insert(groups.end(), {subcat, {}});
      group->second.push_back(item_from_row(row));
    }
    for (const auto& [subcat, items] : groups) merge_group(subcat, store_.load(subcat).rows, items);
    add_unclassified(leftovers, name + "→" + std::string(UNCAT_LABEL));
  }

  // `backup` is an empty text when no backup was asked for.
  Json result(const fs::path& backup) const {
    Json out = Json::object();
    out["ok"] = true;
    out["subcats"] = detail_.size();
    out["items"] = items_;
    out["bom_lists"] = bom_copied_;
    out["bom_lists_skipped"] = bom_skipped_;
    out["backup"] = backup.string();
    out["detail"] = detail_;
    return out;
  }

 private:
  // Saves first, then records the activity and pushes the undo step, so neither is written for a
  // save that threw. `before` must be the rows as they stood just before this merge, since both
  // the undo snapshot and the count rest on it.
  void merge_group(const std::string& subcat, const std::vector<Row>& before,
                   const std::vector<ParsedItem>& items) {
    std::vector<Row> merged = merge_rows(before, items, subcat);
    fs::path path = store_.save(subcat, header_labels(), merged);
    activity::record(data_dir_, subcat, before, merged, path.string());
    undo::push(data_dir_, {undo::Snapshot{subcat, before, merged}}, "导入数据包");
    // Rows the store keeps, so rows it drops for their quantity add nothing.
    size_t kept = clean_rows(merged).size(), had = clean_rows(before).size();
    // The sizes are unsigned, so a plain subtraction would wrap when fewer rows remain. With 5
    // rows before and 7 kept the result is 2; with 5 before and 4 kept it is 0.
    size_t added = kept > had ? kept - had : 0;
    add_count(detail_, subcat, added);
    items_ += added;
  }

  void add_unclassified(const std::vector<Json>& items, const std::string& label) {
    // Returning early avoids an undo step that changes nothing and a zero entry in the detail.
    if (items.empty()) return;
    // Must be loaded before the add. The table is loaded again afterwards so that the undo
    // snapshot holds what was really stored.
    std::vector<Row> before = unclassified::load(data_dir_).rows;
    unclassified::add(data_dir_, items);
    undo::push(data_dir_,
               {undo::Snapshot{std::string(undo::UNCAT_KEY), std::move(before),
                               unclassified::load(data_dir_).rows}},
               "导入数据包(未分类)");
    add_count(detail_, label, items.size());
    items_ += items.size();
  }

  // `name`, or name_2.xlsx, name_3.xlsx, ... when a file of that name exists.
  static fs::path free_name(const fs::path& dir, const std::string& name) {
    // The extension is whatever follows the stem, so "list.xlsx" splits into "list" and ".xlsx"
    // and the next free name is "list_2.xlsx".
    std::string stem = stem_of(name), ext = name.substr(stem.size());
    for (int n = 1;; ++n) {
      fs::path candidate = dir / (n == 1 ? name : stem + "_" + std::to_string(n) + ext);
      std::error_code ec;
      if (!fs::exists(candidate, ec)) return candidate;
    }
  }

  fs::path data_dir_;
  ExcelStore store_;
  // Ids of the lists on disk at the start plus those copied during this run.
  std::set<std::string> bom_ids_;
  // Keyed by subcategory or label. A value is either a count of added rows or, under a key ending
  // in "(跳过)", the reason for skipping.
  Json detail_ = Json::object();
  size_t items_ = 0, bom_copied_ = 0, bom_skipped_ = 0;
};

}  // namespace

// Only the file name and the folder directly above it matter: "x/Cat/Sub.xlsx" is looked up as
// "Sub" within "Cat". If that folder gives no match, the name alone is searched in all categories,
// and "" means that nothing fits.
std::string _resolve_subcat(std::string_view entry_path) {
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
  // A relative path would depend on the working directory of the process, so it is refused before
  // any folder is created.
  if (!out.is_absolute()) throw bad_input("导出目录必须是完整路径: " + chosen);
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) throw failure("无法创建导出目录: " + out.string() + ": " + ec.message());

  // Held until the zip is written, so the counts and the packed files describe one state as long
  // as other writers take the same lock.
  DataDirLock lock(data_dir);
  zipfile::ZipWriter zip;
  size_t subcats = 0, items = 0, bom_lists = 0;
  std::vector<std::string> folders;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    std::string name = it->path().filename().string();
    if (it->is_directory(e) && !is_runtime_name(name)) folders.push_back(name);
  }
  // Directory iteration has no defined order; sorting gives the package a steady entry order.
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
    // Written back before packing, so the file that goes into the zip holds the same rows as are
    // counted below.
    unclassified::_save(data_dir, uncat.headers, uncat.rows);
    zip.add_file(std::string(UNCAT_LABEL) + "/" + std::string(unclassified::UNCAT_FILE),
                 unclassified::uncat_path(data_dir));
    ++subcats;
    items += uncat.rows.size();
  }
  fs::path bom_dir = data_dir / std::string(BOM_DIR);
  // Lists are packed without being opened, and are counted apart from subcategories and items.
  for (const std::string& file : workbooks_in(bom_dir)) {
    zip.add_file(std::string(BOM_DIR) + "/" + file, bom_dir / file);
    ++bom_lists;
  }
  // One stamp serves both the manifest and the file name, so the two cannot differ by a second.
  std::string stamp = local_now_text("%Y%m%d_%H%M%S");
  // import_package looks only for this entry's name and does not read its fields, so the counts
  // are for information.
  Json manifest = Json::object();
  manifest["app"] = "redid";
  manifest["format_version"] = 2;
  manifest["exported_at"] = stamp;
  manifest["subcats"] = subcats;
  manifest["items"] = items;
  manifest["bom_lists"] = bom_lists;
  zip.add_bytes(std::string(MANIFEST), dump_json(manifest, 2));

  std::string filename = "binhold_导出_" + stamp + ".zip";
  zip.write(out / filename);
  return Json{{"ok", true},         {"path", (out / filename).string()}, {"filename", filename},
              {"subcats", subcats}, {"items", items}};
}

Json import_package(const fs::path& data_dir, std::string_view bytes, const fs::path& backup_root) {
  // Everything that can refuse the package runs before the backup.
  std::optional<zipfile::ZipReader> zip;
  TempFolder unpacked;
  std::vector<std::pair<std::string, fs::path>> workbooks;  // entry name, extracted file
  try {
    zip.emplace(bytes);
    // Either a manifest or one workbook is enough. A package with only a manifest is therefore
    // accepted and adds nothing, while loose workbooks zipped by hand also import.
    bool usable = false;
    for (const zipfile::Entry& e : zip->entries()) {
      if (e.is_dir) continue;
      if (e.name == MANIFEST) usable = true;
      if (is_xlsx_name(e.name)) {
        usable = true;
        std::string path;
        // Rebuilds the path without "." and empty segments, so "./A//b.xlsx" is routed as
        // "A/b.xlsx". The file itself appears at that place only once extract_to has run below.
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

  ExcelStore{data_dir};  // creates a missing data directory, so there is something to back up
  DataDirLock lock(data_dir);
  // Runs under the lock, and before the Importer, so the copy shows the data as it was before the
  // first merge. An empty root means no backup.
  fs::path backup = backup_root.empty() ? fs::path() : take_backup(data_dir, backup_root);
  Importer importer(data_dir);
  for (const auto& [name, file] : workbooks) {
    std::vector<std::string> segments = segments_of(name);
    const std::string& file_name = segments.back();
    // The order of these tests decides the route. The undo test comes before the unclassified one,
    // so "未分类/undo-1.xlsx" is passed over, but after the BOM one, so a file in the BOM folder is
    // judged by its content whatever its name.
    if (segments.size() >= 2 && segments.front() == BOM_DIR) {
      importer.bom_list(file, file_name);
    } else if (file_name.rfind("undo-", 0) == 0 || segments.front() == undo::SNAP_DIR) {
      continue;  // undo snapshots never travel
    } else if (file_name == unclassified::UNCAT_FILE || segments.front() == UNCAT_LABEL) {
      importer.unclassified_rows(file);
    } else {
      std::string subcat = _resolve_subcat(name);
      if (!subcat.empty()) importer.subcat_rows(subcat, file);
      else importer.unknown_rows(stem_of(file_name), file);
    }
  }
  return importer.result(backup);
}

Json list_backups(const fs::path& backup_root) {
  Json out = Json::array();
  // No backup root gives an empty array, as does a root folder that does not exist yet.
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
  // Names carry a fixed-width stamp from year to second, so descending text order puts newer
  // backups first, and "base_2" ahead of "base".
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  for (const fs::path& folder : folders) {
    std::uintmax_t size = 0;
    size_t files = 0;
    // An error ends the count for this folder only; it is still listed, with the totals reached so
    // far.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (!it->is_regular_file(e)) continue;
      std::uintmax_t n = it->file_size(e);
      // On failure file_size returns the largest possible value, which would wrap the total. Such
      // a file still counts in `files`.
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
