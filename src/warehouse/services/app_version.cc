/*
 * Asks the configured address for its latest release and turns the answer into a JSON report that
 * sets it against the built-in version. check_latest_release drives the rest: it sends one
 * request, parses the body, compares version tuples and copies selected fields. Links from the
 * answer pass is_release_link, measured against the address that was actually requested. A refused
 * answer leaves as an exception, not as a partial report.
 */
#include "warehouse/services/app_version.h"

#include <cstdlib>

#include "platform/error.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "warehouse/services/app_version_internal.h"

namespace qb::warehouse::app_version {

const std::string_view VERSION = QB_VERSION;

namespace {

// A missing member and one of another type, null included, both read as "", so callers need no
// checks of their own.
std::string text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// `tail` must be lower-case already, since only `name` is lowered. The size test comes first
// because the subtraction would otherwise wrap around.
bool ends_with_ci(const std::string& name, std::string_view tail) {
  std::string lowered = text::lower(name);
  return lowered.size() >= tail.size() &&
         lowered.compare(lowered.size() - tail.size(), tail.size(), tail) == 0;
}

Json asset_of(const Json& asset) {
  Json size = 0;
  auto it = asset.find("size");
  // A missing or null size stays 0. Any other value that is not an integer throws and so ends the
  // whole check, not just this asset.
  if (it != asset.end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      throw failure("GitHub 返回的文件大小无效");
    }
    size = *it;
  }
  std::string digest = text_member(asset, "digest");
  // "sha256:ab12" becomes "ab12"; the prefix is seven characters long.
  if (digest.rfind("sha256:", 0) == 0) digest = digest.substr(7);
  return Json{{"name", text_member(asset, "name")},
              {"url", text_member(asset, "browser_download_url")},
              {"size", size},
              {"sha256", digest}};
}

// The host of an absolute http(s) address, lower-cased, without user
// information and port; "" when the address has none.
std::string url_host(std::string_view url) {
  std::string lowered = text::ascii_lower(url);
  size_t scheme = lowered.find("://");
  if (scheme == std::string::npos) return "";
  std::string_view s(lowered);
  s.remove_prefix(scheme + 3);
  // Browsers end the authority at a backslash too.
  s = s.substr(0, s.find_first_of("/?#\\"));
  // The path is already cut off, so an '@' in it cannot count. The last '@' ends the user
  // information: "a@b@c" has the host "c".
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (s.starts_with('[')) return "";  // no release host is written as an IPv6 literal
  s = s.substr(0, s.find(':'));
  // A host is letters, digits, '-' and '.'; anything else (a backslash, a
  // space) is an address a browser might read otherwise.
  for (char c : s) {
    // Lower-case ranges are enough because the whole address was lowered at the start.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return "";
  }
  return std::string(s);
}

}  // namespace

#ifndef QB_RELEASES_URL
#define QB_RELEASES_URL ""
#endif
const std::string_view RELEASES_URL = QB_RELEASES_URL;

std::string releases_url() {
  const char* env = std::getenv(RELEASES_URL_ENV);
  // A variable that is set but empty counts as unset, so it cannot switch off a built-in address.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(RELEASES_URL);
}

bool is_release_link(std::string_view link, std::string_view releases_url) {
  std::string release_host = url_host(releases_url);
  // url_host accepts any scheme, so https must be required here. A release address without a
  // readable host admits no link.
  if (release_host.empty() || !text::ascii_lower(link).starts_with("https://")) return false;
  std::string host = url_host(link);
  // With the release host "api.github.com", "github.com" passes because "api." in front of it
  // gives an equal text. Other subdomains fail.
  return !host.empty() && (host == release_host || "api." + host == release_host);
}

