#pragma once
// Route handlers, grouped by resource; each file documents its routes.

#include "app/http.h"

namespace qb::app {

class Service;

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
