#include "warehouse/intake/batch_parser.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/journal/activity.h"
#include "warehouse/services/chat.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/journal/intent.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/quantity.h"
#include "warehouse/store/unclassified.h"
#include "warehouse/journal/undo.h"

namespace qb::warehouse::intake {
namespace {

constexpr std::string_view UNCAT_LABEL = "未分类";

using FourKey = std::array<std::string, 4>;

std::string key_text(const Row& row, size_t i) {
  if (i >= row.size() || row[i].is_null()) return "";
  if (row[i].is_string()) return text::trim(row[i].get<std::string>());
  // Numbers and booleans as the merge reads them.
  return text::trim(parsed_item_from_json(Json{{"name", row[i]}}).name);
}

FourKey row_key(const Row& row) {
  return {key_text(row, 0), key_text(row, 1), key_text(row, 2), key_text(row, 6)};
}

FourKey item_key(const ParsedItem& item) {
  return {text::trim(item.name), text::trim(item.brand), text::trim(item.package),
          text::trim(item.spec)};
}

long long item_qty(const ParsedItem& item) { return quantity::parse_qty(Json(item.qty)); }

// A stock quantity the commit accepts: a whole number from 1 to the limit. A
// negative one would merge into an existing row and take it below zero,
// which the store then drops as a whole. An unclassified item may come
// without one: it is checked again when the user files it into a subcategory.
// Throws bad_input naming the item.
void check_qty(const ParsedItem& item, bool unclassified) {
  if (unclassified && text::trim(item.qty).empty()) return;
  quantity::Checked checked = quantity::check(Json(item.qty));
  if (checked.value && *checked.value > 0) return;
  if (checked.kind == quantity::Problem::kExponent ||
      checked.kind == quantity::Problem::kTooLarge) {
    throw bad_input(quantity::refusal("「" + item.name + "」", Json(item.qty), checked.problem));
  }
  throw bad_input("「" + item.name + "」的数量必须是正整数: " + item.qty);
}

struct Group {
  std::optional<std::string> cat_key;
  std::string subcat;
  std::vector<ParsedItem> items;
};

std::vector<Group> group_items(const std::vector<ParsedItem>& items) {
  std::vector<Group> groups;
  std::map<std::pair<std::optional<std::string>, std::string>, size_t> index;
  for (const ParsedItem& item : items) {
    auto key = std::pair{item.cat_key, item.subcat};
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, groups.size()).first;
      groups.push_back(Group{item.cat_key, item.subcat, {}});
    }
    groups[it->second].items.push_back(item);
  }
  return groups;
}

Json detail(std::string_view subcat, const ParsedItem& item, long long before, long long after) {
  return Json{{"subcat", subcat},
              {"name", item.name},
              {"delta", item_qty(item)},
              {"quantity_before", before},
              {"quantity_after", after}};
}

void add_count(Json& result, std::string_view label, size_t n) {
  std::string key(label);
  result[key] = (result.contains(key) ? result[key].get<size_t>() : 0) + n;
}

// Finds the first character of `open` from which a `close` can be reached, and
// the last `close` (what the search "\[.*\]|\{.*\}" finds, arrays first).
std::optional<std::string_view> bracketed(std::string_view s) {
  size_t last_bracket = s.rfind(']');
  size_t last_brace = s.rfind('}');
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[' && last_bracket != std::string_view::npos && last_bracket > i) {
      return s.substr(i, last_bracket - i + 1);
    }
    if (s[i] == '{' && last_brace != std::string_view::npos && last_brace > i) {
      return s.substr(i, last_brace - i + 1);
    }
  }
  return std::nullopt;
}

