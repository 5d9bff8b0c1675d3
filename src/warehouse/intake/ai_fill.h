#pragma once
// AI single-item fill: one free-text description typed for a subcategory
// table becomes the fields of one row, for the user to check and save.
// Nothing is written here.

#include <span>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/json.h"
#include "warehouse/store/config.h"

namespace qb::warehouse {

class AIFiller {
 public:
  // An empty base URL or model falls back to DEFAULT_AI_BASE_URL and
  // DEFAULT_AI_MODEL; the key is used as given.
  AIFiller(std::string api_key, std::string base_url, std::string model,
           http::Client& client = http::default_client());

  std::string api_key;
  std::string base_url;
  std::string model;

  // The fields the AI answered for `text`, as {field key: text} in the order
  // of `fields`. Members named by a field's key or label count; unknown names
  // and null values are dropped, other values become text. Throws bad_input
  // for unusable AI settings and failure for a failed call or an answer that
  // holds no JSON object (messages never contain the key).
  Json parse(std::string_view category, std::string_view text,
             std::span<const Field> fields) const;

 private:
  http::Client* client_;
};

// The prompt of the fill (exposed for tests).
std::string ai_fill_prompt(std::string_view category, std::string_view text,
                           std::span<const Field> fields);

// The object of a fill answer, mapped onto `fields` as parse() describes.
Json read_fill_answer(std::string_view content, std::span<const Field> fields);

}  // namespace qb::warehouse
