#pragma once
// One reader for JSON request bodies, so that every handler treats a blank or
// malformed body and mistyped members alike.

#include <optional>
#include <string>

#include "app/http.h"

namespace qb::app {

// What a route accepts besides a JSON object.
enum class BodyRule {
  kJson,         // a JSON object or null; anything else is refused (the service's 400)
  kJsonOrBlank,  // as kJson, and a blank body counts as {}
  kAnyJson,      // malformed JSON is refused; blank or any other JSON value counts as {}
  kAnything,     // whatever cannot be read as an object counts as {}
};

class Body {
 public:
  // `not_object`, when given, is the refusal (400) of a body that is valid
  // JSON but no object, in place of the service's malformed-JSON answer.
  static Body read(const Request& req, BodyRule rule = BodyRule::kJson,
                   const char* not_object = nullptr);
  explicit Body(Json object) : object_(std::move(object)) {}

  bool has(const char* key) const { return object_.contains(key); }
  // The member, or null when it is missing.
  const Json& get(const char* key) const;
  // A text member trimmed of white space; "" when missing or not text.
  std::string text(const char* key) const;
  // A text member as sent; "" when missing or not text.
  std::string raw_text(const char* key) const;
  // A yes/no member: null, false, 0, "" and empty lists or objects are no;
  // `missing` when the member is absent.
  bool flag(const char* key, bool missing = false) const;
  // A text member trimmed; "" when missing or null. Any other type, or text
  // over `max_chars` code points, is refused (400) naming `label`.
  std::string checked_text(const char* key, size_t max_chars, const std::string& label) const;
  // A whole number from a JSON number (cut toward zero, held within ±10^15),
  // a yes/no value (1/0) or text::whole_number text; nullopt when missing or
  // unreadable.
  std::optional<long long> whole(const char* key) const;
  const Json& json() const { return object_; }

 private:
  Json object_;
};

// The page's notion of yes/no for any JSON value (see Body::flag).
bool truthy(const Json& value);

}  // namespace qb::app
