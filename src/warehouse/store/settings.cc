#include "warehouse/store/settings.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/store/settings_internal.h"

namespace qb::warehouse {
namespace settings_internal {

std::optional<Json> read_json_object(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  try {
    Json j = Json::parse(*text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
    // Unreadable counts as absent: the defaults apply and the next save
    // writes a whole file again.
  }
  return std::nullopt;
}

std::string secret_entry(const std::string& sync_key) { return "sync_" + sync_key; }

std::string str_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool try_set(CredentialStore* creds, const std::string& entry, const std::string& value) {
  if (!creds) return false;
  try {
    creds->set(entry, value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace settings_internal

using namespace settings_internal;

namespace {

Json default_sync() {
  return Json{{"enabled", false}, {"remote_url", ""},       {"local_dir", ""},
              {"branch", "main"}, {"events_dir", "events"}, {"username", ""}};
}

// Reads a secret; an unreachable store counts as "not known" for loading.
std::optional<std::string> try_get(CredentialStore* creds, const std::string& entry) {
  if (!creds) return std::nullopt;
  try {
    return creds->get(entry);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_settings_file(const fs::path& app_dir, const Json& object) {
  fs::create_directories(settings_path(app_dir).parent_path());
  write_file_atomic(settings_path(app_dir), dump_json(object, 2));
}

// The object as it goes to the file: no AI key, no sync passwords.
Json file_form(const Json& settings) {
  Json out = settings;
  if (out.contains("ai") && out["ai"].is_object()) out["ai"]["api_key"] = "";
  for (const char* key : SYNC_KEYS) {
    if (out.contains(key) && out[key].is_object()) {
      Json& block = out[key];
      block["remote_url"] = split_remote_secret(str_member(block, "remote_url")).without_secret;
    }
  }
  return out;
}

}  // namespace

Json default_settings() {
  return Json{{"data_dir", ""},
              {"theme", "light-blue"},
              {"background", ""},
              {"bg_brightness", 100},
              {"bg_opacity", 100},
              {"card_opacity", 100},
              {"bg_fill", "cover"},
              {"font_size", 100},
              {"dark_strength", 72},
              {"font_family", "system"},
              {"ai",
               {{"provider", "online"},
                {"base_url", DEFAULT_AI_BASE_URL},
                {"api_key", ""},
                {"model", DEFAULT_AI_MODEL}}},
              {"git_sync", default_sync()},
              {"sync_provider", "gitee"},
              {"gitee_sync", default_sync()},
              {"backups_kept", 10}};
}

fs::path settings_path(const fs::path& app_dir) { return app_dir / "data" / "settings.json"; }

Json load_settings(const fs::path& app_dir, CredentialStore* creds) {
  Json settings = default_settings();
  const fs::path path = settings_path(app_dir);
  std::optional<Json> file = read_json_object(path);
  if (file) {
    for (auto& [key, value] : settings.items()) {
      auto it = file->find(key);
      if (it == file->end()) continue;
      if (value.is_object() && it->is_object()) {
        for (auto& [mk, mv] : it->items()) value[mk] = mv;
      } else {
        value = *it;
      }
    }
  }

  std::string file_key = move_file_secrets_to_store(path, file, creds);

  if (settings["ai"].is_object()) {
    auto stored = try_get(creds, SECRET_AI_KEY);
    settings["ai"]["api_key"] = stored ? *stored : file_key;
  }
  for (const char* key : SYNC_KEYS) {
    Json& block = settings[key];
    if (!block.is_object()) continue;
    RemoteParts parts = split_remote_secret(str_member(block, "remote_url"));
    if (parts.has_secret) continue;  // store unreachable: the file's own copy stays
    auto stored = try_get(creds, secret_entry(key));
    if (stored && !stored->empty()) {
      block["remote_url"] = join_remote_secret(parts.without_secret, *stored);
    }
  }

  apply_legacy_ai_config(app_dir / "data" / "ai_config.json", settings, creds);

  if (!(file && file->contains("gitee_sync")) && settings["git_sync"].is_object() &&
      !str_member(settings["git_sync"], "remote_url").empty()) {
    settings["gitee_sync"] = settings["git_sync"];
  }
  return settings;
}

namespace {

Json merged(Json settings, const Json& patch) {
  if (!patch.is_object()) return settings;
  for (auto& [key, value] : patch.items()) {
    if (!settings.contains(key)) continue;
    if (key == "ai" && value.is_object() && settings["ai"].is_object()) {
      for (auto& [mk, mv] : value.items()) settings["ai"][mk] = mv;
    } else {
      settings[key] = value;
    }
  }
  return settings;
}

// Whether the files still hold a secret that loading moves to the credential
// store: then the file must not be rewritten before that has happened.
bool secrets_left_in_files(const fs::path& app_dir, const Json& plain) {
  if (!str_member(plain["ai"], "api_key").empty()) return true;
  for (const char* key : SYNC_KEYS) {
    if (split_remote_secret(str_member(plain[key], "remote_url")).has_secret) return true;
  }
  std::error_code ec;
  return fs::exists(app_dir / "data" / "ai_config.json", ec);
}

}  // namespace

Json save_settings(const fs::path& app_dir, const Json& patch, CredentialStore* creds) {
  DataDirLock lock(settings_path(app_dir).parent_path());
  // The plain settings go to the file before the credential store is asked
  // anything: the store may wait on a password prompt in another window, and
  // an address and model must not wait on it, nor be lost when it fails.
  const Json plain = load_settings(app_dir, nullptr);
  const bool plain_first = !secrets_left_in_files(app_dir, plain);
  if (plain_first) write_settings_file(app_dir, file_form(merged(plain, patch)));

  const Json loaded = load_settings(app_dir, creds);
  Json settings = merged(loaded, patch);
  auto sync_secret = [&](const Json& s, const char* key) {
    return split_remote_secret(str_member(s[key], "remote_url"));
  };
  auto put = [&](const std::string& entry, const std::string& before, const std::string& after) {
    if (before == after) return;
    const std::string saved = plain_first ? "其他设置已保存，" : "";
    if (!creds) throw failure("无法访问系统凭据存储（Secret Service），" + saved + "密钥未保存");
    try {
      if (after.empty()) {
        creds->remove(entry);
      } else {
        creds->set(entry, after);
      }
    } catch (const Error& e) {
      throw failure(saved.empty() ? std::string(e.what())
                                  : saved + "密钥未保存：" + std::string(e.what()));
    }
  };
  put(SECRET_AI_KEY, str_member(loaded["ai"], "api_key"), str_member(settings["ai"], "api_key"));
  for (const char* key : SYNC_KEYS) {
    put(secret_entry(key), sync_secret(loaded, key).secret, sync_secret(settings, key).secret);
  }

  write_settings_file(app_dir, file_form(settings));
  return settings;
}

namespace {

fs::path data_dir_of(const fs::path& app_dir, const std::string& configured) {
  if (configured.empty()) return fs::absolute(app_dir / "data");
  // Against the app directory, not the working folder, which depends on how
  // the program was started.
  return fs::absolute(app_dir / fs::path(configured));
}

}  // namespace

fs::path resolve_data_dir(const fs::path& app_dir) {
  std::string configured;
  if (auto file = read_json_object(settings_path(app_dir))) {
    auto it = file->find("data_dir");
    if (it != file->end() && it->is_string()) configured = text::trim(it->get<std::string>());
  }
  return data_dir_of(app_dir, configured);
}

std::string data_dir_problem(const fs::path& app_dir, const std::string& data_dir) {
  std::string configured = text::trim(data_dir);
  if (configured.empty()) return "";
  const fs::path dir = data_dir_of(app_dir, configured).lexically_normal();
  // The nearest part of the path that exists decides: a folder to create the
  // rest in, or a file in the way.
  fs::path existing = dir;
  std::error_code ec;
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  if (!fs::is_directory(existing, ec)) {
    return existing == dir
               ? "「" + dir.string() + "」是一个文件，不能用作数据目录"
               : "路径中的「" + existing.string() + "」是一个文件，无法在其中创建数据目录";
  }
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    return existing == dir ? "数据目录「" + dir.string() + "」没有写入权限"
                           : "无法在「" + existing.string() + "」中创建文件夹（没有写入权限）";
  }
  return "";
}

std::string mask_key(const std::string& key) {
  size_t n = text::length(key);
  if (n == 0) return "";
  if (n <= 8) return "****";
  return text::take(key, 4) + "****" + key.substr(text::take(key, n - 4).size());
}

std::string chat_completions_url(std::string_view base_url) {
  std::string url = text::trim(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  size_t v = url.rfind("/v");
  bool versioned = v != std::string::npos && v + 2 < url.size() &&
                   std::all_of(url.begin() + static_cast<std::ptrdiff_t>(v) + 2, url.end(),
                               [](char c) { return c >= '0' && c <= '9'; });
  return url + (versioned ? "/chat/completions" : "/v1/chat/completions");
}

namespace {

Json public_sync(const Json& block_in) {
  Json block = block_in.is_object() ? block_in : Json::object();
  auto s = [&](const char* k, const char* d) {
    auto it = block.find(k);
    return it != block.end() && it->is_string() && !it->get<std::string>().empty()
               ? it->get<std::string>()
               : std::string(d);
  };
  auto truthy = [&](const char* k) {
    auto it = block.find(k);
    if (it == block.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return !it->get<std::string>().empty();
    return !it->empty();
  };
  std::string remote = s("remote_url", "");
  RemoteParts parts = split_remote_secret(remote);
  std::string shown = parts.has_secret ? join_remote_secret(parts.without_secret, "****") : remote;
  std::string local = s("local_dir", "");
  return Json{{"enabled", truthy("enabled")},
              {"remote_url", shown},
              {"local_dir", local},
              {"branch", s("branch", "main")},
              {"events_dir", s("events_dir", "events")},
              {"username", s("username", "")},
              {"configured", !remote.empty() && !local.empty()}};
}

}  // namespace

Json public_view(const Json& settings) {
  auto value = [&](const char* k, Json d) {
    auto it = settings.find(k);
    return it == settings.end() || it->is_null() ? d : *it;
  };
  Json ai = settings.contains("ai") && settings["ai"].is_object() ? settings["ai"] : Json::object();
  auto ai_s = [&](const char* k, const char* d) {
    auto it = ai.find(k);
    return it != ai.end() && it->is_string() ? it->get<std::string>() : std::string(d);
  };
  std::string key = ai_s("api_key", "");
  std::string provider = ai_s("provider", "online");
  if (provider.empty()) provider = "online";
  Json sp = value("sync_provider", "gitee");
  return Json{{"data_dir", value("data_dir", "")},
              {"theme", value("theme", "light-blue")},
              {"background", value("background", "")},
              {"bg_brightness", value("bg_brightness", 100)},
              {"bg_opacity", value("bg_opacity", 100)},
              {"card_opacity", value("card_opacity", 100)},
              {"bg_fill", value("bg_fill", "cover")},
              {"font_size", value("font_size", 100)},
              {"dark_strength", value("dark_strength", 72)},
              {"font_family", value("font_family", "system")},
              {"ai",
               {{"provider", provider},
                {"base_url", ai_s("base_url", "")},
                {"model", ai_s("model", "")},
                {"configured", !key.empty()},
                {"api_key_masked", mask_key(key)}}},
              {"git_sync", public_sync(value("git_sync", Json::object()))},
              {"sync_provider", sp.is_string() ? sp.get<std::string>() : dump_json(sp)},
              {"gitee_sync", public_sync(value("gitee_sync", Json::object()))},
              {"backups_kept", value("backups_kept", 10)}};
}

namespace {

// Locates the user information of "scheme://userinfo@host/...": the offsets
// of userinfo's start and of the '@' ending it; npos when there is none.
std::pair<size_t, size_t> userinfo_span(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {std::string::npos, std::string::npos};
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return {std::string::npos, std::string::npos};
  return {start, at};
}

}  // namespace

RemoteParts split_remote_secret(const std::string& url) {
  RemoteParts out{url, "", false};
  auto [start, at] = userinfo_span(url);
  if (start == std::string::npos) return out;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  out.secret = url.substr(colon + 1, at - colon - 1);
  out.has_secret = true;
  out.without_secret = url.substr(0, colon) + url.substr(at);
  return out;
}

std::string join_remote_secret(const std::string& url, const std::string& secret) {
  if (secret.empty()) return url;
  auto [start, at] = userinfo_span(url);
  if (start == std::string::npos) return url;
  return url.substr(0, at) + ":" + secret + url.substr(at);
}

std::string url_host(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    authority = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string::npos) authority = authority.substr(0, colon);
  }
  return text::lower(authority);
}

}  // namespace qb::warehouse

namespace qb::warehouse {

std::string save_background(const fs::path& data_dir, const std::string& filename,
                            const std::string& content, const std::string& in_use) {
  DataDirLock lock(data_dir);
  fs::path dir = data_dir / "backgrounds";
  fs::create_directories(dir);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  size_t dot = filename.rfind('.');
  std::string ext = dot == std::string::npos ? "" : text::lower(filename.substr(dot));
  // Two uploads within one second would share a name and the second would
  // replace the first while the page may still show it.
  std::string name;
  for (int n = 1;; ++n) {
    name = std::string("bg_") + stamp + (n == 1 ? "" : "_" + std::to_string(n)) + ext;
    std::error_code exists_ec;
    if (!fs::exists(dir / name, exists_ec)) break;
  }
  write_file_atomic(dir / name, content);

  // Names carry the upload time, so name order is age order.
  std::vector<std::string> uploads;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string n = entry.path().filename().string();
    if (n.rfind("bg_", 0) == 0 && entry.is_regular_file(ec) && n != name &&
        "backgrounds/" + n != in_use) {
      uploads.push_back(std::move(n));
    }
  }
  std::sort(uploads.begin(), uploads.end(), std::greater<>());
  for (size_t i = KEPT_BACKGROUND_UPLOADS - 1; i < uploads.size(); ++i) {
    fs::remove(dir / uploads[i], ec);  // a file that will not go is only clutter
  }
  return "backgrounds/" + name;
}

}  // namespace qb::warehouse
