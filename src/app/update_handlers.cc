// The release check: the latest published release of the program, asked of
// the release repository on each request (nothing cached, nothing
// downloaded).

#include <string>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "warehouse/app_version.h"

namespace qb::app {
namespace {

namespace wh = warehouse;

// GET /api/update/check
// Answer: ok, current_version, latest_version, has_update,
// is_newer_than_release, published_at, release_url, release_notes, assets
// [{name, url, size, sha256}]. 503 {ok: false, current_version, error
// "无法连接 GitHub Release: …"} on any failure of the call or of the answer.
Response update_check(Service&, const Request&) {
  try {
    Json report = wh::app_version::check_latest_release(http::default_client());
    Json out = Json{{"ok", true}};
    for (auto& [key, value] : report.items()) out[key] = value;
    return Response::json(out);
  } catch (const std::exception& e) {
    return Response::json(Json{{"ok", false},
                               {"current_version", wh::app_version::VERSION},
                               {"error", "无法连接 GitHub Release: " + text::take(e.what(), 300)}},
                          503);
  }
}

}  // namespace

const std::vector<Route>& update_routes() {
  static const std::vector<Route> kRoutes = {
      {"GET", "/api/update/check", update_check},
  };
  return kRoutes;
}

}  // namespace qb::app
