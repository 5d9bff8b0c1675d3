#pragma once
// The program's version and the check for a newer published release. The
// check asks the GitHub REST API for the latest release of the program's own
// public release repository; it uses no repository or credential of the user
// and downloads nothing: it reports the release and its assets' addresses.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace qb::warehouse::app_version {

// The program's version, from the build (the project version, which the
// package carries too).
extern const std::string_view VERSION;

// The latest-release call of the release repository ("https://HOST/…", for
// GitHub "https://api.github.com/repos/OWNER/REPO/releases/latest"), fixed
// when the program is built (CMake cache variable QB_RELEASES_URL, https only;
// empty by default: a build that names no release repository checks for no
// update). The environment variable QUILLBIN_RELEASES_URL replaces it at run
// time (tests, mirrors).
extern const std::string_view RELEASES_URL;
inline constexpr const char* RELEASES_URL_ENV = "QUILLBIN_RELEASES_URL";

inline constexpr std::string_view NOT_CONFIGURED_MESSAGE = "未配置更新地址：此版本不检查更新";

inline constexpr std::string_view BAD_TAG_MESSAGE = "GitHub 返回的版本标签格式无效";

// The address the check calls: the environment's, else RELEASES_URL; empty
// when neither names one.
std::string releases_url();

// The release service could not be reached at all (no network, name
// resolution, refused connection, time-out); what() is the HTTP client's
// description.
class Unreachable : public Error {
 public:
  explicit Unreachable(const std::string& detail) : Error(ErrorKind::kFailure, detail) {}
};

// True when `link` may be shown to the user as an address of the release at
// `releases_url`: an https address whose host is the release address's host,
// or, for an API host "api.X" (as GitHub's), the site X itself. A release
// answer is input from the network: javascript:, data: or foreign links in it
// are never passed on.
bool is_release_link(std::string_view link, std::string_view releases_url);

// {current_version, latest_version, has_update, is_newer_than_release,
// published_at, release_url, release_notes, assets [{name, url, size,
// sha256}] (the .exe and .zip assets in release order)}. `release_url` is ""
// and an asset is left out when its address is no release link
// (is_release_link). Throws Unreachable when the service cannot be reached;
// qb::Error (kFailure) on an HTTP error status, an answer that is not a JSON
// object, a tag that is not a version or an asset size that is not a whole
// number; qb::Error (kFailure, NOT_CONFIGURED_MESSAGE) without a call when no
// address is configured.
Json check_latest_release(http::Client& client, double timeout_seconds = 12);

}  // namespace qb::warehouse::app_version
