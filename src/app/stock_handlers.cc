// Stock movements (withdraw, batch withdraw, restock), the history (undo
// list, ledger view, ledger line undo and restore, ledger clear) and the
// maintenance of tables and data (merge, delete, clear).

#include <memory>
#include <optional>
#include <string>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/journal/history.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"
#include "warehouse/stock/maintenance.h"
#include "warehouse/stock/stock_moves.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/store/quantity.h"

namespace qb::app {

namespace {

namespace wh = warehouse;

// POST /api/withdraw
// Body: {name (subcategory label), items [{row, qty}]}.
// Answer: ok, subcat, taken, items [{row, name, taken}].
// 404 "未知子分类"; 400 "未选择要取出的元件", the shortage message,
// "取出数量必须大于 0".
Response withdraw(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  StockTarget t = stock_target(svc);
  return Response::json(wh::stock::withdraw(t.target, body.text("name"), body.get("items")));
}

// POST /api/withdraw/batch
// Body: {groups {label: [{row, qty}]}}.
// Answer: ok, taken, lines, subcats, undo_id, record_id.
// 400 "未选择要取出的元件"; 404 "未知子分类: {name}"; 400 "「{name}」没有有效取出明细",
// "「{name}」的取出数量无效", "「{name}」存在无效取出明细", the shortage message.
Response withdraw_batch(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  StockTarget t = stock_target(svc);
  return Response::json(wh::stock::withdraw_batch(t.target, body.get("groups")));
}

// POST /api/addstock
// Body: {name (subcategory label), items [{row, qty}]}.
// Answer: ok, subcat, added, items [{row, name, added}].
// 404 "未知子分类"; 400 "未选择要增加的元件", "增加数量必须大于 0".
Response addstock(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  StockTarget t = stock_target(svc);
  return Response::json(wh::stock::addstock(t.target, body.text("name"), body.get("items")));
}

// GET /api/undo
// Answer: ok, items (the 15 newest undoable operations: time, action, subcat,
// n, and undo_id for snapshot workbooks).
Response undo_list(Service& svc, const Request&) {
  return Response::json(Json{{"ok", true}, {"items", wh::undo::list_recent(svc.get_data_dir())}});
}

// POST /api/undo
// Body: {time ("%Y-%m-%d %H:%M:%S" of an undo list item), undo_id (optional:
// picks that operation when several share the second), overwrite (optional,
// true: also write back rows changed again since the operation)}.
// Answer: ok, action, restored, removed (added rows taken out), status
// ("无改动" when nothing changed), and conflicts [{subcat, row, name,
// reason}] and message when rows were left alone or nothing changed.
// 400 "缺少操作时间"; 404 "该操作不存在或已撤回".
Response undo_apply(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  Json overwrite = body.get("overwrite");
  return Response::json(wh::history::undo_by_time(svc.get_data_dir(), body.text("time"),
                                                  body.text("undo_id"),
                                                  overwrite.is_boolean() && overwrite.get<bool>()));
}

long long prune_days(const Json& value) {
  std::optional<long long> days =
      value.is_string() || value.is_number_integer() || value.is_number_unsigned()
          ? wh::quantity::read_whole(value)
          : std::nullopt;
  if (!days || *days < 1 || *days > 36500) throw bad_input("天数应为 1 到 36500 的整数");
  return *days;
}

Json prune_answer(const wh::undo::PruneSummary& s) {
  return Json{{"ok", true},
              {"count", s.count},
              {"bytes", s.bytes},
              {"total_count", s.total_count},
              {"total_bytes", s.total_bytes}};
}

// GET /api/undo/prune?days=N
// Answer: ok, count and bytes (snapshots older than N days), total_count,
// total_bytes (all snapshots). Deletes nothing. 400 "天数应为 1 到 36500 的整数".
Response undo_prune_preview(Service& svc, const Request& req) {
  long long days = prune_days(Json(req.query_value("days").value_or("")));
  return Response::json(prune_answer(wh::undo::prune(svc.get_data_dir(), days, false)));
}

// POST /api/undo/prune
// Body: {days}. Deletes the snapshots older than that many days.
// Answer: as the preview, counting what was deleted (totals before).
Response undo_prune(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  long long days = prune_days(body.get("days"));
  return Response::json(prune_answer(wh::undo::prune(svc.get_data_dir(), days, true)));
}

// GET /api/ledger?start=&end=&action=&limit=&before=
// Answer: records (newest first, without "撤回" records, at most `limit`,
// 1..500, default 500; each with `undoable`, whether the line undo can still
// reach it), and, when `limit` or `before` is given, next (the
// `before` of the following page; "" when there is none). `before`: a
// previous answer's next, or a record id. 400 "每页条数应为 1 到 500 的整数".
Response ledger_api(Service& svc, const Request& req) {
  auto q = [&](const char* key) { return req.query_value(key).value_or(""); };
  std::string limit_text = text::trim(q("limit"));
  size_t limit = 500;
  if (!limit_text.empty()) {
    std::optional<long long> n = wh::quantity::read_whole(Json(limit_text));
    if (!n || *n < 1 || *n > 500 || limit_text.find_first_of(".eE") != std::string::npos) {
      throw bad_input("每页条数应为 1 到 500 的整数");
    }
    limit = static_cast<size_t>(*n);
  }
  std::string before = text::trim(q("before"));
  wh::ledger::Page page = wh::history::ledger_view(svc.get_data_dir(), q("start"), q("end"),
                                                   q("action"), limit, before);
  Json answer = {{"records", std::move(page.records)}};
  if (!limit_text.empty() || !before.empty()) answer["next"] = page.next;
  return Response::json(answer);
}

// POST /api/ledger/undo and /api/ledger/restore
// Body: {undo_id, items (optional [{detail_index} or {subcat, row}])}.
// Answer: ok, status, restored, record_id. 400 "缺少账本记录编号", "所选明细…",
// the shortage of a reversal, "撤回失败…", "明细行号无效: …"; 404 "该账本记录不存在或不可…".
Response ledger_lines(Service& svc, const Request& req, wh::history::LineMode mode) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  return Response::json(wh::history::reverse_lines(svc.get_data_dir(), body.text("undo_id"),
                                                   body.get("items"), mode));
}

Response ledger_undo(Service& svc, const Request& req) {
  return ledger_lines(svc, req, wh::history::LineMode::kUndo);
}

Response ledger_restore(Service& svc, const Request& req) {
  return ledger_lines(svc, req, wh::history::LineMode::kRestore);
}

// POST /api/ledger/clear
// Answer: ok, removed (["ledger.jsonl"] or []), message.
Response ledger_clear(Service& svc, const Request&) {
  return Response::json(wh::history::clear_ledger(svc.get_data_dir()));
}

// POST /api/subcat/merge
// Body: {name (subcategory label)}. Answer: ok, removed, before, after.
// 404 "未知子分类".
Response subcat_merge(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  StockTarget t = stock_target(svc);
  wh::maintenance::MergeResult r = wh::maintenance::merge_subcat(t.target, body.text("name"));
  return Response::json(
      Json{{"ok", true}, {"removed", r.removed}, {"before", r.before}, {"after", r.after}});
}

// POST /api/subcat/delete
// Body: {names [labels]}. Answer: ok, deleted (labels emptied).
// 400 "未选择子分类".
Response subcat_delete(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  StockTarget t = stock_target(svc);
  return Response::json(Json{
      {"ok", true}, {"deleted", wh::maintenance::delete_subcats(t.target, body.get("names"))}});
}

// POST /api/data/clear
// Body: {scope: "all" | "unclassified" | "activity"}.
// Answer: ok, scope, and cleared {categories, activity} (all), cleared (count
// of unclassified items), or removed and message (activity). 400 "未知操作".
Response data_clear(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  Json scope = body.get("scope");
  std::string word = scope.is_string() ? scope.get<std::string>() : "";
  fs::path data_dir = svc.get_data_dir();
  if (word == "all") {
    wh::maintenance::ClearAllResult r = wh::maintenance::clear_all(data_dir);
    return Response::json(
        Json{{"ok", true},
             {"scope", "all"},
             {"cleared", Json{{"categories", r.categories}, {"activity", r.activity}}}});
  }
  if (word == "unclassified") {
    return Response::json(Json{{"ok", true},
                               {"scope", "unclassified"},
                               {"cleared", wh::maintenance::clear_unclassified(data_dir)}});
  }
  if (word == "activity") {
    Json removed = Json::array();
    if (wh::maintenance::clear_activity(data_dir)) removed.push_back("activity_log.jsonl");
    return Response::json(Json{{"ok", true},
                               {"scope", "activity"},
                               {"removed", removed},
                               {"message", "主页操作摘要已清除，出入账本未改动"}});
  }
  throw bad_input("未知操作");
}

}  // namespace

StockTarget stock_target(Service& svc) {
  std::shared_ptr<wh::ExcelStore> store = svc.get_store();
  wh::stock::Target target{*store, [&svc](const fs::path& p) { return svc.activity_path(p); }};
  return StockTarget{store, std::move(target)};
}

const std::vector<Route>& stock_routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", "/api/withdraw", withdraw},
      {"POST", "/api/withdraw/batch", withdraw_batch},
      {"POST", "/api/addstock", addstock},
      {"GET", "/api/undo", undo_list},
      {"POST", "/api/undo", undo_apply},
      {"GET", "/api/undo/prune", undo_prune_preview},
      {"POST", "/api/undo/prune", undo_prune},
      {"GET", "/api/ledger", ledger_api},
      {"POST", "/api/ledger/undo", ledger_undo},
      {"POST", "/api/ledger/restore", ledger_restore},
      {"POST", "/api/ledger/clear", ledger_clear},
      {"POST", "/api/subcat/merge", subcat_merge},
      {"POST", "/api/subcat/delete", subcat_delete},
      {"POST", "/api/data/clear", data_clear},
  };
  return kRoutes;
}

}  // namespace qb::app
