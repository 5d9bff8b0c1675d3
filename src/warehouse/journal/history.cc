/*
 * Reverses stock changes and keeps the ledger in step with them. undo_by_time() takes back a whole
 * operation through undo::undo and then marks the ledger lines it covered; reverse_lines() undoes
 * or restores chosen lines of one record through undo::apply_operation. Both put the rows back
 * first, then update the line statuses, then append a record of the reversal, under one
 * DataDirLock. ledger_view() searches the same latest UNDO_REACH records as they do to decide
 * which records to show as undoable.
 */
#include "warehouse/journal/history.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/jsonl.h"
#include "platform/text.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/quantity.h"
#include "warehouse/journal/undo.h"

namespace qb::warehouse::history {
namespace {

// The statuses and texts of one direction, so that reverse_lines() runs the same code for undo and
// restore. The eligible_status of each direction is the line_status of the other: a line undone
// once is no longer eligible for undo, only for restore.
struct ModeWords {
  const char* not_found;
  const char* eligible_status;
  const char* nothing_selected;
  const char* undo_mode;
  const char* no_change;
  const char* line_status;
  const char* line_note;
  const char* action;
  const char* reason_prefix;
  const char* source;
  const char* status_when_absent;
};

constexpr ModeWords UNDO_WORDS = {"该账本记录不存在或不可撤回",
                                  "正常",
                                  "所选明细已撤回或不存在",
                                  "undo",
                                  "撤回失败，未找到有效明细",
                                  "已撤回",
                                  "已撤回",
                                  "已撤回",
                                  "撤回 ",
                                  "ledger-undo",
                                  "部分撤回"};
constexpr ModeWords RESTORE_WORDS = {"该账本记录不存在或不可恢复",
                                     "已撤回",
                                     "所选明细未处于已撤回状态",
                                     "restore",
                                     "取消撤回失败，未找到有效明细",
                                     "正常",
                                     "",
                                     "取消撤回",
                                     "取消撤回 ",
                                     "ledger-restore",
                                     "正常"};

// A missing key reads as empty text, so callers can compare without testing for the key first.
std::string text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : jsonl::text_of(*it);
}

// An optional leading minus, then ASCII digits.
std::optional<long long> integer_text(const Json& value) {
  std::string s = jsonl::text_of(value);
  size_t digits_from = !s.empty() && s[0] == '-' ? 1 : 0;
  // Refuses an empty text and a lone "-", whose length 1 equals digits_from. The loop then refuses
  // texts such as "+1" or "1.0".
  if (s.size() == digits_from) return std::nullopt;
  for (size_t i = digits_from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  return quantity::read_whole(Json(s));
}

// Reversal records carry the undo id of the record they reverse. Their actions, "已撤回" and "取消撤回",
// are not listed here, so a search by undo id passes over them and reaches the source.
bool undoable_action(const Json& record) {
  std::string action = text_member(record, "action");
  return action == "录入" || action == "取出" || action == "调整";
}

// Which lines of the source record `items` names.
class Selection {
 public:
  explicit Selection(const Json& items) {
    if (!items.is_array() || items.empty()) return;
    all_ = false;
    for (const Json& item : items) {
      if (!item.is_object() || !item.contains("detail_index")) continue;
      if (std::optional<long long> i = integer_text(item["detail_index"])) {
        by_index_ = true;
        indexes_.insert(*i);
      }
    }
    if (by_index_) return;
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      // -1 stands for no row, here and in picks(). An item with only a subcat therefore matches
      // lines of it that have no row, not the whole table.
      long long row = -1;
      if (auto it = item.find("row"); it != item.end()) {
        std::optional<long long> read = quantity::read_whole(*it);
        // A row that is given but unreadable refuses the request; falling back to -1 could select
        // lines the caller did not mean.
        if (!read) throw bad_input("明细行号无效: " + text::take(jsonl::text_of(*it), 100));
        row = *read;
      }
      pairs_.emplace(text_member(item, "subcat"), row);
    }
  }

  bool picks(long long index, const Json& line) const {
    if (all_) return true;
    if (by_index_) return indexes_.count(index) > 0;
    long long row = -1;
    if (auto it = line.find("row"); it != line.end()) row = quantity::read_whole(*it).value_or(-1);
    return pairs_.count({text_member(line, "subcat"), row}) > 0;
  }

 private:
  bool all_ = true;
  bool by_index_ = false;
  std::set<long long> indexes_;
  std::set<std::pair<std::string, long long>> pairs_;
};

// A line without a status counts as normal, so it can be undone but not restored.
std::string line_status(const Json& line) {
  std::string status = text_member(line, "status");
  return status.empty() ? std::string(ledger::STATUS_NORMAL) : status;
}

// The newest of the latest UNDO_REACH records with this undo id that the
// ledger undo can reverse.
std::optional<Json> source_record(const fs::path& data_dir, const std::string& undo_id) {
  for (Json& record : ledger::load(data_dir, {}, {}, {}, UNDO_REACH)) {
    if (text_member(record, "undo_id") == undo_id && undoable_action(record)) {
      return std::move(record);
    }
  }
  return std::nullopt;
}

// After a whole-operation undo wrote rows back, the ledger lines of those
// rows are undone too: marked as the line undo marks them, with one "已撤回"
// record for the reversal, so the ledger never offers to undo them again.
// `restored` is the undo's: [{subcat, rows}], or labels of whole tables.
void mark_written_back(const fs::path& data_dir, const std::string& undo_id, const Json& restored) {
  std::set<std::pair<std::string, long long>> rows;
  std::set<std::string> tables;
  for (const Json& r : restored) {
    // A label covers the lines of that table whatever their row; an object covers only the rows it
    // lists.
    if (r.is_string()) {
      tables.insert(r.get<std::string>());
    } else if (r.is_object() && r.contains("rows") && r["rows"].is_array()) {
      for (const Json& row : r["rows"]) {
        if (std::optional<long long> i = quantity::read_whole(row)) {
          rows.emplace(text_member(r, "subcat"), *i);
        }
      }
    }
  }
  if (undo_id.empty() || (rows.empty() && tables.empty())) return;
  std::optional<Json> source = source_record(data_dir, undo_id);
  // Records of remote origin are left alone, as reverse_lines() refuses them too.
  if (!source || text_member(*source, "origin") == "remote") return;
  const Json& details = (*source)["details"];
  if (!details.is_array()) return;

  Json updates = Json::object();
  Json reversed = Json::array();
  for (size_t i = 0; i < details.size(); ++i) {
    const Json& line = details[i];
    // Lines already undone one by one are passed over, so they do not enter a second reversal.
    if (!line.is_object() || line_status(line) != ledger::STATUS_NORMAL) continue;
    std::string subcat = text_member(line, "subcat");
    long long row = -1;
    if (auto it = line.find("row"); it != line.end()) row = quantity::read_whole(*it).value_or(-1);
    if (!tables.count(subcat) && !rows.count({subcat, row})) continue;
    // The key names the line by its position in details: the third line is "index:2".
    updates["index:" + std::to_string(i)] =
        Json{{"status", UNDO_WORDS.line_status}, {"note", UNDO_WORDS.line_note}};
    // The reversal mirrors the line: one that went from 10 to 7 with delta -3 is recorded as 7 to
    // 10 with delta 3. A missing or unreadable delta counts as 0.
    long long delta = line.contains("delta") ? quantity::read_whole(line["delta"]).value_or(0) : 0;
    reversed.push_back(Json{{"subcat", subcat},
                            {"row", row},
                            {"detail_index", i},
                            {"name", line.contains("name") ? line["name"] : Json("")},
                            {"delta", -delta},
                            {"quantity_before", line.value("quantity_after", Json())},
                            {"quantity_after", line.value("quantity_before", Json())},
                            {"status", UNDO_WORDS.line_status}});
  }
  // When no line matched, the ledger stays as it is and gets no empty reversal record.
  if (reversed.empty()) return;
  ledger::update_details(data_dir, text_member(*source, "record_id"), updates);
  ledger::append(data_dir, UNDO_WORDS.action, reversed,
                 std::string(UNDO_WORDS.reason_prefix) + undo_id, UNDO_WORDS.source, undo_id);
}

}  // namespace

