#pragma once
// Data packages: a ZIP archive that carries the stock of one installation to
// another or serves as a hand-made backup. It holds every subcategory
// workbook with rows, the unclassified items, the BOM list workbooks and a
// manifest; logs, settings, snapshots, caches and earlier exports never
// travel. Import never replaces data: it merges a package into the current
// data directory workbook by workbook (the four-key merge of the import
// commit), after a full copy of the data directory, and records an activity
// entry and an undo snapshot for every workbook it changes.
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
    "cache",      "decor",  "backups",      "exports",        "backgrounds",    "BOM清单",
    "未分类",     "撤回日志", "ledger.jsonl", "settings.json", "undo_log.jsonl", "activity_log.jsonl"};
inline constexpr std::string_view EXPORT_SUBDIR = "exports";
inline constexpr std::string_view BACKUP_ROOT_REL = "backups";
inline constexpr std::string_view MANIFEST = "manifest.json";

// Writes "binhold_导出_{%Y%m%d_%H%M%S}.zip" into `out_dir` (trimmed; empty:
// <data>/exports; created when missing) and answers {ok, path, filename,
// subcats, items}. A relative `out_dir` is refused (qb::bad_input): it would
// depend on the service's working folder. Throws qb::Error on I/O.
Json export_package(const fs::path& data_dir, const std::string& out_dir = "");

// Merges the package in `bytes` into the data directory and answers {ok,
// subcats, items, bom_lists, bom_lists_skipped, backup, detail}. Backups go
// to <backup_root>/backups/binhold_data_{%Y%m%d_%H%M%S}; an empty root takes
// none. Throws qb::bad_input for a package that is not a ZIP archive (the
// message begins with NOT_ZIP_PREFIX) or cannot be used (unsafe or too large
// entries, no manifest and no workbook, a failed backup), all before
// anything changes; qb::Error (kFailure) for failures while merging.
Json import_package(const fs::path& data_dir, std::string_view bytes,
                    const fs::path& backup_root);

// The message prefix of a refusal because the bytes are no usable ZIP.
inline constexpr std::string_view NOT_ZIP_PREFIX = "文件不是有效的 ZIP 数据包";

// The backups below <backup_root>/backups, newest first: {name, path, size
// (bytes of all files), files}.
Json list_backups(const fs::path& backup_root);

}  // namespace qb::warehouse::packfile
