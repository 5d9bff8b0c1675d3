// The AI paths of bulk intake: pasted text, and sheets whose header the
// structured reader does not recognise, sent to the chat service 40 lines or
// rows per call.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/ordered_pool.h"
#include "platform/text.h"
#include "warehouse/intake/batch_parser.h"

namespace qb::warehouse::intake {
namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A member as trimmed text; missing and null count as empty.
std::string member_text(const Json& element, const char* key) {
  auto it = element.find(key);
  return it == element.end() ? std::string() : text::trim(value_text(*it));
}

// A JSON number cut toward zero, or a text that spells a whole number.
std::optional<long long> whole_number(const Json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The limit lies below 2^63 (about 9.22e18), so the cast that follows is defined. 2.9 gives 2
    // and -0.5 gives 0.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (!it->is_string()) return std::nullopt;
  std::string s = text::trim(it->get<std::string>());
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // At most 18 digits after the sign fit in a long long, so std::stoll cannot throw. "+12" gives
  // 12, while "3.0" and a lone "-" give nullopt.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(s);
}

// Returns a reference to the argument itself or to a static empty array, so the argument must
// outlive the loop over the result. Callers keep the list in a named local for that reason.
const Json& elements_or_empty(const Json& value) {
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

// The non-null cells of a row as text, joined by single spaces.
std::string row_text(const std::vector<Json>& row) {
  std::string out;
  // A flag instead of a test of `out`, so that an empty text cell in front still gets its
  // separator. Only nulls leave no trace: "10uF", null, "0603" gives "10uF 0603".
  bool first = true;
  for (const Json& cell : row) {
    if (cell.is_null()) continue;
    if (!first) out += ' ';
    first = false;
    out += value_text(cell);
  }
  return out;
}

}  // namespace

ParsedItem item_of(const Json& element, std::string raw) {
  ParsedItem item;
  if (auto matched =
          match_cat_subcat(member_text(element, "cat"), member_text(element, "subcat"))) {
    item.cat_key = matched->first;
    item.subcat = matched->second;
  }
  item.name = member_text(element, "name");
  item.brand = member_text(element, "brand");
  item.package = member_text(element, "package");
  item.spec = member_text(element, "spec");
  auto qty = element.find("qty");
  // Only a missing qty becomes "10" here; a null or an empty text reaches normalize_quantity as it
  // is.
  item.qty = normalize_quantity(qty == element.end() ? Json("10") : *qty);
  item.raw = std::move(raw);
  return item;
}

std::string text_batch_prompt(const std::vector<std::string>& lines, const std::string& tree) {
  std::vector<std::string> out = {
      "你是电子元器件仓库管理员。下面有多条元器件描述, 每条可能是单独一行或编号条目。",
      "请逐条解析, 输出 JSON 数组, 每项结构:",
      R"({"index": 行号, "name": 型号或名称, "brand": 品牌, "package": 封装, "qty": 数量,)",
      R"(  "spec": 电气参数(阻值/容值/耐压/精度/频率等合并), "cat": 一级分类名, "subcat": 子分类名})",
      "",
      "分类体系 (一级分类: 子分类):",
      tree,
      "",
      "规则:",
      "- 每条输出一个对象, index 对应用户文本的行号(本批从0开始)。",
      "- 解析不出品牌/封装/数量的字段用空字符串。",
      R"(- qty 是数字或"个/片/只"等数量, 没有则默认 10。)",
      "- name 填型号或规格值(如 10uF、10kΩ、STM32F103C8T6); 若内容只是位号编号(如 C1、R2、L3、U5 "
      "这种 字母+数字), 不要当作 name。",
      R"(- 电容: name 只填容值(如 10uF、100nF), 耐压(如 50V、25V)和材质(如 X7R、X5R、C0G、电解、钽)必须提取出来放进 spec, 格式如 "50V X7R"。)",
      "- cat/subcat 从上面分类体系里选最匹配的, 认不准时 cat 填最接近的, subcat 填空。",
      "- 必须解析本批全部 " + std::to_string(lines.size()) + " 条, 一条都不能漏。",
      "- 只输出紧凑 JSON 数组(不要缩进换行), 不要多余文字。",
      "",
      "用户文本:",
  };
  // Numbers restart at 0 in each batch because parse_text applies the answered index directly to
  // that batch's lines: the 41st line of the text is [0] of the second batch.
  for (size_t i = 0; i < lines.size(); ++i) {
    out.push_back("[" + std::to_string(i) + "] " + lines[i]);
  }
  return join_lines(out);
}

std::string sheet_batch_prompt(const std::vector<std::string>& header, const SheetRows& rows,
                               const std::string& tree) {
  Json cells = Json::array();
  for (const auto& row : rows) {
    Json texts = Json::array();
    // Nulls keep their place here, unlike in row_text: dropping one would shift the later cells
    // away from their header column.
    for (const Json& cell : row) texts.push_back(value_text(cell));
    cells.push_back(std::move(texts));
  }
  const std::string n = std::to_string(rows.size());
  return join_lines({
      "你是一个电子元器件 BOM 表分析助手。下面是一个 Excel 表格的内容:",
      "表头: " + prompt_json(Json(header)),
      "本次数据行 (共 " + n + " 行, 全部列出):",
      prompt_json(cells),
      "",
      "请分析每一列的含义, 并逐行解析每条元器件。输出 JSON:",
      R"({"columns": {"name": 列号, "brand": 列号, "package": 列号, "qty": 列号, "spec": 列号或null},)",
      R"( "items": [{"row": 行号, "name": "...", "brand": "...", "package": "...", "qty": "...",)",
      R"(            "spec": "...", "cat": "一级分类名", "subcat": "子分类名"}]})",
      "列号从 0 开始 (0 为第一列)。表头可能是 位号/型号/描述/数量/封装/规格/品牌 等任意叫法, "
      "按实际含义识别。",
      "分类体系 (一级分类: 子分类):",
      tree,
      "找不到对应列的字段填空, qty 默认 10。",
      "name 应填型号或规格值(如 10uF、10kΩ、STM32F103C8T6); 若某列只是位号编号(如 C1/R2/L3/U5 这种 "
      "字母+数字), 不要把它当 name, 用规格/值列作为 name。",
      R"(电容: name 只填容值(如 10uF、100nF), 耐压(如 50V、25V)和材质(如 X7R、X5R、C0G、电解、钽)必须提取进 spec, 格式如 "50V X7R"。)",
      "必须解析本批全部 " + n + " 行, 一条都不能漏。",
      "只输出紧凑 JSON(不要缩进换行), 不要多余文字。",
  });
}

std::string BatchParser::chat(const std::string& prompt) {
  // Tokens are added only after complete returns, so a call that throws leaves `usage` as it was.
  // The batch workers do not come through here, since adding to the plain counter from several
  // threads would race.
  ChatReply reply =
      ChatClient(ChatSettings{api_key, base_url, model}).complete(prompt, BATCH_PARSE_CALL);
  usage += reply.usage;
  return reply.content;
}

template <typename Prompt, typename Read>
std::vector<ParsedItem> BatchParser::run_batches(std::size_t batches, Prompt prompt, Read read) {
  // The local shared_ptr keeps one progress object alive for the whole run, even if the member is
  // replaced meanwhile.
  std::shared_ptr<ParseProgress> watch = progress;
  if (watch) {
    watch->total = static_cast<int>(batches);
    watch->done = 0;
  }
  std::atomic<bool> stop{false};
  auto cancelled = [&] { return stop || (watch && watch->cancelled); };
  const ChatClient client(ChatSettings{api_key, base_url, model});

  auto answers = run_ordered<BatchAnswer>(
      batches, workers,
      [&](size_t b) {
        // A batch that starts after a cancel ends here without a chat call; calls already running
        // get the same check through complete.
        if (cancelled()) throw failure(http::CANCELLED_MESSAGE);
        ChatReply reply = client.complete(prompt(b), BATCH_PARSE_CALL, cancelled);
        // The answer is read inside the worker, so unreadable JSON or a throw from `read` fails
        // the batch just as a failed call does, and `done` counts only batches whose answer was
        // read.
        BatchAnswer answer{read(b, parse_json_answer(reply.content)), reply.usage};
        if (watch) ++watch->done;
        return answer;
      },
      stop);
  // A cancel can arrive after the last check inside a call, when every batch has succeeded. The
  // parse still ends as cancelled and returns no items.
  if (watch && watch->cancelled) throw failure(http::CANCELLED_MESSAGE);

  std::vector<ParsedItem> items;
  for (auto& answer : answers) {
    // This runs on the calling thread after the pool has returned, so `usage` needs no lock. If
    // run_ordered throws, no tokens of this parse are added.
    usage += answer->usage;
    std::move(answer->items.begin(), answer->items.end(), std::back_inserter(items));
  }
  // The passes run once over the joined list, so they see items across batch borders and
  // dropped_nc covers the whole parse.
  dropped_nc = apply_cleanup_passes(items);
  return items;
}

std::vector<ParsedItem> BatchParser::parse_text(std::string_view input) {
  // Reset before the early return, so that blank input does not report the count of the previous
  // parse.
  dropped_nc = 0;
  std::vector<std::string> lines;
  for (std::string_view line : text::split_lines(input)) {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  if (lines.empty()) return {};

  const std::string tree = category_tree_text();
  // The prompt and the reading of its answer both take their slice from here, so an answered index
  // refers to the lines that were sent. With 95 lines, batch 2 begins at 80 and its end is cut
  // from 120 to 95. It only reads `lines`, so workers may call it at the same time.
  auto batch_of = [&](size_t b) {
    size_t begin = b * AI_BATCH_SIZE;
    size_t end = std::min(lines.size(), begin + AI_BATCH_SIZE);
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                    lines.begin() + static_cast<std::ptrdiff_t>(end));
  };
  // Rounds up, so a partly filled last batch is counted: 95 lines give 134 / 40 = 3, and 80 give
  // 119 / 40 = 2.
  size_t batches = (lines.size() + AI_BATCH_SIZE - 1) / AI_BATCH_SIZE;
  return run_batches(
      batches, [&](size_t b) { return text_batch_prompt(batch_of(b), tree); },
      [&](size_t b, const Json& value) {
        std::vector<std::string> batch = batch_of(b);
        Json listed = value;
        if (value.is_object()) {
          // `value` is const, and operator[] on a const Json must not be given a missing key,
          // hence contains first. "items" wins over "data" even when it is not an array, and the
          // batch then yields no items.
          listed = value.contains("items")  ? value["items"]
                   : value.contains("data") ? value["data"]
                                            : Json::array();
        }
        std::vector<ParsedItem> items;
        for (const Json& element : elements_or_empty(listed)) {
          if (!element.is_object()) continue;
          auto index = whole_number(element, "index");
          // A missing or out-of-range index costs the item only its raw text. The number of items
          // follows the answer, not the lines sent.
          bool inside = index && *index >= 0 && *index < static_cast<long long>(batch.size());
          items.push_back(item_of(element, inside ? batch[static_cast<size_t>(*index)] : ""));
        }
        return items;
      });
}

std::vector<ParsedItem> BatchParser::parse_sheet_with_ai(const std::vector<std::string>& header,
                                                         const SheetRows& rows) {
  dropped_nc = 0;
  const std::string tree = category_tree_text();
  auto batch_of = [&](size_t b) {
    size_t begin = b * AI_BATCH_SIZE;
    size_t end = std::min(rows.size(), begin + AI_BATCH_SIZE);
    return SheetRows(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                     rows.begin() + static_cast<std::ptrdiff_t>(end));
  };
  size_t batches = (rows.size() + AI_BATCH_SIZE - 1) / AI_BATCH_SIZE;
  return run_batches(
      batches, [&](size_t b) { return sheet_batch_prompt(header, batch_of(b), tree); },
      [&](size_t b, const Json& value) {
        // Stricter than parse_text: a bare array is refused here, and the throw ends the whole
        // parse, not just this batch.
        if (!value.is_object()) {
          throw failure("AI 返回的内容不是 JSON 对象: " + text::take(dump_json(value), 120));
        }
        SheetRows batch = batch_of(b);
        std::vector<ParsedItem> items;
        const Json listed = value.contains("items") ? value["items"] : Json::array();
        for (const Json& element : elements_or_empty(listed)) {
          if (!element.is_object()) continue;
          std::string raw;
          if (auto row = whole_number(element, "row")) {
            // The number is first taken as counted from 0; one less is tried only when that does
            // not fit. In a batch of 40 rows, 39 and 40 both give the last row, and 41 leaves the
            // raw text empty.
            for (long long r : {*row, *row - 1}) {
              if (r >= 0 && r < static_cast<long long>(batch.size())) {
                raw = row_text(batch[static_cast<size_t>(r)]);
                break;
              }
            }
          }
          items.push_back(item_of(element, std::move(raw)));
        }
        return items;
      });
}

}  // namespace qb::warehouse::intake
