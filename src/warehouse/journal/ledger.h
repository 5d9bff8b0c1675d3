#pragma once
// The ledger: the structured audit of stock movements, one record per
// business operation with all its item lines, in <data>/ledger.jsonl (one
// JSON object per line, file order = time order).
//
// Records and details are plain JSON objects. A record has, in this order:
// record_id ("ledger-" + 12 hex digits), time (local, with UTC offset),
// action, operator, reason, source, undo_id, event_id, origin ("local" /
// "remote"), sync_status ("pending" / "submitted" / "remote"), total_delta,
// details; the in-place updates add submitted_at, event_ids and status.
//
// Readers skip blank and unreadable lines and take no lock (appends are one
// write, rewrites are atomic renames). Every writer holds the data
// directory's DataDirLock for its whole read-change-write, so an append never
// slips between the read and the rewrite of an update. A rewrite keeps every
// other line, readable or not, byte for byte in its place.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qb::warehouse::ledger {

namespace fs = std::filesystem;

inline constexpr std::string_view LEDGER_NAME = "ledger.jsonl";

// Record-level and line-level undo states.
inline constexpr std::string_view STATUS_NORMAL = "正常";
inline constexpr std::string_view STATUS_PARTIAL = "部分撤回";
inline constexpr std::string_view STATUS_UNDONE = "已撤回";

// <data_dir>/ledger.jsonl
fs::path ledger_path(const fs::path& data_dir);

struct AppendOptions {
  std::string operator_name;  // the record's `operator`: "" for local operations
  std::string reason;
  std::string source;
  std::string undo_id;
  std::string origin = "local";  // anything but "local" is written as "remote"
  Json event_id = "";            // written as text; null gives ""
};

// Appends one record (creating the data directory when missing) and returns
// it as written. total_delta sums quantity::read_whole of each detail's `delta`
// (missing or unreadable counts 0). Throws qb::Error when the file cannot be
// written.
Json append(const fs::path& data_dir, std::string_view action, const Json& details,
            const AppendOptions& options = {});

// The record append() would write, built without writing it: for a caller
// that must name the record before the change it records is made.
Json make_record(std::string_view action, const Json& details, const AppendOptions& options = {});

// The local operations' form of make_record.
Json make_record(std::string_view action, const Json& details, std::string_view reason,
                 std::string_view source, std::string_view undo_id);

// Appends a record built by make_record as it is.
void append_record(const fs::path& data_dir, const Json& record);
// Appends records built by make_record, in order, with one write.
void append_records(const fs::path& data_dir, const std::vector<Json>& records);

// The local operations' form: append with these three options set.
Json append(const fs::path& data_dir, std::string_view action, const Json& details,
            std::string_view reason, std::string_view source, std::string_view undo_id = "");

// Records newest first: those whose day (first 10 characters of `time`) is
// not before `start` / not after `end` (each when not empty, compared as
// text) and whose action equals `action` (when not empty); at most `limit`.
// The file is read backwards from its end, as far as the answer needs; since
// file order is time order, reading stops at the first record dated before
// `start`.
std::vector<Json> load(const fs::path& data_dir, std::string_view start = {},
                       std::string_view end = {}, std::string_view action = {}, size_t limit = 500);

struct PageQuery {
  std::string_view start;
  std::string_view end;
  std::string_view action;
  std::string_view hide_action;  // records with exactly this action are left out
  size_t limit = 500;
  // Only records older than this one: a Page::next cursor, or a record id.
  std::string_view before;
};

struct Page {
  std::vector<Json> records;  // newest first
  // Cursor for the next older page when this one is full, else "". It names
  // the page's oldest record and where its line starts, so the next page
  // reads on from there instead of from the end.
  std::string next;
};

// One page of load(); a `before` that names no record gives an empty page.
Page load_page(const fs::path& data_dir, const PageQuery& query);

// Marks the record submitted: sync_status "submitted", submitted_at now,
// event_ids = old ids followed by the new ones, as text, first occurrence
// kept. False (file untouched) when the file or record does not exist.
bool mark_submitted(const fs::path& data_dir, std::string_view record_id,
                    const std::vector<std::string>& event_ids);

// mark_submitted for many records with one rewrite of the file: `ids` maps a
// record id to its new event ids. Returns the number of records marked.
size_t mark_submitted_many(const fs::path& data_dir,
                           const std::map<std::string, std::vector<std::string>>& ids);

// True when one of the newest 100000 records carries this event id (both
// trimmed); an empty or blank id is never found.
bool has_event_id(const fs::path& data_dir, std::string_view event_id);

// Local records (missing origin counts as local) not yet submitted, among the
// newest 500, oldest first.
std::vector<Json> pending_local(const fs::path& data_dir);

// Sets the record-level `status`. False when the file or record does not exist.
bool mark_status(const fs::path& data_dir, std::string_view record_id, std::string_view status);

// Copies fields into details of the record: the update for detail i is looked
// up under "index:i", else under "{subcat}:{row}" (text forms, "" when
// missing). The record `status` is then recomputed from its details. `updates`
// is an object of objects. True when at least one detail was changed (and the
// file rewritten).
bool update_details(const fs::path& data_dir, std::string_view record_id, const Json& updates);

}  // namespace qb::warehouse::ledger