Json undo_by_time(const fs::path& data_dir, std::string_view time, std::string_view undo_id,
                  bool overwrite) {
  std::string when = text::trim(time);
  if (when.empty()) throw bad_input("缺少操作时间");
  // Held until the return, so that no other holder of the lock can write between the undo and the
  // marking of its ledger lines.
  DataDirLock lock(data_dir);
  std::optional<Json> result = undo::undo(data_dir, when, text::trim(undo_id), overwrite);
  if (!result) throw not_found("该操作不存在或已撤回");
  Json restored = result->value("restored", Json::array());
  // Takes the undo id from the result, since the caller may have given only the time.
  mark_written_back(data_dir, text_member(*result, "undo_id"), restored);
  auto action = result->find("action");
  Json answer = {{"ok", true},
                 {"action", action == result->end() || action->is_null() ? Json("") : *action},
                 {"restored", restored}};
  // These members are passed on only when the undo reported them, so their absence in the answer
  // carries over.
  if (result->contains("removed")) answer["removed"] = (*result)["removed"];
  if (result->contains("status")) answer["status"] = (*result)["status"];
  if (result->contains("conflicts")) answer["conflicts"] = (*result)["conflicts"];
  if (result->contains("message")) answer["message"] = (*result)["message"];
  return answer;
}

