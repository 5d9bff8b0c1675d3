// The release check: the latest published release of the program, asked of
// the release repository on each request (nothing cached, nothing
// downloaded).

#include <string>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "warehouse/services/app_version.h"

namespace qb::app {
namespace {

namespace wh = warehouse;

// GET /api/update/check
// Answer: ok, current_version, latest_version, has_update,
// is_newer_than_release, published_at, release_url, release_notes, assets
// [{name, url, size, sha256}] (only https links on the release host).
// 200 {ok: false, configured: false, current_version, error
// "未配置更新地址：此版本不检查更新"} at once when the build names no release
// address; 503 {ok: false, current_version, error "无法连接更新服务器（网络不
// 可用）", detail (the transport's own text)} when the service cannot be
// reached; 503 {ok: false, current_version, error "无法连接 GitHub Release:
// …"} for any other failure of the call or of the answer.
Response update_check(Service&, const Request&) {
  namespace av = wh::app_version;
  auto refused = [](Json fields, int status) {
    Json out = Json{{"ok", false}, {"current_version", av::VERSION}};
    for (auto& [key, value] : fields.items()) out[key] = value;
    return Response::json(out, status);
  };
  if (av::releases_url().empty()) {
    return refused(Json{{"configured", false}, {"error", av::NOT_CONFIGURED_MESSAGE}}, 200);
  }
  try {
    Json report = av::check_latest_release(http::default_client());
    Json out = Json{{"ok", true}};
    for (auto& [key, value] : report.items()) out[key] = value;
    return Response::json(out);
  } catch (const av::Unreachable& e) {
    return refused(
        Json{{"error", "无法连接更新服务器（网络不可用）"}, {"detail", text::take(e.what(), 300)}},
        503);
  } catch (const std::exception& e) {
    return refused(Json{{"error", "无法连接 GitHub Release: " + text::take(e.what(), 300)}}, 503);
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
