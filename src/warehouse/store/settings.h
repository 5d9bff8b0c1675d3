#pragma once
// The settings file data/settings.json below the app directory: defaults,
// migrations of older layouts, partial saves, the data-directory lookup and
// the masked view the settings page shows. Secrets never reach the file.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/credential_store.h"
#include "platform/json.h"

namespace qb::warehouse {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_AI_BASE_URL = "https://api.deepseek.com";
inline constexpr const char* DEFAULT_AI_MODEL = "deepseek-chat";
// Credential-store entry names: one for the AI key, one per sync block.
inline constexpr const char* SECRET_AI_KEY = "ai_api_key";

Json default_settings();
fs::path settings_path(const fs::path& app_dir);

// Complete settings: defaults, then the file, migrations, and the secrets from
// `creds` put back in memory. A missing, unreadable or invalid file gives the
// defaults. An unreachable credential store is not an error here: secrets it
// holds are then simply absent (a key still left in the file is used as is).
Json load_settings(const fs::path& app_dir, CredentialStore* creds);

// Merges `patch` into the current settings and writes the whole object.
// The plain settings are written first, before `creds` is asked anything (it
// may wait on a password prompt); then the secrets go to `creds`, only those
// that changed. When that fails, qb::Error (kFailure) is thrown whose message
// says the other settings were saved and the secret was not. Only while the
// files still hold a secret to be moved into `creds` is nothing written
// before the secrets.
Json save_settings(const fs::path& app_dir, const Json& patch, CredentialStore* creds);

// The data directory in force: the trimmed `data_dir` made absolute (a
// relative one below the app directory), or `data` below the app directory.
// Reads only the file (no secrets).
fs::path resolve_data_dir(const fs::path& app_dir);

// Why `data_dir`, as the settings would hold it (a relative path below the
// app directory), cannot be the data directory: a file where a folder must be
// ("「…」是一个文件…"), or a folder that cannot be written or created in.
// "" when it can, and for a blank one (the default). Creates nothing.
std::string data_dir_problem(const fs::path& app_dir, const std::string& data_dir);

Json public_view(const Json& settings);

// The chat-completions address of a service root: the root trimmed and
// without trailing "/", then "/chat/completions" when it ends in "/v" and
// digits ("…/v1", "…/api/v3"), else "/v1/chat/completions".
std::string chat_completions_url(std::string_view base_url);
std::string mask_key(const std::string& key);

// A sync address split around the password part of its user information:
// "https://user:tok@host/x" -> without_secret "https://user@host/x", secret "tok".
struct RemoteParts {
  std::string without_secret;
  std::string secret;  // "" when the address holds none
  bool has_secret = false;
};
RemoteParts split_remote_secret(const std::string& url);
// Puts `secret` back as the password of the address's user information.
std::string join_remote_secret(const std::string& url_without_secret, const std::string& secret);
// The host of a URL, lower-cased, without user information and port; "" when
// the text has no scheme (git's short SSH form).
std::string url_host(const std::string& url);

}  // namespace qb::warehouse

namespace qb::warehouse {

// How many uploaded backgrounds stay in `backgrounds` besides the one in use:
// the page previews an upload before it is saved, so a user trying several
// pictures leaves one file per try.
inline constexpr size_t KEPT_BACKGROUND_UPLOADS = 5;

// Stores an uploaded background image in `backgrounds` of the data directory
// as "bg_<local time>.<ext>" and answers "backgrounds/<name>". `filename` is
// the client's name, whose extension (lower-cased) is kept; callers check it.
// Then removes older uploads ("bg_*" files) beyond the newest
// KEPT_BACKGROUND_UPLOADS, never `in_use` (the settings' `background`, a path
// below the data directory). Other files of the folder are left alone.
std::string save_background(const fs::path& data_dir, const std::string& filename,
                            const std::string& content, const std::string& in_use);

}  // namespace qb::warehouse
