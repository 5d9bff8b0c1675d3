#include "app/body.h"

#include "platform/text.h"

namespace qb::app {

Body Body::read(const Request& req, BodyRule rule) {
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
    if (rule == BodyRule::kAnything) return Body(Json::object());
    throw BadJsonBody();
  }
  return Body(std::move(parsed));
}

const Json& Body::get(const char* key) const {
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
  return has(key) ? truthy(get(key)) : missing;
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

}  // namespace qb::app
