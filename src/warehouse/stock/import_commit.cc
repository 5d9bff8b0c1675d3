#include "warehouse/stock/import_commit.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/journal/change.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"
#include "warehouse/store/config.h"
#include "warehouse/store/quantity.h"
#include "warehouse/store/unclassified.h"

namespace qb::warehouse::stock {
namespace {

using intake::ParsedItem;

constexpr std::string_view UNCAT_LABEL = "未分类";

// Tables read at once: each read spends much of its time waiting for the
// disk, so a few more than the two cores pay.
constexpr size_t kReaders = 4;

using FourKey = std::array<std::string, 4>;

std::string key_text(const Row& row, size_t i) {
  if (i >= row.size() || row[i].is_null()) return "";
  if (row[i].is_string()) return text::trim(row[i].get<std::string>());
  // Numbers and booleans as the merge reads them.
  return text::trim(intake::parsed_item_from_json(Json{{"name", row[i]}}).name);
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

std::string table_key(const Group& group) {
  return group.cat_key ? group.subcat : std::string(undo::UNCAT_KEY);
}

// The rows of every table the groups write, read at the same time (the
// caller holds the lock).
std::map<std::string, std::vector<Row>> load_tables(ExcelStore& store,
                                                    const std::vector<Group>& groups) {
  std::vector<std::string> keys;
  for (const Group& group : groups) {
    std::string key = table_key(group);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  std::vector<std::vector<Row>> rows(keys.size());
  run_as_lock_holder(store.data_dir(), keys.size(), kReaders, [&](size_t i) {
    rows[i] = undo::load_table(store, store.data_dir(), keys[i]).rows;
  });
  std::map<std::string, std::vector<Row>> out;
  for (size_t i = 0; i < keys.size(); ++i) out.emplace(keys[i], std::move(rows[i]));
  return out;
}

// What the groups add up to besides the tables.
struct Written {
  Json result = Json::object();
  Json details = Json::array();
};

// Appends the items of a group without subcategory to the unclassified rows.
void add_unclassified(const Group& group, std::vector<Row>& rows, journal::Change& change,
                      Written& out) {
  std::vector<Row> before = rows;
  std::vector<Json> objects;
  for (const ParsedItem& item : group.items) objects.push_back(intake::to_json(item));
  std::vector<Row> added = unclassified::rows_for(objects);
  rows.insert(rows.end(), added.begin(), added.end());
  change.snapshot("批量导入(未分类)",
                  {undo::Snapshot{std::string(undo::UNCAT_KEY), std::move(before), rows}});
  add_count(out.result, UNCAT_LABEL, group.items.size());
  for (const ParsedItem& item : group.items) {
    out.details.push_back(detail(UNCAT_LABEL, item, 0, item_qty(item)));
  }
}

// Merges the items of a group into its subcategory's rows.
void merge_group(const Target& target, const Group& group, std::vector<Row>& rows,
                 journal::Change& change, Written& out) {
  std::vector<Row> before = rows;
  // Quantity of the merged row of each key, so every detail tells what its
  // item changed, also when several items fold into one row.
  std::map<FourKey, long long> tally;
  for (const Row& row : before) {
    long long& qty = tally[row_key(row)];
    qty = quantity::add(qty, row.size() > col::QTY ? quantity::parse_qty(row[col::QTY]) : 0);
  }
  rows = intake::merge_rows(before, group.items, group.subcat);
  change.log(group.subcat, before, rows, target.show_path(target.store.subcat_path(group.subcat)));
  change.snapshot("批量导入", {undo::Snapshot{group.subcat, std::move(before), rows}});
  add_count(out.result, group.subcat, group.items.size());
  for (const ParsedItem& item : group.items) {
    long long& qty = tally[item_key(item)];
    long long after = quantity::add(qty, item_qty(item));
    out.details.push_back(detail(group.subcat, item, qty, after));
    qty = after;
  }
}

}  // namespace

ImportOutcome commit_import(const Target& target, const std::vector<ParsedItem>& items) {
  std::vector<Group> groups = group_items(items);
  check_groups(groups);
  ImportOutcome outcome{Json::object(), items.size(), ""};
  if (groups.empty()) return outcome;

  journal::Change change(target.store);
  // The rows of each table as the groups so far left them.
  std::map<std::string, std::vector<Row>> tables = load_tables(target.store, groups);
  Written written;
  for (const Group& group : groups) {
    std::vector<Row>& rows = tables.at(table_key(group));
    if (group.cat_key) {
      merge_group(target, group, rows, change, written);
    } else {
      add_unclassified(group, rows, change, written);
    }
  }
  change.record([&](const std::string&) {
    return ledger::make_record("录入", written.details, "批量录入", "import", "");
  });
  Json record = change.commit();
  outcome.result = std::move(written.result);
  outcome.record_id = record.value("record_id", "");
  return outcome;
}

}  // namespace qb::warehouse::stock
