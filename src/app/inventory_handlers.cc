// Inventory browsing: category cards, the subcategories of a category, one
// subcategory's table, the global search, the dashboard, the low-stock list
// the list of unclassified items, saving an edited table and assigning
// unclassified items.

#include <functional>
#include <string>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/journal/activity.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/stock/inventory_edit.h"
#include "warehouse/store/quantity.h"
#include "warehouse/views/stats.h"
#include "warehouse/store/unclassified.h"

namespace qb::app {
namespace {

namespace wh = warehouse;

const wh::Category& known_category(const std::string& key) {
  const wh::Category* category = wh::find_category(key);
  if (category == nullptr) throw not_found("未知分类");
  return *category;
}

// An answer made once per state of the stock and sent again as it is.
// `make` reads the same store the answer is kept for.
Response cached_json(Service& svc, const std::string& key,
                     const std::function<Json(const wh::ExcelStore&)>& make) {
  std::shared_ptr<wh::ExcelStore> store = svc.get_store();
  Response r;
  r.body = *wh::cached_answer(*store, key, [&] { return dump_json(make(*store)); });
  return r;
}

// A missing or empty cell answers "".
Json cell_or_empty(const wh::Row& row, size_t i) {
  return i < row.size() && !row[i].is_null() ? row[i] : Json("");
}

Json overview_answer(const wh::ExcelStore& store) {
  Json counts = wh::all_overview(store);
  Json cards = Json::array();
  long long total = 0;
  for (const auto& [key, count] : counts.items()) {
    total += count.get<long long>();
    if (count.get<long long>() <= 0) continue;
    std::string name =
        key == "unclassified" ? std::string("未分类") : std::string(known_category(key).label);
    cards.push_back(Json{{"key", key}, {"name", name}, {"count", count}});
  }
  return Json{{"cards", cards}, {"total", total}};
}

}  // namespace

// GET /api/overview
// Answer: cards [{key, name, count}] for categories holding items, then
// {key: "unclassified", name: "未分类", count} when there are any; total.
Response overview(Service& svc, const Request&) {
  return cached_json(svc, "overview", overview_answer);
}

// GET /api/category/<key>
// Answer: key, name, subcats [{name, count, owner}] (labels holding items).
// 404 "未知分类" for a key not in the taxonomy.
Response category(Service& svc, const Request& req) {
  const std::string& key = req.params.at("key");
  const wh::Category& cat = known_category(key);
  Json subcats = Json::array();
  for (const auto& [label, count] : svc.get_store()->subcats_with_data(key)) {
    subcats.push_back(
        Json{{"name", label}, {"count", count}, {"owner", wh::primary_owner(label).value_or("")}});
  }
  return Response::json(Json{{"key", key}, {"name", cat.label}, {"subcats", subcats}});
}

// GET /api/subcats_all?key=
// Answer: key, subcats (every label of the category, in list order).
// 404 "未知分类" for a key not in the taxonomy.
Response subcats_all(Service&, const Request& req) {
  std::string key = req.query_value("key").value_or("");
  known_category(key);
  return Response::json(Json{{"key", key}, {"subcats", wh::subcats(key)}});
}

// GET /api/subcat?name=  (trimmed)
// Answer: name, owners (category keys listing it), fields [{key, label}],
// items (one object per row, field key -> cell; short rows lack trailing keys),
// version (of the table, for a later save). 404 "未知子分类" for an empty or
// unknown label.
Response subcat(Service& svc, const Request& req) {
  std::string name = text::trim(req.query_value("name").value_or(""));
  if (name.empty() || !wh::primary_owner(name)) throw not_found("未知子分类");
  Json fields = Json::array();
  for (const wh::Field& f : wh::COMMON_FIELDS) {
    fields.push_back(Json{{"key", f.key}, {"label", f.label}});
  }
  Json items = Json::array();
  std::vector<wh::Row> rows = svc.get_store()->load(name).rows;
  for (const wh::Row& row : rows) {
    Json item = Json::object();
    for (size_t i = 0; i < wh::COMMON_FIELDS.size() && i < row.size(); ++i) {
      item[std::string(wh::COMMON_FIELDS[i].key)] = cell_or_empty(row, i);
    }
    items.push_back(std::move(item));
  }
  return Response::json(Json{{"name", name},
                             {"owners", wh::subcat_owners(name)},
                             {"fields", fields},
                             {"items", items},
                             {"version", wh::table_version(rows)}});
}

// GET /api/search?q=
// Answer: items (first 100 matches: subcat, category, name, brand, package,
// qty, location, spec, row) and total; an empty query answers items [] only.
Response global_search(Service& svc, const Request& req) {
  std::string q = req.query_value("q").value_or("");
  return cached_json(svc, "search|" + q,
                     [&](const wh::ExcelStore& store) { return wh::search_items(store, q); });
}

// GET /api/dashboard
// Answer: stats (global statistics), logs (latest 50 activity entries, newest
// first), recent_items (5).
Response dashboard(Service& svc, const Request&) {
  fs::path data_dir = svc.get_data_dir();
  return cached_json(svc, "dashboard|" + wh::logs_stamp(data_dir),
                     [&](const wh::ExcelStore& store) {
                       auto [stats, recent] = wh::dashboard_figures(store, 5);
                       Json logs = wh::activity::load(data_dir, 50);
                       return Json{{"stats", stats}, {"logs", logs}, {"recent_items", recent}};
                     });
}

// GET /api/lowstock?threshold=  (whole number; otherwise 10)
// Answer: threshold (used), items [{subcat, name, qty, owner, threshold}].
Response lowstock(Service& svc, const Request& req) {
  long long threshold = 10;
  if (auto sent = req.query_value("threshold")) {
    threshold = wh::quantity::read_whole(Json(*sent)).value_or(10);
  }
  return cached_json(
      svc, "lowstock|" + std::to_string(threshold), [&](const wh::ExcelStore& store) {
        return Json{{"threshold", threshold}, {"items", wh::low_stock(store, threshold)}};
      });
}

// GET /api/unclassified
// Answer: items [{name..note, raw, index}], count, cat_tree {key: {name,
// subs}}.
Response unclassified_list(Service& svc, const Request&) {
  wh::Table table = wh::unclassified::load(svc.get_data_dir());
  Json items = Json::array();
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const wh::Row& row = table.rows[r];
    Json item = Json::object();
    for (size_t i = 0; i < wh::COMMON_FIELDS.size(); ++i) {
      item[std::string(wh::COMMON_FIELDS[i].key)] = cell_or_empty(row, i);
    }
    item["raw"] = row.size() >= 10 ? row[9] : Json("");
    item["index"] = r;
    items.push_back(std::move(item));
  }
  Json tree = Json::object();
  for (const wh::Category& c : wh::CATEGORIES) {
    tree[std::string(c.key)] = Json{{"name", c.label}, {"subs", wh::subcats(c.key)}};
  }
  size_t count = items.size();
  return Response::json(Json{{"items", std::move(items)}, {"count", count}, {"cat_tree", tree}});
}

