#include "app/handlers.h"
#include "app/service.h"

namespace qb::app {

const std::vector<Route>& route_table() {
  static const std::vector<Route> kRoutes = {
      {"GET", "/", index},
      {"GET", "/static/<path:filename>", static_file},
      {"GET", "/data/<path:filename>", data_file},
      {"GET", "/api/settings", settings_get},
      {"POST", "/api/settings", settings_post},
      {"POST", "/api/settings/background", settings_background},
  };
  return kRoutes;
}

}  // namespace qb::app
