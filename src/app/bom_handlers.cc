// BOM matching against the stock, and saved BOM lists: list, get, save,
// delete, prepare for a number of boards, and the shortage download.

#include <memory>
#include <string>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/text.h"
#include "warehouse/bom/bom_lists.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/bom/withdraw_match.h"

namespace qb::app {
namespace {

namespace wh = warehouse;

// A BOM sent for matching or saving: a non-empty list of at most
// MAX_BOM_LINES elements.
void check_bom_items(const Json& items, const char* empty_message) {
  if (!items.is_array() || items.empty()) throw bad_input(empty_message);
  if (items.size() > wh::MAX_BOM_LINES) {
    throw bad_input("BOM 最多 " + std::to_string(wh::MAX_BOM_LINES) + " 行，当前 " +
                    std::to_string(items.size()) + " 行");
  }
}

// POST /api/withdraw/match
// Body: {items: [parsed items]}.
// Answer: ok, results [{item, candidates [StockCandidate with reason and
// warnings], line {kind, kind_label, kind_source, designators, mpn, maker,
// supplier_numbers}}], matched (results with a candidate), total. 400 "无数据"
// (items missing or empty), "BOM 最多 …".
Response withdraw_match(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  Json items = body.get("items");
  check_bom_items(items, "无数据");
  std::shared_ptr<wh::ExcelStore> store = svc.get_store();
  Json results = wh::match_items(items, *store);
  size_t matched = 0;
  for (const Json& r : results) matched += r["candidates"].empty() ? 0 : 1;
  return Response::json(
      Json{{"ok", true}, {"results", results}, {"matched", matched}, {"total", results.size()}});
}

// GET /api/bom-lists
// Answer: ok, items [{id, name, source, created_at, updated_at, count}],
// newest first.
Response bom_lists_get(Service& svc, const Request&) {
  return Response::json(Json{{"ok", true}, {"items", wh::bom::list_lists(svc.get_data_dir())}});
}

// GET /api/bom-lists/<list_id>
// Answer: ok, item (the list with _path). 404 "BOM 清单不存在".
Response bom_list_get(Service& svc, const Request& req) {
  std::optional<Json> list = wh::bom::get_list(svc.get_data_dir(), req.params.at("list_id"));
  if (!list) throw not_found("BOM 清单不存在");
  return Response::json(Json{{"ok", true}, {"item", *list}});
}

// POST /api/bom-lists
// Body: {id (optional: the list to replace), name, source, items [{item,
// selected {subcat, row} | {}}]}. Each binding is checked against the current
// stock and saved with a snapshot of its row.
// Answer: ok, item (the list as written). 400 "BOM 清单至少需要一条物料",
// "未知仓库子分类: …", "仓库物料行无效: …", "BOM 清单名称不能为空", "已存在同名的 BOM 清单: …".
Response bom_list_save(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  Json items = body.get("items");
  check_bom_items(items, "BOM 清单至少需要一条物料");
  std::shared_ptr<wh::ExcelStore> store = svc.get_store();
  Json payload = body.json();
  payload["items"] = wh::bom::bind_entries(*store, items);
  return Response::json(
      Json{{"ok", true}, {"item", wh::bom::save_list(svc.get_data_dir(), payload)}});
}

// DELETE /api/bom-lists/<list_id>
// Answer: ok. 404 "BOM 清单不存在" (also when the file cannot be deleted).
Response bom_list_delete(Service& svc, const Request& req) {
  if (!wh::bom::delete_list(svc.get_data_dir(), req.params.at("list_id"))) {
    throw not_found("BOM 清单不存在");
  }
  return Response::json(Json{{"ok", true}});
}

// POST /api/bom-lists/<list_id>/prepare
// Body: {copies (whole number >= 1, default 1)}.
// Answer: ok, results [{item (qty for all boards), candidates (the bound row
// as found now), saved_selected, line}], copies, name. 404 "BOM 清单不存在";
// 400 "套数必须是大于等于 1 的整数".
Response bom_list_prepare(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJsonOrBlank);
  std::shared_ptr<wh::ExcelStore> store = svc.get_store();
  std::optional<Json> list = wh::bom::get_list(svc.get_data_dir(), req.params.at("list_id"));
  if (!list) throw not_found("BOM 清单不存在");
  long long copies = wh::bom::read_copies(body.get("copies"));
  return Response::json(wh::bom::prepare(*store, *list, copies));
}

// GET /api/bom-lists/<list_id>/shortage?copies=N&format=csv|xlsx
// The lines of the list prepared for N boards that are short or unbound, as a
// download for a distributor's BOM upload: CSV (UTF-8 with BOM, the default)
// or a workbook. 404 "BOM 清单不存在"; 400 for copies as in prepare, and
// "不支持的导出格式".
Response bom_list_shortage(Service& svc, const Request& req) {
  std::shared_ptr<wh::ExcelStore> store = svc.get_store();
  std::optional<Json> list = wh::bom::get_list(svc.get_data_dir(), req.params.at("list_id"));
  if (!list) throw not_found("BOM 清单不存在");
  std::optional<std::string> copies_text = req.query_value("copies");
  long long copies = wh::bom::read_copies(copies_text ? Json(*copies_text) : Json());
  std::string format = req.query_value("format").value_or("csv");
  if (format != "csv" && format != "xlsx") throw bad_input("不支持的导出格式");

  Json prepared = wh::bom::prepare(*store, *list, copies);
  std::string base = wh::bom::list_file_name(prepared["name"].get<std::string>());
  base = base.substr(0, base.size() - 5) + "-缺料-" + std::to_string(copies) + "套";
  if (format == "csv") {
    return Response::download(wh::bom::shortage_csv(prepared), base + ".csv",
                              "text/csv; charset=utf-8");
  }
  fs::path temp = fs::temp_directory_path() / ("qb-shortage-" + uuid4_hex() + ".xlsx");
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{temp};
  wh::bom::write_shortage_workbook(temp, prepared);
  return Response::file(temp, base + ".xlsx");
}

}  // namespace

const std::vector<Route>& bom_routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", "/api/withdraw/match", withdraw_match},
      {"GET", "/api/bom-lists", bom_lists_get},
      {"POST", "/api/bom-lists", bom_list_save},
      {"GET", "/api/bom-lists/<list_id>", bom_list_get},
      {"DELETE", "/api/bom-lists/<list_id>", bom_list_delete},
      {"POST", "/api/bom-lists/<list_id>/prepare", bom_list_prepare},
      {"GET", "/api/bom-lists/<list_id>/shortage", bom_list_shortage},
  };
  return kRoutes;
}

}  // namespace qb::app
