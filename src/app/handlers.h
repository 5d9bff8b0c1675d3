#pragma once
// Route handlers, grouped by resource; each file documents its routes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/body.h"
#include "app/http.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/services/chat.h"
#include "warehouse/stock/stock_moves.h"

namespace qb::app {

class Service;
struct Route;

// Route tables; route_table() joins them in this order.
const std::vector<Route>& core_routes();    // routes.cc
const std::vector<Route>& stock_routes();   // stock_handlers.cc: withdraw, restock, history, maintenance
const std::vector<Route>& intake_routes();  // intake_handlers.cc: parsing and committing imports
const std::vector<Route>& brand_routes();   // brand_handlers.cc: the brand library
const std::vector<Route>& bom_routes();     // bom_handlers.cc: BOM matching and saved BOM lists
const std::vector<Route>& sync_routes();    // sync_handlers.cc: online sync through git
const std::vector<Route>& ocr_routes();     // ocr_handlers.cc: label photos and their text
const std::vector<Route>& camera_routes();  // camera_handlers.cc: camera list and capture runs
const std::vector<Route>& package_routes(); // package_handlers.cc: data packages and backups
const std::vector<Route>& update_routes();  // update_handlers.cc: the release check

const std::vector<Route>& ai_routes();      // ai_handlers.cc: AI fill, AI test, local models

// Runs `work` for a route whose failures answer 500 with the cause's first
// `chars` characters. Refusals (bad input, not found, conflict) keep their own
// status: only what failed while working is cut short.
template <class Work>
Response with_short_failures(size_t chars, Work&& work) {
  try {
    return work();
  } catch (const BadJsonBody&) {
    throw;
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kFailure) throw;
    throw failure(text::take(e.what(), chars));
  } catch (const std::exception& e) {
    throw failure(text::take(e.what(), chars));
  }
}

// stock_handlers.cc: where the stock writers of a request read and write:
// the store over the data directory (kept alive here), with workbook paths
// shown in activity entries relative to the app folder.
struct StockTarget {
  std::shared_ptr<warehouse::ExcelStore> store;
  warehouse::stock::Target target;
};
StockTarget stock_target(Service& svc);

// ai_handlers.cc: what every AI route reads first.
// The chat settings of get_ai_cfg, or nullopt when no AI service is
// configured. Throws bad_input when the base URL is unusable or points at
// this service itself (the request would come back to us).
std::optional<warehouse::ChatSettings> ai_chat_settings(const Service& svc);
void refuse_own_address(const Service& svc, const std::string& base_url);

// system_handlers.cc
Response index(Service& svc, const Request& req);
Response static_file(Service& svc, const Request& req);
Response data_file(Service& svc, const Request& req);

// settings_handlers.cc
Response settings_get(Service& svc, const Request& req);
Response settings_post(Service& svc, const Request& req);
Response settings_background(Service& svc, const Request& req);

// inventory_handlers.cc
Response overview(Service& svc, const Request& req);
Response category(Service& svc, const Request& req);
Response subcats_all(Service& svc, const Request& req);
Response subcat(Service& svc, const Request& req);
Response global_search(Service& svc, const Request& req);
Response dashboard(Service& svc, const Request& req);
Response lowstock(Service& svc, const Request& req);
Response unclassified_list(Service& svc, const Request& req);
Response save(Service& svc, const Request& req);
Response unclassified_assign(Service& svc, const Request& req);

}  // namespace qb::app