std::vector<unsigned long long> detail::version_tuple(std::string_view text) {
  static const re::Regex kVersion(R"(v?([0-9]+(?:\.[0-9]+)*))");
  std::string trimmed = text::trim(text);
  // The whole text must match, so "4.0.2-beta" is refused instead of being read as 4.0.2.
  std::optional<re::Match> m = kVersion.full_match(trimmed);
  if (!m) throw failure(std::string(BAD_TAG_MESSAGE));
  std::vector<unsigned long long> out;
  std::string digits = m->group(1);
  size_t start = 0;
  // For "4.0.2" `start` runs 0, 2, 4 and then 6, past the size 5, which ends the loop. The pattern
  // rules out empty groups.
  while (start <= digits.size()) {
    size_t dot = digits.find('.', start);
    if (dot == std::string::npos) dot = digits.size();
    // strtoull reports overflow through errno and does not clear it on success, so it is reset
    // before each group.
    errno = 0;
    unsigned long long n = std::strtoull(digits.substr(start, dot - start).c_str(), nullptr, 10);
    if (errno == ERANGE) throw failure(std::string(BAD_TAG_MESSAGE));
    out.push_back(n);
    start = dot + 1;
  }
  return out;
}

int detail::compare(const std::vector<unsigned long long>& a, const std::vector<unsigned long long>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // Groups compare as numbers and missing ones as 0: 4.10 is above 4.9, and 4.1 equals 4.1.0.
    unsigned long long x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

Json check_latest_release(http::Client& client, double timeout_seconds) {
  http::Request request;
  request.url = releases_url();
  if (request.url.empty()) throw failure(std::string(NOT_CONFIGURED_MESSAGE));
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"User-Agent", "Quillbin-update-check"}};
  request.timeout_ms = static_cast<int>(timeout_seconds * 1000);
  http::Response response;
  try {
    response = client.send(request);
  } catch (const std::exception& e) {
    // The separate type lets a caller tell a failed transport from an answer that was received but
    // refused.
    throw Unreachable(e.what());
  }
  if (response.status < 200 || response.status >= 300) {
    std::string why = "HTTP " + std::to_string(response.status);
    if (response.status == 403 || response.status == 429) why += "（访问次数受限，请稍后再试）";
    if (response.status == 404) why += "（尚未发布版本）";
    throw failure(why);
  }
  Json release;
  try {
    release = Json::parse(response.body);
  } catch (const std::exception&) {
    throw failure("GitHub 返回的内容不是有效的 JSON");
  }
  if (!release.is_object()) throw failure("GitHub 返回的内容不是有效的 JSON 对象");

  std::string tag = text_member(release, "tag_name");
  std::vector<unsigned long long> latest = detail::version_tuple(tag);
  // The built-in version goes through the same parser, so it has to follow the tag format too.
  int order = detail::compare(latest, detail::version_tuple(VERSION));
  Json assets = Json::array();
  auto list = release.find("assets");
  if (list != release.end() && list->is_array()) {
    for (const Json& asset : *list) {
      if (!asset.is_object()) continue;
      std::string name = text_member(asset, "name");
      if (!ends_with_ci(name, ".exe") && !ends_with_ci(name, ".zip")) continue;
      Json listed = asset_of(asset);
      // asset_of has already run, so a bad size throws even for an asset whose link would be
      // dropped here.
      if (is_release_link(listed["url"].get<std::string>(), request.url)) {
        assets.push_back(std::move(listed));
      }
    }
  }
  Json out = Json::object();
  out["current_version"] = VERSION;
  out["latest_version"] = tag.rfind('v', 0) == 0 ? tag.substr(1) : tag;
  out["has_update"] = order > 0;
  // Equal versions leave both flags false; they are never both true.
  out["is_newer_than_release"] = order < 0;
  out["published_at"] = text_member(release, "published_at");
  std::string page = text_member(release, "html_url");
  out["release_url"] = is_release_link(page, request.url) ? page : "";
  out["release_notes"] = text_member(release, "body");
  out["assets"] = std::move(assets);
  return out;
}

}  // namespace qb::warehouse::app_version
