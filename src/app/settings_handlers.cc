#include <optional>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/image_header.h"
#include "platform/ocr_engine.h"
#include "platform/text.h"
#include "warehouse/services/chat.h"
#include "warehouse/store/settings.h"

namespace qb::app {
namespace {

using warehouse::join_remote_secret;
using warehouse::split_remote_secret;

// Longest text a setting takes. Every request reads the settings file, so an
// oversized value would slow down all of them.
constexpr size_t SHORT_TEXT = 256;
constexpr size_t LONG_TEXT = 4096;

std::string or_default(std::string s, const char* dflt) { return s.empty() ? dflt : s; }

// The refusals of a text setting name it as the page knows it.
std::string setting_text(const Body& obj, const char* key, const std::string& path,
                         size_t max_chars = SHORT_TEXT) {
  return obj.checked_text(key, max_chars, "设置项 " + path);
}

Json sync_block(const Body& b, const std::string& key, const Json& stored) {
  std::string remote = setting_text(b, "remote_url", key + ".remote_url", LONG_TEXT);
  auto parts = split_remote_secret(remote);
  if (parts.has_secret && parts.secret == "****") {
    // The page shows the stored secret as ****: sending it back keeps it.
    std::string old =
        stored.is_object() && stored.contains("remote_url") && stored["remote_url"].is_string()
            ? stored["remote_url"].get<std::string>()
            : std::string();
    remote = join_remote_secret(parts.without_secret, split_remote_secret(old).secret);
  }
  return Json{
      {"enabled", b.flag("enabled")},
      {"remote_url", remote},
      {"local_dir", setting_text(b, "local_dir", key + ".local_dir", LONG_TEXT)},
      {"branch", or_default(setting_text(b, "branch", key + ".branch"), "main")},
      {"events_dir", or_default(setting_text(b, "events_dir", key + ".events_dir"), "events")},
      {"username", setting_text(b, "username", key + ".username")}};
}

// The page's own settings: texts, choices from a list, and clamped numbers.
// A choice outside its list and an unreadable number are left as they were.
void patch_appearance(const Body& body, Json& patch) {
  for (const char* key : {"data_dir", "background"}) {
    if (body.has(key)) patch[key] = setting_text(body, key, key, LONG_TEXT);
  }
  auto one_of = [&](const char* key, const char* dflt, std::initializer_list<const char*> allowed) {
    if (!body.has(key)) return;
    std::string v = or_default(setting_text(body, key, key), dflt);
    for (const char* a : allowed) {
      if (v == a) patch[key] = v;
    }
  };
  one_of("theme", "light-blue", {"light-blue", "dark", "green", "orange", "purple"});
  one_of("bg_fill", "cover", {"cover", "contain", "stretch", "repeat", "original"});
  one_of("font_family", "system", {"system", "microsoft", "segoe", "mono"});
  auto clamped = [&](const char* key, long long lo, long long hi) {
    if (auto n = body.whole(key)) patch[key] = std::clamp(*n, lo, hi);
  };
  clamped("bg_brightness", 0, 200);
  clamped("bg_opacity", 0, 200);
  clamped("card_opacity", 0, 200);
  clamped("font_size", 80, 130);
  clamped("dark_strength", 0, 100);
  // Backups before package imports: at least the one just taken.
  clamped("backups_kept", 1, 100);
}

// An empty API key keeps the stored one, except for a local service, which
// needs none.
void patch_ai(const Body& body, const Json& current, Json& patch) {
  if (!body.has("ai")) return;
  const Json& ai_json = body.get("ai");
  if (!ai_json.is_object()) throw bad_input("设置项 ai 应为对象");
  Body ai(ai_json);
  auto member = [&](const char* k) {
    return setting_text(ai, k, std::string("ai.") + k, LONG_TEXT);
  };
  std::string provider = or_default(member("provider"), "online");
  std::string key = member("api_key");
  if (key.empty() && provider != "ollama" && current["ai"].is_object() &&
      current["ai"].contains("api_key") && current["ai"]["api_key"].is_string()) {
    key = current["ai"]["api_key"].get<std::string>();
  }
  patch["ai"] = Json{{"provider", provider},
                     {"base_url", member("base_url")},
                     {"api_key", key},
                     {"model", member("model")}};
}

void patch_sync(const Body& body, const Json& current, Json& patch) {
  if (body.has("sync_provider")) {
    std::string p =
        text::lower(or_default(setting_text(body, "sync_provider", "sync_provider"), "gitee"));
    patch["sync_provider"] = p == "git" ? "git" : "gitee";
  }
  for (const char* key : {"git_sync", "gitee_sync"}) {
    if (body.get(key).is_object()) patch[key] = sync_block(Body(body.get(key)), key, current[key]);
  }
}

// The refusal of a remote that belongs to the other hosting service than the
// chosen one; nullptr when the remote fits (or is not changed).
const char* wrong_host_message(const Json& current, const Json& patch) {
  std::string provider =
      patch.contains("sync_provider")
          ? patch["sync_provider"].get<std::string>()
          : (current["sync_provider"].is_string() ? current["sync_provider"].get<std::string>()
                                                  : std::string("gitee"));
  const char* block_key = provider == "git" ? "git_sync" : "gitee_sync";
  if (!patch.contains(block_key)) return nullptr;
  std::string host = warehouse::url_host(patch[block_key]["remote_url"].get<std::string>());
  if (provider == "gitee" && (host.find("github.com") != std::string::npos ||
                              host.find("githubusercontent.com") != std::string::npos)) {
    return "Gitee 配置不能填写 GitHub 仓库地址，请检查远端地址";
  }
  if (provider == "git" && host.find("gitee.com") != std::string::npos) {
    return "GitHub 配置不能填写 Gitee 仓库地址，请检查远端地址";
  }
  return nullptr;
}

// A setting that cannot work refused before anything is saved: the field it
// belongs to (as the page names it) and why. nullopt when all can work.
struct FieldRefusal {
  const char* field;
  std::string message;
};

std::optional<FieldRefusal> unworkable_setting(const fs::path& app_dir, const Json& patch) {
  if (patch.contains("data_dir")) {
    std::string problem =
        warehouse::data_dir_problem(app_dir, patch["data_dir"].get<std::string>());
    if (!problem.empty()) return FieldRefusal{"data_dir", problem};
  }
  if (patch.contains("ai")) {
    const std::string url = patch["ai"]["base_url"].get<std::string>();
    // Blank is left to the AI features, which name the field to fill (or,
    // for Ollama, use the local server).
    if (!url.empty()) {
      try {
        warehouse::check_base_url(url);
      } catch (const Error& e) {
        return FieldRefusal{"ai.base_url", e.what()};
      }
    }
  }
  return std::nullopt;
}

Json settings_answer(Service& svc, const Json& settings) {
  Json view = warehouse::public_view(settings);
  view["resolved_data_dir"] = svc.get_data_dir().string();
  return view;
}

}  // namespace

// GET /api/settings — every setting in its masked form (the AI key only as
// `api_key_masked`, sync passwords as ****) plus `resolved_data_dir`.
Response settings_get(Service& svc, const Request&) {
  return Response::json(
      settings_answer(svc, warehouse::load_settings(svc.config().app_dir, svc.credentials())));
}

// POST /api/settings — body: any subset of the settings keys; values are
// checked and clamped, unknown keys ignored. Answers like the GET; 400 with
// `ok` false, `message` and `field` ("data_dir", "ai.base_url") for a data
// path that is a file or cannot be written or created in, or an AI address
// that is no http(s) address with a host; 400 with `ok` false and `message`
// when a sync remote names the wrong hosting service;
// 400 `error` naming the key for a value of the wrong type or length, or a
// body that is no object.
Response settings_post(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kJson, "设置内容应为 JSON 对象");
  const fs::path& app_dir = svc.config().app_dir;
  Json current = warehouse::load_settings(app_dir, svc.credentials());
  Json patch = Json::object();
  patch_appearance(body, patch);
  patch_ai(body, current, patch);
  patch_sync(body, current, patch);
  if (std::optional<FieldRefusal> refusal = unworkable_setting(app_dir, patch)) {
    return Response::json(
        Json{{"ok", false}, {"message", refusal->message}, {"field", refusal->field}}, 400);
  }
  if (const char* refusal = wrong_host_message(current, patch)) {
    return Response::json(Json{{"ok", false}, {"message", refusal}}, 400);
  }
  Json saved = warehouse::save_settings(app_dir, patch, svc.credentials());
  return Response::json(settings_answer(svc, saved));
}