ledger::Page ledger_view(const fs::path& data_dir, std::string_view start, std::string_view end,
                         std::string_view action, size_t limit, std::string_view before) {
  ledger::PageQuery query;
  query.start = start;
  query.end = end;
  query.action = action;
  query.hide_action = "撤回";
  query.limit = limit;
  query.before = before;
  ledger::Page page = ledger::load_page(data_dir, query);

  // The record each undo id leads to, looked up as source_record does; a
  // record the ledger undo would not find must not look undoable.
  std::map<std::string, std::string> source_of;
  // emplace keeps the first record met for an undo id, matching the first hit that source_record()
  // returns.
  for (const Json& record : ledger::load(data_dir, {}, {}, {}, UNDO_REACH)) {
    std::string undo_id = text_member(record, "undo_id");
    if (!undo_id.empty() && undoable_action(record)) {
      source_of.emplace(undo_id, text_member(record, "record_id"));
    }
  }
  // When two records share an undo id, only the one source_record() would pick is marked undoable.
  // A page may also show records older than UNDO_REACH; those are missing from source_of and so
  // come out as not undoable.
  for (Json& record : page.records) {
    auto source = source_of.find(text_member(record, "undo_id"));
    record["undoable"] = undoable_action(record) && text_member(record, "origin") != "remote" &&
                         source != source_of.end() &&
                         source->second == text_member(record, "record_id");
  }
  return page;
}

// Works in three steps: select the eligible lines of the source record, let undo::apply_operation
// change the tables, then write the outcome to the ledger. Everything that can be refused is
// refused before the ledger is touched.
Json reverse_lines(const fs::path& data_dir, std::string_view undo_id_arg, const Json& items,
                   LineMode mode) {
  const ModeWords& w = mode == LineMode::kUndo ? UNDO_WORDS : RESTORE_WORDS;
  std::string undo_id = text::trim(undo_id_arg);
  if (undo_id.empty()) throw bad_input("缺少账本记录编号");
  DataDirLock lock(data_dir);

  std::optional<Json> source = source_record(data_dir, undo_id);
  if (!source || text_member(*source, "origin") == "remote") throw not_found(w.not_found);
  std::string record_id = text_member(*source, "record_id");

  Selection selection(items);
  Json selected = Json::array();
  const Json& details = (*source)["details"];
  if (details.is_array()) {
    for (size_t i = 0; i < details.size(); ++i) {
      const Json& line = details[i];
      if (!line.is_object() || line_status(line) != w.eligible_status) continue;
      if (!selection.picks(static_cast<long long>(i), line)) continue;
      Json copy = line;
      // The position travels with the copy because the lines that come back are matched to the
      // ledger by it below.
      copy["detail_index"] = i;
      selected.push_back(std::move(copy));
    }
  }
  if (selected.empty()) throw bad_input(w.nothing_selected);

  std::optional<Json> result = undo::apply_operation(data_dir, undo_id, selected, w.undo_mode);
  if (!result || !(*result)["items"].is_array() || (*result)["items"].empty()) {
    throw bad_input(w.no_change);
  }
  // Only the lines the operation returns are marked and recorded, which may be fewer than were
  // selected.
  Json changed = (*result)["items"];

  Json updates = Json::object();
  for (const Json& line : changed) {
    updates["index:" + text_member(line, "detail_index")] =
        Json{{"status", w.line_status}, {"note", w.line_note}};
  }
  ledger::update_details(data_dir, record_id, updates);
  ledger::append(data_dir, w.action, changed, std::string(w.reason_prefix) + undo_id, w.source,
                 undo_id);

  // The record is read again for its status after the update. It is matched by record_id, because
  // the reversal just appended shares its undo id. If it is not found, the copy loaded at the
  // start answers instead.
  Json now = *source;
  for (Json& record : ledger::load(data_dir)) {
    if (text_member(record, "record_id") == record_id) {
      now = std::move(record);
      break;
    }
  }
  std::string status = text_member(now, "status");
  return Json{{"ok", true},
              {"status", status.empty() ? std::string(w.status_when_absent) : status},
              {"restored", changed},
              {"record_id", record_id}};
}

// A ledger that does not exist is no error: the answer is still ok, with an empty removed list.
Json clear_ledger(const fs::path& data_dir) {
  DataDirLock lock(data_dir);
  fs::path path = ledger::ledger_path(data_dir);
  Json removed = Json::array();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // remove() returns false without an error when the file is already gone, which counts as
    // cleared; only a real error throws.
    if (!fs::remove(path, ec) && ec) throw failure("清除出入账本失败: " + ec.message());
    removed.push_back(std::string(ledger::LEDGER_NAME));
  }
  return Json{{"ok", true}, {"removed", removed}, {"message", "出入账本已清除，主页摘要未改动"}};
}

}  // namespace qb::warehouse::history
