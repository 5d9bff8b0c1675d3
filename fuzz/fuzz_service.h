#pragma once
// The in-process service the handler targets feed. A header of its own, so
// that the reader targets, which link no service, need not see it.

#include "app/service.h"
#include "fuzz_support.h"

namespace qb::fuzz {

// One service per process, its app directory in scratch(); it lives on from
// run to run, so later inputs meet what earlier ones left.
inline app::Service& service() {
  static app::Service* s = [] {
    app::ServiceConfig c;
    c.app_dir = scratch() / "app";
    c.res_dir = QB_SOURCE_RESOURCES;
    c.port = 5000;
    return new app::Service(c);
  }();
  return *s;
}

// A request as the page's own origin sends it.
inline app::Request local_request(const std::string& method, const std::string& path,
                                  const std::string& content_type) {
  app::Request req;
  req.method = method;
  req.path = path;
  req.headers.emplace("Host", "127.0.0.1:5000");
  req.headers.emplace("Content-Type", content_type);
  return req;
}

}  // namespace qb::fuzz
