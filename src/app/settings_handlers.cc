#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/image_header.h"
#include "platform/text.h"
#include "warehouse/settings.h"

namespace qb::app {
namespace {

using warehouse::join_remote_secret;
using warehouse::split_remote_secret;

// Longest text a setting takes. Every request reads the settings file, so an
// oversized value would slow down all of them.
constexpr size_t SHORT_TEXT = 256;
constexpr size_t LONG_TEXT = 4096;

// Text setting: trimmed; null gives "". Any other type, or text longer than
// `max_chars`, is refused naming the key.
std::string text_value(const Json& v, const std::string& key, size_t max_chars = SHORT_TEXT) {
  if (v.is_null()) return "";
  if (!v.is_string()) throw bad_input("设置项 " + key + " 的值应为文本");
  std::string t = text::trim(v.get<std::string>());
  if (text::length(t) > max_chars) {
    throw bad_input("设置项 " + key + " 过长（最多 " + std::to_string(max_chars) + " 个字符）");
  }
  return t;
}

// Whole number from a JSON number (truncated), a truth value, or text holding
// an optionally signed whole number; nullopt when not convertible.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d > 1e15) return static_cast<long long>(1e15);
    if (d < -1e15) return static_cast<long long>(-1e15);
    return static_cast<long long>(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = text::trim(v.get<std::string>());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size()), i = 0;
  bool negative = false;
  if (i < len && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    ++i;
  }
  long long value = 0;
  bool any = false, last_underscore = false;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c == '_' && any && !last_underscore) {
      last_underscore = true;
      continue;
    }
    int digit = u_charDigitValue(c);
    if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER || digit < 0) return std::nullopt;
    if (value < 1'000'000'000'000'000LL) value = value * 10 + digit;
    any = true;
    last_underscore = false;
  }
  if (!any || last_underscore) return std::nullopt;
  return negative ? -value : value;
}

std::string or_default(std::string s, const char* dflt) { return s.empty() ? dflt : s; }

Json sync_block(const Json& body, const std::string& key, const Json& stored) {
  const Json& b = body;
  auto member = [&](const char* k) { return b.contains(k) ? b[k] : Json(nullptr); };
  std::string remote = text_value(member("remote_url"), key + ".remote_url", LONG_TEXT);
  auto parts = split_remote_secret(remote);
  if (parts.has_secret && parts.secret == "****") {
    // The page shows the stored secret as ****: sending it back keeps it.
    std::string old = stored.is_object() && stored.contains("remote_url") &&
                              stored["remote_url"].is_string()
                          ? stored["remote_url"].get<std::string>()
                          : std::string();
    remote = join_remote_secret(parts.without_secret, split_remote_secret(old).secret);
  }
  return Json{{"enabled", truthy(member("enabled"))},
              {"remote_url", remote},
              {"local_dir", text_value(member("local_dir"), key + ".local_dir", LONG_TEXT)},
              {"branch", or_default(text_value(member("branch"), key + ".branch"), "main")},
              {"events_dir",
               or_default(text_value(member("events_dir"), key + ".events_dir"), "events")},
              {"username", text_value(member("username"), key + ".username")}};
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
// `ok` false and `message` when a sync remote names the wrong hosting service;
// 400 `error` naming the key for a value of the wrong type or length, or a
// body that is no object.
Response settings_post(Service& svc, const Request& req) {
  Json body = req.json_body();
  if (body.is_null()) body = Json::object();
  if (!body.is_object()) throw bad_input("设置内容应为 JSON 对象");
  const fs::path& app_dir = svc.config().app_dir;
  Json current = warehouse::load_settings(app_dir, svc.credentials());
  Json patch = Json::object();

  for (const char* key : {"data_dir", "background"}) {
    if (body.contains(key)) patch[key] = text_value(body[key], key, LONG_TEXT);
  }
  auto one_of = [&](const char* key, const char* dflt, std::initializer_list<const char*> allowed) {
    if (!body.contains(key)) return;
    std::string v = or_default(text_value(body[key], key), dflt);
    for (const char* a : allowed) {
      if (v == a) patch[key] = v;
    }
  };
  one_of("theme", "light-blue", {"light-blue", "dark", "green", "orange", "purple"});
  one_of("bg_fill", "cover", {"cover", "contain", "stretch", "repeat", "original"});
  one_of("font_family", "system", {"system", "microsoft", "segoe", "mono"});
  auto clamped = [&](const char* key, long long lo, long long hi) {
    if (!body.contains(key)) return;
    if (auto n = whole_number(body[key])) patch[key] = std::clamp(*n, lo, hi);
  };
  clamped("bg_brightness", 0, 200);
  clamped("bg_opacity", 0, 200);
  clamped("card_opacity", 0, 200);
  clamped("font_size", 80, 130);
  clamped("dark_strength", 0, 100);

  if (body.contains("ai")) {
    const Json& ai = body["ai"];
    if (!ai.is_object()) throw bad_input("设置项 ai 应为对象");
    auto member = [&](const char* k) {
      return text_value(ai.contains(k) ? ai[k] : Json(nullptr), std::string("ai.") + k, LONG_TEXT);
    };
    std::string provider = or_default(member("provider"), "online");
    std::string key = member("api_key");
    if (key.empty() && provider != "ollama" && current["ai"].is_object() &&
        current["ai"].contains("api_key") && current["ai"]["api_key"].is_string()) {
      key = current["ai"]["api_key"].get<std::string>();  // empty field: unchanged
    }
    patch["ai"] = Json{{"provider", provider},
                       {"base_url", member("base_url")},
                       {"api_key", key},
                       {"model", member("model")}};
  }
  if (body.contains("sync_provider")) {
    std::string p = text::lower(or_default(text_value(body["sync_provider"], "sync_provider"), "gitee"));
    patch["sync_provider"] = p == "git" ? "git" : "gitee";
  }
  for (const char* key : {"git_sync", "gitee_sync"}) {
    if (body.contains(key) && body[key].is_object()) {
      patch[key] = sync_block(body[key], key, current[key]);
    }
  }

  // Cross-check: a remote must belong to the hosting service of its block.
  std::string provider = patch.contains("sync_provider")
                             ? patch["sync_provider"].get<std::string>()
                             : (current["sync_provider"].is_string()
                                    ? current["sync_provider"].get<std::string>()
                                    : std::string("gitee"));
  const char* block_key = provider == "git" ? "git_sync" : "gitee_sync";
  if (patch.contains(block_key)) {
    std::string host = warehouse::url_host(patch[block_key]["remote_url"].get<std::string>());
    if (provider == "gitee" && (host.find("github.com") != std::string::npos ||
                                host.find("githubusercontent.com") != std::string::npos)) {
      return Response::json(
          Json{{"ok", false}, {"message", "Gitee 配置不能填写 GitHub 仓库地址，请检查远端地址"}},
          400);
    }
    if (provider == "git" && host.find("gitee.com") != std::string::npos) {
      return Response::json(
          Json{{"ok", false}, {"message", "GitHub 配置不能填写 Gitee 仓库地址，请检查远端地址"}},
          400);
    }
  }

  Json saved = warehouse::save_settings(app_dir, patch, svc.credentials());
  return Response::json(settings_answer(svc, saved));
}

// POST /api/settings/background — multipart part `file`: a png/jpg/webp/bmp
// picture, judged by its content as well as its name. Answers `ok` and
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
  if (!read_image_header(file->content)) {
    return Response::error("文件内容不是有效的 png/jpg/webp/bmp 图片", 400);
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
