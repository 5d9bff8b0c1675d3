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

}  // namespace qb::app
