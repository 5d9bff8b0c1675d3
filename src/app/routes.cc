/*
 * Joins the route lists of the service's areas into the one table that find_route searches and
 * largest_body_cap scans.
 */
#include "app/handlers.h"
#include "app/service.h"

namespace qb::app {

const std::vector<Route>& route_table() {
  // Built once, on the first call; find_route hands out pointers into it, so it must not change
  // afterwards.
  static const std::vector<Route> kRoutes = [] {
    std::vector<Route> routes = core_routes();
    // Order matters: find_route takes the first row whose pattern and method both fit, so a core
    // route wins over an equal one appended here.
    for (const auto* more :
         {&stock_routes(), &intake_routes(), &brand_routes(), &bom_routes(), &ai_routes(),
          &sync_routes(), &ocr_routes(), &camera_routes(), &package_routes(), &update_routes()}) {
      routes.insert(routes.end(), more->begin(), more->end());
    }
    return routes;
  }();
  return kRoutes;
}

const std::vector<Route>& core_routes() {
  // A row without a fourth value takes JSON_BODY_MAX, so a body over 8 MiB gets 413. "/data/"
  // alone matches no row, as a <path:...> part must not be empty.
  static const std::vector<Route> kRoutes = {
      {"GET", "/", index},
      {"GET", "/static/<path:filename>", static_file},
      {"GET", "/data/<path:filename>", data_file},
      {"GET", "/api/settings", settings_get},
      {"POST", "/api/settings", settings_post},
      {"POST", "/api/settings/background", settings_background, UPLOAD_BODY_MAX},
      {"GET", "/api/overview", overview},
      {"GET", "/api/category/<key>", category},
      {"GET", "/api/subcats_all", subcats_all},
      {"GET", "/api/subcat", subcat},
      {"GET", "/api/search", global_search},
      {"GET", "/api/dashboard", dashboard},
      {"GET", "/api/lowstock", lowstock},
      {"GET", "/api/unclassified", unclassified_list},
      {"POST", "/api/save", save},
      {"POST", "/api/unclassified/assign", unclassified_assign},
  };
  return kRoutes;
}

}  // namespace qb::app
