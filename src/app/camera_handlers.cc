// Camera intake: the camera list and capture runs in the native preview
// window, whose photos come back as text groups like uploaded photos.

#include <string>
#include <vector>

#include "app/body.h"
#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/services/camera.h"
#include "warehouse/intake/ocr.h"

namespace qb::app {
namespace {

namespace wh = warehouse;

constexpr size_t CAPTURE_ERROR_CHARS = 200;
constexpr int DEFAULT_DEVICE = 1;

// The `device` member: a whole number (or its digits as text), 1 when absent.
int device_of(const Body& body) {
  const Json& value = body.get("device");
  if (value.is_null()) return DEFAULT_DEVICE;
  if (value.is_number_integer()) {
    long long v = value.get<long long>();
    if (v >= 0 && v < CAMERA_SLOTS) return static_cast<int>(v);
  } else if (value.is_string()) {
    std::string s = text::trim(value.get<std::string>());
    if (s.size() == 1 && s[0] >= '0' && s[0] < '0' + CAMERA_SLOTS) return s[0] - '0';
  }
  throw bad_input("摄像头编号必须是 0~" + std::to_string(CAMERA_SLOTS - 1) + " 的整数");
}

}  // namespace

// GET /api/camera/list
// Query: force ("1" rescans even when the list is younger than 30 s).
// Answer: ok, devices (nine entries {index, ok, name}, indices 0..8).
Response camera_list(Service& svc, const Request& req) {
  bool force = req.query_value("force").value_or("") == "1";
  return Response::json(Json{{"ok", true}, {"devices", wh::to_json(svc.cameras().list(force))}});
}

// POST /api/camera/capture
// Body (JSON whatever the content type; unreadable counts as {}): device
// (camera index 0..8, default 1). Opens the preview window on this machine
// and waits until the user is done. Answer: ok, n (photos), groups (text
// lines per photo, in capture order), thumbs (per photo a small JPEG data
// URL, "" when it did not decode), warn_light. 400 "摄像头 N
// 不可用或未拍到照片", bad device; 409 while another capture window is open;
// 500 "识别失败: …" when the window cannot be shown or dies.
Response camera_capture(Service& svc, const Request& req) {
  int device = device_of(Body::read(req, BodyRule::kAnything));
  const fs::path res_dir = svc.config().res_dir;
  // The photos are our capture program's own: one that does not decode is a
  // failure here, not the request's fault.
  auto read = [&](std::string_view jpeg) {
    try {
      return wh::get_ocr(res_dir)->recognize(jpeg).lines;
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::kBadInput) throw failure(e.what());
      throw;
    }
  };
  wh::CaptureResult result;
  try {
    result = svc.cameras().capture(svc.get_data_dir(), device, read);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kFailure) throw;
    throw failure("识别失败: " + text::take(e.what(), CAPTURE_ERROR_CHARS));
  } catch (const std::exception& e) {
    throw failure("识别失败: " + text::take(e.what(), CAPTURE_ERROR_CHARS));
  }
  return Response::json(Json{{"ok", true},
                             {"n", result.groups.size()},
                             {"groups", result.groups},
                             {"thumbs", result.thumbs},
                             {"warn_light", result.warn_light}});
}

const std::vector<Route>& camera_routes() {
  static const std::vector<Route> kRoutes = {
      {"GET", "/api/camera/list", camera_list},
      {"POST", "/api/camera/capture", camera_capture},
  };
  return kRoutes;
}

}  // namespace qb::app
