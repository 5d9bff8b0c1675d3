// The brand library: the brands in stock, one brand's rows, the summary
// download and the catalogue workbook in the data directory.

#include <string>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/text.h"
#include "warehouse/views/brands.h"

namespace qb::app {
namespace {

namespace wh = warehouse;

constexpr size_t ERROR_CHARS = 200;

// GET /api/brands
// Answer: brands [{brand, aliases, count, total_qty, owners, subcats,
// samples, business}], stats {brand_count, item_count, total_qty, no_brand}.
Response brands(Service& svc, const Request&) {
  return Response::json(wh::brands::aggregate(*svc.get_store()));
}

// GET /api/brands/detail?brand=
// Answer: brand (trimmed), items [{subcat, owner, row, name, brand, package,
// qty, location, spec, datasheet, note, table_row}], count, aliases.
// 400 "缺少品牌名" for a blank or missing brand.
Response brands_detail(Service& svc, const Request& req) {
  std::string brand = text::trim(req.query_value("brand").value_or(""));
  if (brand.empty()) throw bad_input("缺少品牌名");
  Json found = wh::brands::detail(*svc.get_store(), brand);
  Json out = Json::object();
  out["brand"] = brand;
  out["count"] = found["items"].size();
  out["items"] = std::move(found["items"]);
  out["aliases"] = std::move(found["aliases"]);
  return Response::json(out);
}

// GET /api/brands/export
// Answer: the summary workbook as the download
// "quillbin_品牌汇总_{%Y%m%d_%H%M%S}.xlsx"; 500 "导出失败: …".
Response brands_export(Service& svc, const Request&) {
  try {
    return Response::download(wh::brands::export_xlsx(*svc.get_store()),
                              "quillbin_品牌汇总_" + local_now_text("%Y%m%d_%H%M%S") + ".xlsx",
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  } catch (const std::exception& e) {
    return Response::error("导出失败: " + text::take(e.what(), ERROR_CHARS), 500);
  }
}

// POST /api/brands/catalog
// Answer: ok, path (the catalogue workbook 品牌库.xlsx in the data
// directory); 500 "生成失败: …".
Response brands_catalog(Service& svc, const Request&) {
  try {
    fs::path path = wh::brands::build_catalog(*svc.get_store());
    return Response::json(Json{{"ok", true}, {"path", path.string()}});
  } catch (const std::exception& e) {
    return Response::error("生成失败: " + text::take(e.what(), ERROR_CHARS), 500);
  }
}

}  // namespace

const std::vector<Route>& brand_routes() {
  static const std::vector<Route> kRoutes = {
      {"GET", "/api/brands", brands},
      {"GET", "/api/brands/detail", brands_detail},
      {"GET", "/api/brands/export", brands_export},
      {"POST", "/api/brands/catalog", brands_catalog},
  };
  return kRoutes;
}

}  // namespace qb::app
