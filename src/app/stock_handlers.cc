#include "app/handlers.h"
#include "app/service.h"

namespace qb::app {

const std::vector<Route>& stock_routes() {
  static const std::vector<Route> kRoutes = {};
  return kRoutes;
}

}  // namespace qb::app
