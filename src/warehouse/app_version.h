#pragma once
// The program's version and the check for a newer published release. The
// check asks the GitHub REST API for the latest release of the program's own
// public release repository; it uses no repository or credential of the user
// and downloads nothing: it reports the release and its assets' addresses.

#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/json.h"

namespace qb::warehouse::app_version {

inline constexpr std::string_view VERSION = "4.0.2";

// The latest-release call of the release repository. The environment
// variable QUILLBIN_RELEASES_URL replaces it (tests, mirrors).
inline constexpr std::string_view RELEASES_URL =
    "https://api.github.com/repos/quillbin/quillbin/releases/latest";
inline constexpr const char* RELEASES_URL_ENV = "QUILLBIN_RELEASES_URL";

inline constexpr std::string_view BAD_TAG_MESSAGE = "GitHub 返回的版本标签格式无效";

// The address the check calls: the environment's, else RELEASES_URL.
std::string releases_url();

// {current_version, latest_version, has_update, is_newer_than_release,
// published_at, release_url, release_notes, assets [{name, url, size,
// sha256}] (the .exe and .zip assets in release order)}. Throws qb::Error
// (kFailure) on a transport failure, an HTTP error status, an answer that is
// not a JSON object, a tag that is not a version or an asset size that is not
// a whole number.
Json check_latest_release(http::Client& client, double timeout_seconds = 12);

}  // namespace qb::warehouse::app_version
