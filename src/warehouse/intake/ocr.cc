/*
 * Turns recognised label text into one line per component and holds the one OCR engine the process
 * shares. The local path cuts the text into photo groups, gives each group as a single joined line
 * to a fresh RuleParser and prints the fields in a fixed order. The chat path puts the text into
 * the prompt and returns the trimmed reply. Neither path calls the other, so the caller chooses.
 */
#include "warehouse/intake/ocr.h"

#include <mutex>
#include <vector>

#include "platform/text.h"
#include "warehouse/intake/rules.h"

namespace qb::warehouse {

using intake::ParsedItem;
using intake::RuleParser;

const std::string FORMAT_PROMPT =
    "你是电子元器件料袋标签整理助手。把 OCR 识别出的料袋文字整理成规范的一行式清单。\n"
    "\n"
    "模板: (数量) (型号) (品牌) (封装) (电气参数) (器件名称)\n"
    "规则:\n"
    "- 识别文字中用【图N】标记区分不同的图片。\n"
    "- 每张图片(每个【图N】块)通常是一包元器件, 输出一行;\n"
    "  只有当一张图里确实包含多种不同元件时才输出多行。\n"
    "- 未提及的项目留空, 不要写\"无\"。\n"
    "- 不要输出数字序号(如 1. 2. ① 或包装序号)。\n"
    "- 不要物料编码/供应商料号(如 CL10A106KP8NNNC、0603WAF4992T5E 这类长料号不要出现在输出里)。\n"
    "- 数量直接写数字(如 1000); 型号如 100nF、STM32F103C8T6; 品牌如 村田;\n"
    "  封装如 0402、SOD-123; 电气参数如 50V X7R、±1%; 器件名称如 贴片电容。\n"
    "- 只输出整理后的文本, 不要任何解释或标注。\n"
    "\n"
    "识别到的文字:\n"
    "{text}";

std::shared_ptr<OcrEngine> get_ocr(const std::filesystem::path& res_dir) {
  static std::mutex m;
  static std::shared_ptr<OcrEngine> engine;
  std::lock_guard<std::mutex> g(m);
  // Only the call that creates the engine uses its res_dir; later calls get that same engine
  // whatever path they pass.
  if (!engine) {
    engine = std::make_shared<OcrEngine>(
        std::vector<std::filesystem::path>{res_dir / "tessdata", std::filesystem::path()});
  }
  return engine;
}

std::string format_by_rules(std::string_view text) {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> current;
  std::vector<std::string> all;
  for (std::string_view raw : text::split_lines(text)) {
    std::string line = text::trim(raw);
    if (line.empty()) continue;
    all.push_back(line);
    if (line.starts_with("【图")) {
      if (!current.empty()) groups.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(std::move(line));
  }
  if (!current.empty()) groups.push_back(std::move(current));
  // Reached only when the text has nothing but marker lines or blanks; unmarked text has already
  // become one single group.
  if (groups.empty()) {
    for (std::string& line : all) groups.push_back({std::move(line)});
  }

  std::string out;
  for (const auto& group : groups) {
    std::string joined;
    for (const std::string& line : group) joined += (joined.empty() ? "" : " ") + line;
    RuleParser parser;
    parser.ocr = true;
    std::optional<ParsedItem> item = parser.parse_line(joined);
    // One failing group throws away the rows already built, so a partial list is never returned.
    if (!item || text::trim(item->name).empty() || !item->cat_key) return "";
    std::string row;
    for (const std::string* field :
         {&item->qty, &item->name, &item->brand, &item->package, &item->spec, &item->subcat}) {
      std::string t = text::trim(*field);
      if (t.empty()) continue;
      row += (row.empty() ? "" : " ") + t;
    }
    out += (out.empty() ? "" : "\n") + row;
  }
  return out;
}

std::string format_text(std::string_view text, const ChatSettings& settings) {
  std::string prompt = FORMAT_PROMPT;
  // The 6 is the length of "{text}". The prompt must keep that placeholder: without it find gives
  // npos and replace throws std::out_of_range.
  prompt.replace(prompt.find("{text}"), 6, text);
  return text::trim(ChatClient(settings).complete(prompt, OCR_FORMAT_CALL).content);
}

}  // namespace qb::warehouse