std::optional<Json> try_parse(std::string_view s) {
  Json value = Json::parse(s, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

BatchParser::BatchParser(std::string api_key, std::string base_url, std::string model)
    : api_key(std::move(api_key)), base_url(std::move(base_url)), model(std::move(model)) {}

Json parse_json_answer(std::string_view answer) {
  std::string s = without_code_fence(answer);
  if (auto found = bracketed(s)) s = std::string(*found);
  if (auto value = try_parse(s)) return *value;

  // An answer cut off after complete elements of an array: close the array
  // after the last complete element.
  size_t open = s.find('[');
  if (open != std::string::npos) {
    size_t last_brace = s.rfind('}');
    size_t last_bracket = s.rfind(']');
    size_t end = std::string::npos;
    if (last_brace != std::string::npos) end = last_brace;
    if (last_bracket != std::string::npos && (end == std::string::npos || last_bracket > end)) {
      end = last_bracket;
    }
    if (end != std::string::npos && end > open) {
      std::string snippet = s.substr(open, end - open + 1);
      if (snippet.back() == '}') snippet += ']';
      if (auto value = try_parse(snippet)) return *value;
    }
  }
  throw failure("AI 返回的内容不是有效的 JSON: " + text::take(s, 120));
}

namespace {

// Workbooks written at once by an import: each write spends much of its time
// waiting for the disk, so a few more than the two cores pay.
constexpr size_t kWriters = 4;

struct Written {
  Json result = Json::object();
  Json details = Json::array();
  Json record;  // null without a ledger record
};

// Each table the groups write, in the order they first name it, read on a
// small pool (the caller holds the lock).
std::vector<intent::TableChange> load_tables(ExcelStore& store, const fs::path& data_dir,
                                             const std::vector<Group>& groups) {
  std::vector<std::string> keys;
  for (const Group& group : groups) {
    std::string key = group.cat_key ? group.subcat : std::string(undo::UNCAT_KEY);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  std::vector<intent::TableChange> tables(keys.size());
  run_as_lock_holder(data_dir, keys.size(), kWriters, [&](size_t i) {
    tables[i] = intent::TableChange{keys[i], undo::load_table(store, data_dir, keys[i]).rows};
  });
  return tables;
}

// Undo snapshots with their labels, one per group.
using Snapshots = std::vector<std::pair<undo::Snapshot, std::string_view>>;

// One undo snapshot per group, written at the same time (each is a workbook
// of its own), each keeping only the rows its group changed. Returns the
// paths in group order, and gives each table how its old rows come back
// through the snapshots of its groups (intent.h).
std::vector<fs::path> push_snapshots(const fs::path& data_dir, const Snapshots& snapshots,
                                     std::vector<intent::TableChange>& tables) {
  std::vector<undo::Pushed> pushed(snapshots.size());
  run_as_lock_holder(data_dir, snapshots.size(), kWriters, [&](size_t i) {
    pushed[i] = *undo::push_snapshot(data_dir, {snapshots[i].first}, snapshots[i].second);
  });
  std::vector<fs::path> paths;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    const undo::Snapshot& snap = snapshots[i].first;
    auto table = std::find_if(tables.begin(), tables.end(), [&](const intent::TableChange& t) {
      return t.subcat == snap.subcat;
    });
    table->before.push_back(
        {i, std::move(pushed[i].tables[0]), intent::table_digest(snap.subcat, snap.old_rows)});
    paths.push_back(std::move(pushed[i].path));
  }
  return paths;
}

// The subcategory tables at the same time, then the unclassified one (last
// in `tables`) alone: a batch cut short is put back from the snapshots, which
// cannot give the unclassified table all its columns back.
void save_tables(ExcelStore& store, const fs::path& data_dir,
                 const std::vector<intent::TableChange>& tables) {
  size_t items = tables.size();
  if (tables.back().subcat == undo::UNCAT_KEY) --items;
  run_as_lock_holder(data_dir, items, kWriters, [&](size_t i) {
    undo::save_table(store, data_dir, tables[i].subcat, tables[i].rows);
    intent::crash_point("table saved");
  });
  if (items < tables.size()) {
    undo::save_table(store, data_dir, tables.back().subcat, tables.back().rows);
    intent::crash_point("table saved");
  }
}

// Throws bad_input for a group of an unknown subcategory or an item whose
// quantity its table cannot take.
void check_groups(const std::vector<Group>& groups) {
  for (const Group& group : groups) {
    if (group.cat_key && !primary_owner(group.subcat)) {
      throw bad_input("子分类不存在: " + group.subcat);
    }
    for (const ParsedItem& item : group.items) check_qty(item, !group.cat_key);
  }
}

// Appends the items of a group without subcategory to the unclassified rows.
void add_unclassified(const Group& group, std::vector<Row>& rows, Snapshots& snapshots,
                      Written& out) {
  std::vector<Row> before = rows;
  std::vector<Json> objects;
  for (const ParsedItem& item : group.items) objects.push_back(to_json(item));
  std::vector<Row> added = unclassified::rows_for(objects);
  rows.insert(rows.end(), added.begin(), added.end());
  snapshots.emplace_back(undo::Snapshot{std::string(undo::UNCAT_KEY), std::move(before), rows},
                         "批量导入(未分类)");
  add_count(out.result, UNCAT_LABEL, group.items.size());
  for (const ParsedItem& item : group.items) {
    out.details.push_back(detail(UNCAT_LABEL, item, 0, item_qty(item)));
  }
}

// Merges the items of a group into its subcategory's rows.
void merge_group(const Group& group, std::vector<Row>& rows, const ExcelStore& store,
                 Snapshots& snapshots, intent::Records& records, Written& out) {
  std::vector<Row> before = rows;
  // Quantity of the merged row of each key, so every detail tells what its
  // item changed, also when several items fold into one row.
  std::map<FourKey, long long> tally;
  for (const Row& row : before) {
    long long& qty = tally[row_key(row)];
    qty = quantity::add(qty, row.size() > col::QTY ? quantity::parse_qty(row[col::QTY]) : 0);
  }
  rows = merge_rows(before, group.items, group.subcat);
  records.activity.push_back(
      activity::make_entry(group.subcat, before, rows, store.subcat_path(group.subcat).string()));
  snapshots.emplace_back(undo::Snapshot{group.subcat, std::move(before), rows}, "批量导入");
  add_count(out.result, group.subcat, group.items.size());
  for (const ParsedItem& item : group.items) {
    long long& qty = tally[item_key(item)];
    long long after = quantity::add(qty, item_qty(item));
    out.details.push_back(detail(group.subcat, item, qty, after));
    qty = after;
  }
}

// The import as one unit (see intent.h): every group checked, then its
// snapshot pushed and its rows worked out, then the workbooks saved (each
// once, the unclassified one last: a snapshot cannot give all its columns
// back), then the activity entries and, `with_record`, the ledger record.
Written write_import(const std::vector<ParsedItem>& items, const fs::path& data_dir,
                     bool with_record) {
  std::vector<Group> groups = group_items(items);
  check_groups(groups);

  ExcelStore store(data_dir);
  DataDirLock lock(data_dir);
  intent::prepare(data_dir);
  const std::string uncat_key(undo::UNCAT_KEY);
  Written out;
  intent::Records records;
  // The rows of each table as the groups so far left them; two groups may
  // share a workbook.
  std::vector<intent::TableChange> tables = load_tables(store, data_dir, groups);
  auto table = [&](const std::string& key) -> std::vector<Row>& {
    return std::find_if(tables.begin(), tables.end(),
                        [&](const intent::TableChange& t) { return t.subcat == key; })
        ->rows;
  };
  Snapshots snapshots;
  for (const Group& group : groups) {
    if (group.cat_key) {
      merge_group(group, table(group.subcat), store, snapshots, records, out);
    } else {
      add_unclassified(group, table(uncat_key), snapshots, out);
    }
  }
  if (tables.empty()) return out;

  records.snapshots = push_snapshots(data_dir, snapshots, tables);
  std::stable_partition(tables.begin(), tables.end(),
                        [&](const intent::TableChange& t) { return t.subcat != uncat_key; });
  if (with_record) {
    records.ledger = ledger::make_record("录入", out.details, "批量录入", "import", "");
  }
  intent::Unit unit(data_dir, data_dir, std::move(records), tables);
  save_tables(store, data_dir, tables);
  out.record = unit.complete();
  return out;
}

}  // namespace

Json BatchParser::commit(const std::vector<ParsedItem>& items, const fs::path& data_dir) {
  Written written = write_import(items, data_dir, false);
  return Json{{"result", std::move(written.result)}, {"details", std::move(written.details)}};
}

ImportOutcome commit_import(const std::vector<ParsedItem>& items, const fs::path& data_dir) {
  Written written = write_import(items, data_dir, true);
  std::string record_id =
      written.record.is_object() ? written.record.value("record_id", "") : std::string();
  return ImportOutcome{std::move(written.result), items.size(), std::move(record_id)};
}

}  // namespace qb::warehouse::intake
