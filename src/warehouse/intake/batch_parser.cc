#include "warehouse/intake/batch_parser.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/services/chat.h"

namespace qb::warehouse::intake {
namespace {

// Finds the first character of `open` from which a `close` can be reached, and
// the last `close` (what the search "\[.*\]|\{.*\}" finds, arrays first).
std::optional<std::string_view> bracketed(std::string_view s) {
  size_t last_bracket = s.rfind(']');
  size_t last_brace = s.rfind('}');
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[' && last_bracket != std::string_view::npos && last_bracket > i) {
      return s.substr(i, last_bracket - i + 1);
    }
    if (s[i] == '{' && last_brace != std::string_view::npos && last_brace > i) {
      return s.substr(i, last_brace - i + 1);
    }
  }
  return std::nullopt;
}

std::optional<Json> try_parse(std::string_view s) {
  Json value = Json::parse(s, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

BatchParser::BatchParser(std::string api_key, std::string base_url, std::string model)
    : api_key(std::move(api_key)), base_url(std::move(base_url)), model(std::move(model)) {}

Json parse_json_answer(std::string_view answer) {
  std::string s = without_code_fence(answer);
  if (auto found = bracketed(s)) s = std::string(*found);
  if (auto value = try_parse(s)) return *value;

  // An answer cut off after complete elements of an array: close the array
  // after the last complete element.
  size_t open = s.find('[');
  if (open != std::string::npos) {
    size_t last_brace = s.rfind('}');
    size_t last_bracket = s.rfind(']');
    size_t end = std::string::npos;
    if (last_brace != std::string::npos) end = last_brace;
    if (last_bracket != std::string::npos && (end == std::string::npos || last_bracket > end)) {
      end = last_bracket;
    }
    if (end != std::string::npos && end > open) {
      std::string snippet = s.substr(open, end - open + 1);
      if (snippet.back() == '}') snippet += ']';
      if (auto value = try_parse(snippet)) return *value;
    }
  }
  throw failure("AI 返回的内容不是有效的 JSON: " + text::take(s, 120));
}

}  // namespace qb::warehouse::intake