// POST /api/settings/background — multipart part `file`: a png/jpg/webp/bmp
// picture, judged by its content as well as its name, of at most 60
// megapixels by its header. Answers `ok` and
// `background` ("backgrounds/<name>"); settings unchanged. Older unsaved
// uploads beyond the last few are removed.
Response settings_background(Service& svc, const Request& req) {
  const UploadedFile* file = req.file("file");
  if (!file) return Response::error("未收到文件", 400);
  std::string name = text::lower(file->filename);
  bool allowed = false;
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".bmp"}) {
    std::string e(ext);
    if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
      allowed = true;
    }
  }
  if (!allowed) return Response::error("仅支持 png/jpg/webp/bmp 图片", 400);
  // A renamed text file would be stored and then fail in the preview.
  std::optional<ImageHeader> header = read_image_header(file->content);
  if (!header) return Response::error("文件内容不是有效的 png/jpg/webp/bmp 图片", 400);
  // A small file can declare a picture that no browser could decode for the
  // preview and every page; the same cap as for photos.
  if (uint64_t{header->width} * header->height > OCR_MAX_PIXELS) {
    return Response::error("图片尺寸过大（" + std::to_string(header->width) + "×" +
                               std::to_string(header->height) + "），请缩小到 " +
                               std::to_string(OCR_MAX_PIXELS / 1'000'000) + " 百万像素以内",
                           400);
  }
  try {
    const Json settings = warehouse::load_settings(svc.config().app_dir, nullptr);
    const std::string in_use =
        settings["background"].is_string() ? settings["background"].get<std::string>() : "";
    std::string rel =
        warehouse::save_background(svc.get_data_dir(), file->filename, file->content, in_use);
    return Response::json(Json{{"ok", true}, {"background", rel}});
  } catch (const std::exception& e) {
    return Response::error(text::take(e.what(), 200), 500);
  }
}

}  // namespace qb::app
