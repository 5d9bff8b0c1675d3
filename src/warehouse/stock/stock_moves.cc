#include "warehouse/stock/stock_moves.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/jsonl.h"
#include "platform/text.h"
#include "warehouse/journal/change.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"
#include "warehouse/store/config.h"
#include "warehouse/store/quantity.h"

namespace qb::warehouse::stock {
namespace {

struct ItemRequest {
  long long row = -1;
  long long amount = 0;
  std::string problem;  // set when the amount breaks the quantity rule
  Json sent;            // the amount as sent
};

// nullopt when `row` or `qty` cannot be read. An amount written with an
// exponent or above the limit is read but carries its problem: the caller
// refuses it, naming the row. A fraction is cut toward zero (2.9 takes 2).
std::optional<ItemRequest> read_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  ItemRequest out;
  if (auto it = item.find("row"); it != item.end()) {
    std::optional<long long> row = quantity::read_whole(*it);
    if (!row) return std::nullopt;
    out.row = *row;
  }
  if (auto it = item.find("qty"); it != item.end()) {
    std::optional<double> qty = quantity::read_decimal(*it);
    if (!qty || !std::isfinite(*qty)) return std::nullopt;
    out.amount = quantity::parse_qty(*it);
    out.sent = *it;
    quantity::Checked checked = quantity::check(*it);
    if ((checked.kind == quantity::Problem::kExponent ||
         checked.kind == quantity::Problem::kTooLarge) &&
        out.amount > 0) {
      out.problem = checked.problem;
    }
  }
  return out;
}

void set_qty(Row& row, long long qty) {
  if (row.size() <= col::QTY) row.resize(COMMON_FIELDS.size(), Json(""));
  row[col::QTY] = std::to_string(qty);
}

// The name cell as the answers carry it: unchanged, an empty cell as "".
Json name_of(const Row& row) {
  return row.size() > col::NAME && !row[col::NAME].is_null() ? row[col::NAME] : Json("");
}

// "「name」", or "「第3行」" for an unnamed row.
std::string row_label(const Row& row, long long index) {
  std::string label = text::trim(jsonl::text_of(name_of(row)));
  if (label.empty()) label = "第" + std::to_string(index + 1) + "行";
  return "「" + label + "」";
}

std::string shortage(const Row& row, long long index, long long current, long long take) {
  return row_label(row, index) + "库存不足: 当前 " + std::to_string(current) + " 件, 要取出 " +
         std::to_string(take) + " 件";
}

// Refuses an amount that breaks the quantity rule, or a restock whose result
// would pass the limit, before anything is written.
void check_amount(const Row& row, const ItemRequest& req, long long current, bool take) {
  if (!req.problem.empty()) {
    throw bad_input(quantity::refusal(row_label(row, req.row) + (take ? "要取出" : "要增加"),
                                      req.sent, req.problem));
  }
  if (!take && req.amount > quantity::LIMIT - std::max(0LL, std::min(current, quantity::LIMIT))) {
    throw bad_input(row_label(row, req.row) + "现有 " + std::to_string(current) + " 件，增加 " +
                    std::to_string(req.amount) + " 件后超过上限 " +
                    std::to_string(quantity::LIMIT) + " 件");
  }
}

bool known_label(std::string_view label) { return !label.empty() && primary_owner(label); }

// The rows of one subcategory before and after a movement.
struct Work {
  std::string label;
  std::vector<Row> old_rows;
  std::vector<Row> new_rows;
};

// Lands checked movements as one change (journal/change.h): one undo
// snapshot of every table's old rows, one activity entry per table, and the
// ledger record `make_record` builds from the snapshot's undo id. Returns the
// record as appended.
Json land(const Target& target, journal::Change& change, std::vector<Work> works,
          std::string_view action, std::function<Json(const std::string& undo_id)> make_record) {
  std::vector<undo::Snapshot> steps;
  for (Work& w : works) {
    change.log(w.label, w.old_rows, w.new_rows,
               target.show_path(target.store.subcat_path(w.label)));
    steps.push_back(undo::Snapshot{w.label, std::move(w.old_rows), std::move(w.new_rows)});
  }
  change.snapshot(action, std::move(steps));
  change.record(std::move(make_record));
  return change.commit();
}

enum class Move { kWithdraw, kAdd };

// A noted item of a movement on one subcategory.
struct Noted {
  size_t row;
  Json name;
  long long amount;
};

// Applies the readable items to `rows` (skipping the others) and notes them.
// Throws the shortage error of a withdraw before anything is written.
std::vector<Noted> apply_items(std::vector<Row>& rows, const Json& items, Move move) {
  const bool take = move == Move::kWithdraw;
  std::vector<Noted> noted;
  for (const Json& item : items) {
    std::optional<ItemRequest> req = read_item(item);
    if (!req || req->row < 0 || req->row >= static_cast<long long>(rows.size()) ||
        req->amount <= 0) {
      continue;
    }
    Row& row = rows[static_cast<size_t>(req->row)];
    long long current = quantity::of_row(row);
    check_amount(row, *req, current, take);
    if (take && req->amount > current) {
      throw bad_input(shortage(row, req->row, current, req->amount));
    }
    set_qty(row, take ? current - req->amount : quantity::add(current, req->amount));
    noted.push_back(Noted{static_cast<size_t>(req->row), name_of(row), req->amount});
  }
  return noted;
}

Json move_one_subcat(const Target& target, std::string_view label, const Json& items, Move move) {
  const bool take = move == Move::kWithdraw;
  if (!known_label(label)) throw not_found("未知子分类");
  if (!items.is_array() || items.empty()) {
    throw bad_input(take ? "未选择要取出的元件" : "未选择要增加的元件");
  }
  const char* amount_key = take ? "taken" : "added";
  journal::Change change(target.store);

  std::string subcat(label);
  Work work{subcat, target.store.load(label).rows, {}};
  work.new_rows = work.old_rows;
  std::vector<Noted> noted = apply_items(work.new_rows, items, move);
  long long total = 0;
  for (const Noted& n : noted) total = quantity::add(total, n.amount);
  if (total == 0) throw bad_input(take ? "取出数量必须大于 0" : "增加数量必须大于 0");

  Json answer_items = Json::array();
  Json lines = Json::array();
  for (const Noted& n : noted) {
    answer_items.push_back(Json{{"row", n.row}, {"name", n.name}, {amount_key, n.amount}});
    lines.push_back(Json{{"row", n.row},
                         {"name", n.name},
                         {amount_key, n.amount},
                         {"delta", take ? -n.amount : n.amount},
                         {"quantity_before", quantity::of_row(work.old_rows[n.row])},
                         {"quantity_after", quantity::of_row(work.new_rows[n.row])},
                         {"subcat", subcat}});
  }
  std::vector<Work> works;
  works.push_back(std::move(work));
  land(target, change, std::move(works), take ? "取出" : "增加库存",
       [&](const std::string& undo_id) {
         return ledger::make_record(take ? "取出" : "录入", lines, take ? "库存取出" : "库存录入",
                                    take ? "withdraw" : "addstock", undo_id);
       });
  return Json{{"ok", true}, {"subcat", subcat}, {amount_key, total}, {"items", answer_items}};
}

// Checks one group of a batch and applies it to its subcategory's working
// rows, appending its ledger lines. Any invalid item fails the whole batch.
long long apply_group(const std::string& name, const Json& items, std::vector<Row>& rows,
                      Json& lines) {
  long long total = 0;
  for (const Json& item : items) {
    std::optional<ItemRequest> req = read_item(item);
    if (!req) throw bad_input("「" + name + "」的取出数量无效");
    if (req->row < 0 || req->row >= static_cast<long long>(rows.size()) || req->amount <= 0) {
      throw bad_input("「" + name + "」存在无效取出明细");
    }
    Row& row = rows[static_cast<size_t>(req->row)];
    long long current = quantity::of_row(row);
    check_amount(row, *req, current, true);
    if (req->amount > current) throw bad_input(shortage(row, req->row, current, req->amount));
    set_qty(row, current - req->amount);
    total = quantity::add(total, req->amount);
    lines.push_back(Json{{"row", req->row},
                         {"name", name_of(row)},
                         {"taken", req->amount},
                         {"delta", -req->amount},
                         {"quantity_before", current},
                         {"quantity_after", current - req->amount},
                         {"subcat", name}});
  }
  return total;
}

}  // namespace

