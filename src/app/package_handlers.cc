// Data packages: export to a ZIP, merge-import of an uploaded ZIP after a
// backup of the data directory, and the list of those backups.

#include <string>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/exchange/packfile.h"
#include "warehouse/store/settings.h"

namespace qb::app {
namespace {

namespace wh = warehouse;

// The settings' number of backups to keep.
size_t backups_kept(const Service& svc) {
  Json settings = wh::load_settings(svc.config().app_dir, nullptr);
  const Json& n = settings["backups_kept"];
  return n.is_number_integer() && n.get<long long>() >= 1 ? n.get<size_t>()
                                                          : wh::packfile::DEFAULT_BACKUPS_KEPT;
}

// POST /api/data/export
// Body (optional, read whatever its content type): {out_dir (a full path;
// empty: the data directory's "exports" folder)}.
// Answer: ok, path, filename, subcats, items. 400 "导出失败: …" for a relative
// out_dir; 500 "导出失败: …".
Response data_export(Service& svc, const Request& req) {
  std::string out_dir = Body::read(req, BodyRule::kAnything).raw_text("out_dir");
  try {
    return Response::json(wh::packfile::export_package(svc.get_data_dir(), out_dir));
  } catch (const std::exception& e) {
    const auto* error = dynamic_cast<const Error*>(&e);
    int status = error != nullptr && error->kind() == ErrorKind::kBadInput ? 400 : 500;
    return Response::error("导出失败: " + text::take(e.what(), 200), status);
  }
}

// POST /api/data/import?mode=merge|restore
// Multipart upload with the package in the part `file`. Backups go below the
// app directory; after the import only the newest `backups_kept` (a setting,
// default 10) of them stay. Without `mode`, a package that would add the
// stock to itself (this installation's own export, or a table exactly as
// stored) is not imported: 409 {error (what merging would do), needs_choice,
// own, exported_at, same_tables}, and the page asks.
// Answer: ok, mode, subcats, items, bom_lists, bom_lists_skipped, backup,
// detail, tables [{label, added, merged, replaced}].
// 400 "未收到数据包文件", "仅支持 .zip 数据包", "未知的导入方式", the
// not-a-ZIP message, "导入失败：…" (unusable package, refused before any
// change); 500 "导入失败：…" (a failure while writing; tables written so far
// stay).
Response data_import(Service& svc, const Request& req) {
  const UploadedFile* file = req.file("file");
  if (file == nullptr) return Response::error("未收到数据包文件", 400);
  std::string name = text::lower(file->filename);
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) {
    return Response::error("仅支持 .zip 数据包", 400);
  }
  std::string mode_text = req.query_value("mode").value_or("");
  wh::packfile::ImportMode mode = wh::packfile::ImportMode::kAsk;
  if (mode_text == "merge") {
    mode = wh::packfile::ImportMode::kMerge;
  } else if (mode_text == "restore") {
    mode = wh::packfile::ImportMode::kRestore;
  } else if (!mode_text.empty()) {
    return Response::error("未知的导入方式", 400);
  }
  try {
    const fs::path& app_dir = svc.config().app_dir;
    Json result = wh::packfile::import_package(svc.get_data_dir(), file->content, app_dir, mode);
    if (result.value("needs_choice", false)) {
      Json asked = result;
      asked.erase("ok");
      asked["error"] = asked["message"];
      asked.erase("message");
      return Response::json(asked, 409);
    }
    wh::packfile::prune_backups(app_dir, backups_kept(svc));
    return Response::json(result);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kBadInput) {
      return Response::error("导入失败：" + text::take(e.what(), 200), 500);
    }
    if (std::string_view(e.what()).starts_with(wh::packfile::NOT_ZIP_PREFIX)) {
      return Response::error(
          "导入失败：文件不是有效的 ZIP "
          "数据包，可能已损坏或扩展名不正确。请重新导出数据包后再导入。",
          400);
    }
    return Response::error("导入失败：" + text::take(e.what(), 300), 400);
  } catch (const std::exception& e) {
    return Response::error("导入失败：" + text::take(e.what(), 200), 500);
  }
}

// GET /api/data/backups
// Answer: root (the folder backups go to), backups [{name, path, size
// (bytes), files}], newest first, total_size (bytes of them all), kept (how
// many an import leaves: the setting backups_kept).
Response data_backups(Service& svc, const Request&) {
  const fs::path& app_dir = svc.config().app_dir;
  Json backups = wh::packfile::list_backups(app_dir);
  unsigned long long total = 0;
  for (const Json& b : backups) total += b["size"].get<unsigned long long>();
  return Response::json(
      Json{{"root", (app_dir / std::string(wh::packfile::BACKUP_ROOT_REL)).string()},
           {"backups", backups},
           {"total_size", total},
           {"kept", backups_kept(svc)}});
}

}  // namespace

const std::vector<Route>& package_routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", "/api/data/export", data_export},
      {"POST", "/api/data/import", data_import, UPLOAD_BODY_MAX},
      {"GET", "/api/data/backups", data_backups},
  };
  return kRoutes;
}

}  // namespace qb::app
