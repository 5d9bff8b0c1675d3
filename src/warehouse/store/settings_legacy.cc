// Readers of settings files that earlier versions wrote: secrets kept in the
// file, and the separate ai_config.json.

#include "platform/atomic_file.h"
#include "warehouse/store/settings_internal.h"

namespace qb::warehouse::settings_internal {

std::string move_file_secrets_to_store(const fs::path& path, const std::optional<Json>& file,
                                       CredentialStore* creds) {
  if (!file) return "";
  bool rewrite = false;
  Json file_copy = *file;
  std::string file_key;
  if (file->contains("ai")) file_key = str_member((*file)["ai"], "api_key");
  if (!file_key.empty() && try_set(creds, SECRET_AI_KEY, file_key)) {
    file_copy["ai"]["api_key"] = "";
    rewrite = true;
  }
  for (const char* key : SYNC_KEYS) {
    if (!file->contains(key)) continue;
    RemoteParts parts = split_remote_secret(str_member((*file)[key], "remote_url"));
    if (parts.has_secret && try_set(creds, secret_entry(key), parts.secret)) {
      file_copy[key]["remote_url"] = parts.without_secret;
      rewrite = true;
    }
  }
  if (rewrite) {
    try {
      DataDirLock lock(path.parent_path());
      write_file_atomic(path, dump_json(file_copy, 2));
    } catch (const std::exception&) {
      // The secret is safe in the store; the file keeps its copy until the
      // next successful write.
    }
  }
  return file_key;
}

void apply_legacy_ai_config(const fs::path& legacy, Json& settings, CredentialStore* creds) {
  if (!settings["ai"].is_object() || !str_member(settings["ai"], "api_key").empty()) return;
  std::optional<Json> old = read_json_object(legacy);
  if (!old) return;
  auto member = [&](const char* k, const char* dflt) {
    auto it = old->find(k);
    return it != old->end() && it->is_string() ? it->get<std::string>() : std::string(dflt);
  };
  std::string key = member("api_key", "");
  settings["ai"] = Json{{"base_url", member("base_url", DEFAULT_AI_BASE_URL)},
                        {"api_key", key},
                        {"model", member("model", DEFAULT_AI_MODEL)}};
  if (key.empty() || !try_set(creds, SECRET_AI_KEY, key)) return;
  old->erase("api_key");
  try {
    DataDirLock lock(legacy.parent_path());
    write_file_atomic(legacy, dump_json(*old, 2));
  } catch (const std::exception&) {
    // The key is already in the store; the old file keeps its copy and the
    // next load tries again to remove it.
  }
}

}  // namespace qb::warehouse::settings_internal