// POST /api/save
// Body: {name (subcategory label), items [{name, brand, ..., note}] (default
// [])}. Answer: ok, saved (items received), path (shown relative to the app
// folder). 404 "未知子分类" for an empty or unknown name.
Response save(Service& svc, const Request& req) {
  Body body = Body::read(req);
  std::string label = body.raw_text("name");
  if (label.empty() || !wh::primary_owner(label)) throw not_found("未知子分类");
  Json items = body.get("items").is_null() ? Json::array() : body.get("items");
  std::optional<std::string> version;
  if (const Json& v = body.get("version"); !v.is_null()) {
    if (!v.is_string()) throw bad_input("version 应为文本");
    version = v.get<std::string>();
  }
  auto store = svc.get_store();
  std::string shown = svc.activity_path(store->subcat_path(label));
  wh::TableSaveResult result = wh::save_table(*store, label, items, shown, version);
  return Response::json(Json{
      {"ok", true}, {"saved", result.saved}, {"path", shown}, {"version", result.version}});
}

// POST /api/unclassified/assign
// Body: {indices [positions], cat_key, subcat} (a null body counts as {}).
// Answer: ok, moved. 400 "请选择一级分类与条目" / "子分类不存在: {subcat}";
// 500 with the cause's first 200 characters when reading or moving fails.
Response unclassified_assign(Service& svc, const Request& req) {
  Body body = Body::read(req);
  size_t moved = wh::assign_unclassified(*svc.get_store(), body.get("indices"),
                                         body.text("cat_key"), body.text("subcat"));
  return Response::json(Json{{"ok", true}, {"moved", moved}});
}

}  // namespace qb::app
