#pragma once
// Plain data of the system: ordered JSON (keeps key order, writes Chinese as is).

#include <nlohmann/json.hpp>
#include <string>

namespace qb {

using Json = nlohmann::ordered_json;

// Serialises without throwing on invalid UTF-8 that came from outside:
// such bytes become U+FFFD instead of failing the whole answer or file.
inline std::string dump_json(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace qb
