/*
 * Turns a free-text description of a component into a JSON item by asking a chat model.
 * AIFiller::parse builds the prompt from the category, the text and the field labels, sends it
 * through a ChatClient, and has read_fill_answer reduce the reply to the known fields. Nothing is
 * kept between calls except the connection settings.
 */
#include "warehouse/intake/ai_fill.h"

#include <string>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/intake/normalize.h"
#include "warehouse/services/chat.h"
#include "warehouse/store/settings.h"

namespace qb::warehouse {

using intake::value_text;

// Empty `base_url` and `model` select the defaults. The client is kept as a pointer, so it must
// outlive this object.
AIFiller::AIFiller(std::string api_key, std::string base_url, std::string model,
                   http::Client& client)
    : api_key(std::move(api_key)),
      base_url(base_url.empty() ? std::string(DEFAULT_AI_BASE_URL) : std::move(base_url)),
      model(model.empty() ? std::string(DEFAULT_AI_MODEL) : std::move(model)),
      client_(&client) {}

std::string ai_fill_prompt(std::string_view category, std::string_view text,
                           std::span<const Field> fields) {
  Json labels = Json::array();
  for (const Field& f : fields) labels.push_back(std::string(f.label));
  const std::string lines[] = {
      "你是电子元器件仓库管理员。把用户的元器件描述解析为结构化 JSON。",
      "",
      "分类: " + std::string(category),
      "可用字段(键名用英文 key): " + prompt_json(labels),
      "",
      "",
      "用户描述: " + std::string(text),
      "",
      "要求:",
      "1. 只输出 JSON，不要多余文字。",
      "2. 名称/型号提取具体型号(如 STM32F103C8T6、RC0805FR-0710KL)，没有型号时提取类别名。",
      "   注意: 位号编号(如 C1、R2、L3、U5 这种 字母+数字)不是型号, 绝不要作为名称, "
      "名称应填规格值(如 10uF、10kΩ)。",
      "   电容: 名称只填容值(如 10uF、100nF), 耐压(如 50V、25V)和材质(如 X7R、X5R、C0G、电解、钽)"
      "必须放进 spec, 格式如 \"50V X7R\"。",
      "3. 品牌、封装、数量、库位尽量提取，缺失的字段省略。",
      "4. 所有电气参数(阻值/容值/耐压/精度/功率/频率/电流等)合并写入 spec 字段，",
      "   保留原始写法(如 10K ±1% 50V X7R)。",
      "5. 描述中类别明显不属于本分类时，在 note 字段注明\"疑似分类:xx\"。",
      "6. 数量默认 10。",
  };
  std::string prompt;
  for (const std::string& line : lines) {
    // Compares addresses to put a newline between lines but none before the first.
    if (&line != &lines[0]) prompt += '\n';
    prompt += line;
  }
  return prompt;
}

Json read_fill_answer(std::string_view content, std::span<const Field> fields) {
  std::string s = without_code_fence(content);
  // Cuts away words around the object: `Result: {"a":1} done` becomes `{"a":1}`. Without such a
  // pair of braces the text stays whole and is rejected below.
  size_t open = s.find('{');
  size_t close = s.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    s = s.substr(open, close - open + 1);
  }
  // With exceptions turned off, bad JSON gives a discarded value, so it and a non-object share one
  // error.
  Json answer = Json::parse(s, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw failure("AI 返回的内容不是 JSON 对象: " + text::take(s, 200));
  }

  std::vector<std::optional<std::string>> values(fields.size());
  for (const auto& [name, value] : answer.items()) {
    // A null counts as left out, so the field is absent from the item.
    if (value.is_null()) continue;
    for (size_t i = 0; i < fields.size(); ++i) {
      // The model may answer with key or label; the item always uses the key. If both occur, the
      // one visited later wins.
      if (name == fields[i].key || name == fields[i].label) {
        values[i] = value_text(value);
        break;
      }
    }
  }
  Json item = Json::object();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (values[i]) item[std::string(fields[i].key)] = *values[i];
  }
  return item;
}

Json AIFiller::parse(std::string_view category, std::string_view text,
                     std::span<const Field> fields) const {
  ChatClient chat(ChatSettings{api_key, base_url, model}, *client_);
  ChatReply reply = chat.complete(ai_fill_prompt(category, text, fields), AI_FILL_CALL);
  return read_fill_answer(reply.content, fields);
}

}  // namespace qb::warehouse
