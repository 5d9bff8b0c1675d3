#include <system_error>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/atomic_file.h"
#include "platform/text.h"

namespace qb::app {
namespace {

// The regular file at `rel` below `root`, with symbolic links resolved, or
// nullopt when the path is absolute, climbs out of `root` or names no file.
std::optional<fs::path> file_below(const fs::path& root, const std::string& rel) {
  fs::path r(rel);
  if (rel.empty() || r.is_absolute() || rel.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(base / r, ec);
  if (ec) return std::nullopt;
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (b != base.end()) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

Response serve_below(const fs::path& root, const std::string& rel) {
  auto path = file_below(root, rel);
  if (!path) return Response::error("文件不存在", 404);
  Response r = Response::file(*path);
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

}  // namespace

// GET / — the page; it needs no template values.
Response index(Service& svc, const Request&) {
  Response r = Response::file(svc.config().res_dir / "templates" / "index.html");
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

// GET /static/<path:filename> — scripts, styles and images of the page.
Response static_file(Service& svc, const Request& req) {
  return serve_below(svc.config().res_dir / "static", req.params.at("filename"));
}

// GET /data/<path:filename> — an image the page shows from the data
// directory: an uploaded background (backgrounds/) or a decoration (decor/).
// 404 for anything else: the folder also holds the settings, the ledger and,
// with a data path such as "/", every file of the machine.
Response data_file(Service& svc, const Request& req) {
  const std::string& rel = req.params.at("filename");
  fs::path first = *fs::path(rel).begin();
  std::string ext = text::lower(fs::path(rel).extension().string());
  bool image = false;
  for (const char* e : {".png", ".jpg", ".jpeg", ".webp", ".bmp", ".gif"}) image = image || ext == e;
  if (!image || (first != "backgrounds" && first != "decor")) {
    return Response::error("文件不存在", 404);
  }
  fs::path data_dir = svc.get_data_dir();
  return serve_below(data_dir / first, fs::path(rel).lexically_relative(first).string());
}

}  // namespace qb::app