Json withdraw(const Target& target, std::string_view label, const Json& items) {
  return move_one_subcat(target, label, items, Move::kWithdraw);
}

Json addstock(const Target& target, std::string_view label, const Json& items) {
  return move_one_subcat(target, label, items, Move::kAdd);
}

Json withdraw_batch(const Target& target, const Json& groups) {
  if (!groups.is_object() || groups.empty()) throw bad_input("未选择要取出的元件");
  journal::Change change(target.store);

  std::vector<Work> works;
  std::map<std::string, size_t> work_of;
  Json lines = Json::array();
  long long total = 0;
  for (const auto& [key, value] : groups.items()) {
    std::string name = text::trim(key);
    if (!known_label(name)) throw not_found("未知子分类: " + name);
    if (!value.is_array() || value.empty()) throw bad_input("「" + name + "」没有有效取出明细");
    auto [slot, fresh] = work_of.emplace(name, works.size());
    if (fresh) {
      works.push_back(Work{name, target.store.load(name).rows, {}});
      works.back().new_rows = works.back().old_rows;
    }
    total = quantity::add(total, apply_group(name, value, works[slot->second].new_rows, lines));
  }

  size_t subcats = works.size();
  std::string undo_id;
  Json record = land(target, change, std::move(works), "取出", [&](const std::string& id) {
    undo_id = id;
    return ledger::make_record("取出", lines, "BOM 清单取出", "withdraw-batch", id);
  });
  return Json{{"ok", true},         {"taken", total},     {"lines", lines.size()},
              {"subcats", subcats}, {"undo_id", undo_id}, {"record_id", record["record_id"]}};
}

}  // namespace qb::warehouse::stock
