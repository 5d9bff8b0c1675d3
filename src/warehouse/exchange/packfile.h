#pragma once
// Data packages: a ZIP archive that carries the stock of one installation to
// another or serves as a hand-made backup. It holds every subcategory
// workbook with rows, the unclassified items, the BOM list workbooks and a
// manifest; logs, settings, snapshots, caches and earlier exports never
// travel. Import merges a package into the current data directory table by
// table (by the four keys of the import commit), or, when the user chose to
// restore, replaces the tables the package holds; either after a full copy of
// the data directory, with an activity entry and an undo snapshot for every
// table it changes.
//
// Safety: an import checks the whole archive (entry names, links, encrypted
// entries, entry count and uncompressed size) before it takes the backup or
// changes anything, and extracts into a fresh temporary folder. Every
// workbook is replaced atomically, so an import cut short leaves each one
// either as it was or as merged, and the backup complete.
//
// Thread safety: export and import hold the data directory's DataDirLock for
// their whole run.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qb::warehouse::packfile {

namespace fs = std::filesystem;

// Names in the data directory that are never category folders.
inline constexpr std::string_view RUNTIME_NAMES[] = {
    "cache",  "decor",    "backups",      "exports",       "backgrounds",    "BOM清单",
    "未分类", "撤回日志", "ledger.jsonl", "settings.json", "undo_log.jsonl", "activity_log.jsonl"};
inline constexpr std::string_view EXPORT_SUBDIR = "exports";
inline constexpr std::string_view BACKUP_ROOT_REL = "backups";
inline constexpr std::string_view MANIFEST = "manifest.json";

// Writes "quillbin_导出_{%Y%m%d_%H%M%S}.zip" into `out_dir` (trimmed; empty:
// <data>/exports; created when missing) and answers {ok, path, filename,
// subcats, items}. The manifest names this installation and the export time. A relative `out_dir`
// is refused (qb::bad_input): it would depend on the service's working folder. Throws qb::Error on
// I/O.
Json export_package(const fs::path& data_dir, const std::string& out_dir = "");

// The manifest key naming the exporting installation (installation.h).
inline constexpr const char* INSTALLATION_KEY = "installation_id";

// kAsk merges, unless the package is this installation's own export or holds
// a table exactly as the stock holds it: then it asks instead (merging would
// double that stock). kMerge merges; kRestore replaces each table the
// package holds (and the unclassified items, when it holds them) with its
// rows.
enum class ImportMode { kAsk, kMerge, kRestore };

// Merges (or restores) the package in `bytes` into the data directory and
// answers {ok, mode, subcats, items, bom_lists, bom_lists_skipped, backup,
// detail, tables: [{label, added, merged, replaced}]}, or, for a question,
// {ok: false, needs_choice, own, exported_at, same_tables, message} with
// nothing changed. A merge adds a row's quantity to the first stored row of
// the same name, brand, package and spec, which keeps its other cells; any
// other row is added whole, location, datasheet and note included.
// Backups go to <backup_root>/backups/quillbin_data_{%Y%m%d_%H%M%S}; an empty
// root takes none. A backup copies the data directory without its "exports"
// and "backups" folders (copies of the stock, not the stock). Throws
// qb::bad_input for a package that is not a ZIP archive (the message begins with NOT_ZIP_PREFIX) or cannot be used (unsafe
// or too large entries, no manifest and no workbook, a damaged workbook, a
// row whose quantity breaks the quantity rule or would pass its limit when
// merged, a failed backup), all before anything changes; qb::Error
// (kFailure) for failures while writing.
Json import_package(const fs::path& data_dir, std::string_view bytes, const fs::path& backup_root,
                    ImportMode mode = ImportMode::kAsk);

// The message prefix of a refusal because the bytes are no usable ZIP.
inline constexpr std::string_view NOT_ZIP_PREFIX = "文件不是有效的 ZIP 数据包";

// The backups below <backup_root>/backups, newest first: {name, path, size
// (bytes of all files), files}.
Json list_backups(const fs::path& backup_root);

// How many backups an import leaves when the settings name no number.
inline constexpr size_t DEFAULT_BACKUPS_KEPT = 10;

// Removes the backups below <backup_root>/backups beyond the newest `keep`
// (at least 1), by the time and number in their names; folders not named as
// an import names its backups are never touched. Answers the removed names.
// A folder that will not go is left for the next time.
Json prune_backups(const fs::path& backup_root, size_t keep);

// What killed runs leave behind: the package folders "qb-package-<id>" in the
// system's temporary folder, and the backups still being copied
// ("<backup_root>/backups/.<name>.partial-<id>"). Removes those that no living
// process is filling (each is locked while it is) and answers their paths.
// For the start of the program; safe beside a running import.
Json sweep_leftovers(const fs::path& backup_root);

}  // namespace qb::warehouse::packfile
