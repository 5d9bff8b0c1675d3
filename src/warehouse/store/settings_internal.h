#pragma once
// Shared by the settings load and the migrations of older settings files
// (settings_legacy.cc) and the installation id (installation.cc); not for
// other modules.

#include <optional>
#include <string>

#include "warehouse/store/settings.h"

namespace qb::warehouse::settings_internal {

inline constexpr const char* SYNC_KEYS[] = {"git_sync", "gitee_sync"};

// The JSON object in the file at `path`; nullopt when the file is missing,
// unreadable or holds anything else.
std::optional<Json> read_json_object(const fs::path& path);
// The credential store entry of a sync block's password.
std::string secret_entry(const std::string& sync_key);
// A text member of `obj`; "" when `obj` is no object or the member no text.
std::string str_member(const Json& obj, const char* key);
// Stores a secret; false when there is no store or it is unreachable.
bool try_set(CredentialStore* creds, const std::string& entry, const std::string& value);

// Secrets that earlier versions left in the settings file (read as `file`
// from `path`) move to the credential store; the file is rewritten without
// them only once the store has them. Answers the AI key the file held (""
// when none).
std::string move_file_secrets_to_store(const fs::path& path, const std::optional<Json>& file,
                                       CredentialStore* creds);

// ai_config.json of versions that had no provider choice: while no key is in
// force its three members replace the AI settings, and its key moves to the
// credential store.
void apply_legacy_ai_config(const fs::path& legacy, Json& settings, CredentialStore* creds);

}  // namespace qb::warehouse::settings_internal
