/*
 * Turns a request body into a JSON object that handlers query by key. Body::read settles what a
 * blank, malformed or non-object body means under the route's rule, so the accessors can count on
 * an object. They fetch members through get(), which makes a missing key look like null; flag()
 * also asks has() to tell the two apart.
 */
#include "app/body.h"

#include <algorithm>
#include <cmath>

#include "platform/error.h"
#include "platform/text.h"

namespace qb::app {

Body Body::read(const Request& req, BodyRule rule, const char* not_object) {
  if (rule != BodyRule::kJson && text::trim(req.body).empty()) return Body(Json::object());
  Json parsed;
  try {
    parsed = req.json_body();
  } catch (const BadJsonBody&) {
    if (rule == BodyRule::kAnything) return Body(Json::object());
    throw;
  }
  if (parsed.is_null()) return Body(Json::object());
  if (!parsed.is_object()) {
    // Under kAnyJson only valid JSON gets this far, since malformed text was rethrown above.
    if (rule == BodyRule::kAnything || rule == BodyRule::kAnyJson) return Body(Json::object());
    if (not_object) throw bad_input(not_object);
    throw BadJsonBody();
  }
  return Body(std::move(parsed));
}

const Json& Body::get(const char* key) const {
  // Static, because get() returns a reference that must outlive the call.
  static const Json kNull;
  auto it = object_.find(key);
  return it == object_.end() ? kNull : *it;
}

std::string Body::text(const char* key) const { return text::trim(raw_text(key)); }

std::string Body::raw_text(const char* key) const {
  const Json& v = get(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool Body::flag(const char* key, bool missing) const {
  // A member sent as null is present, so it reads as false even when `missing` is true.
  return has(key) ? truthy(get(key)) : missing;
}

std::string Body::checked_text(const char* key, size_t max_chars,
                               const std::string& label) const {
  const Json& v = get(key);
  if (v.is_null()) return "";
  if (!v.is_string()) throw bad_input(label + " 的值应为文本");
  std::string t = text::trim(v.get<std::string>());
  if (text::length(t) > max_chars) {
    throw bad_input(label + " 过长（最多 " + std::to_string(max_chars) + " 个字符）");
  }
  return t;
}

std::optional<long long> Body::whole(const char* key) const {
  constexpr double LIMIT = 1e15;
  const Json& v = get(key);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    // Casting a double beyond the range of long long is undefined, hence the clamp first: 1e20
    // gives 10^15, and -2.7, already cut, gives -2.
    return static_cast<long long>(std::clamp(d, -LIMIT, LIMIT));
  }
  if (v.is_string()) return text::whole_number(v.get_ref<const std::string&>());
  return std::nullopt;
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  // Any non-empty text is a yes, "0" and "false" included.
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

}  // namespace qb::app
