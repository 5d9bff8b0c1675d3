// Bulk intake: parsing pasted text, text files and spreadsheets into items
// for review, and committing the reviewed items into the stock.

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/batch_import/batch_parser.h"
#include "warehouse/batch_import/rules.h"

namespace qb::app {
namespace {

namespace wh = warehouse;

constexpr size_t ERROR_CHARS = 300;

Response failed(const std::exception& e) {
  return Response::error(text::take(e.what(), ERROR_CHARS), 500);
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Text files come from Windows tools as often as not: UTF-8, else GBK with
// undecodable bytes dropped. ICU's "GBK" table maps bytes GBK leaves
// undefined (0x80, 0xFF) to characters; its GB 18030 table, a superset of
// GBK, drops them. A UTF-8 byte-order mark would otherwise stick to the first
// item's name and keep it from merging with the same item in stock.
std::string decode_text_file(const std::string& bytes) {
  if (text::valid_utf8(bytes)) {
    return bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> gb(ucnv_open("GB18030", &status), ucnv_close);
  if (U_FAILURE(status)) throw failure("无法解码文本文件");
  ucnv_setToUCallBack(gb.get(), UCNV_TO_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), gb.get(), status);
  if (U_FAILURE(status)) throw failure("无法解码文本文件");
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

wh::BatchParser parser_from_settings(const Service& svc) {
  Json cfg = svc.get_ai_cfg();
  auto field = [&](const char* key) {
    return cfg.is_object() && cfg.contains(key) && cfg[key].is_string()
               ? cfg[key].get<std::string>()
               : std::string();
  };
  return wh::BatchParser(field("api_key"), field("base_url"), field("model"));
}

Json items_json(const std::vector<wh::ParsedItem>& items) {
  Json out = Json::array();
  for (const wh::ParsedItem& item : items) out.push_back(wh::to_json(item));
  return out;
}

Response rules_answer(const std::vector<wh::ParsedItem>& items, int dropped_nc) {
  return Response::json(Json{
      {"ok", true}, {"items", items_json(items)}, {"dropped_nc", dropped_nc}, {"mode", "rules"}});
}

Response parse_rules_text(const std::string& text) {
  try {
    wh::RuleParser parser;
    std::vector<wh::ParsedItem> items = parser.parse_text(text);
    return rules_answer(items, parser.dropped_nc);
  } catch (const std::exception& e) {
    return failed(e);
  }
}

}  // namespace

// POST /api/import_parse_rules
// Multipart with part `file`: .xlsx/.xls (any case) through the spreadsheet
// reader, any other file as text (UTF-8, else GBK), .csv/.tsv by their columns
// when the header is recognised; or a JSON body {text}.
// Answer: ok, items (parsed items), dropped_nc, mode "rules".
// 400 "文件内容为空" / "内容为空"; 500 with the failure's first 300
// characters (unreadable workbooks, sheets that would need AI).
Response import_parse_rules(Service& svc, const Request& req) {
  if (const UploadedFile* file = req.file("file")) {
    std::string name = lower_ascii(file->filename);
    if (name.ends_with(".xlsx") || name.ends_with(".xls")) {
      try {
        wh::BatchParser parser = parser_from_settings(svc);
        auto [items, preview] = parser.parse_excel(file->content, file->filename);
        return rules_answer(items, parser.dropped_nc);
      } catch (const std::exception& e) {
        return failed(e);
      }
    }
    std::string text = decode_text_file(file->content);
    if (text::trim(text).empty()) return Response::error("文件内容为空", 400);
    if (name.ends_with(".csv") || name.ends_with(".tsv")) {
      // A sheet saved as CSV (as EDA tools export BOMs) reads by its columns
      // when its header is recognised, else line by line like any text.
      wh::BatchParser parser("", "", "");
      if (auto items = parser.parse_csv(text)) return rules_answer(*items, parser.dropped_nc);
    }
    return parse_rules_text(text);
  }

  Json body;
  try {
    body = req.json_body();
  } catch (const BadJsonBody&) {
    body = Json::object();
  }
  std::string text = body.is_object() && body.contains("text") && body["text"].is_string()
                         ? text::trim(body["text"].get<std::string>())
                         : std::string();
  if (text.empty()) return Response::error("内容为空", 400);
  return parse_rules_text(text);
}

// POST /api/import_commit
// Body: {items: [parsed items]} (a body that is not JSON gets the service's
// 400). Answer: ok, result ({subcategory or "未分类": count}), total (items
// received), record_id (the ledger record). 400 "没有可写入的数据" when items
// is missing or empty; 400 "子分类不存在: {subcat}" (nothing written) when an
// item with a category names no known subcategory; 500 with the failure's
// first 300 characters for anything that fails while writing.
Response import_commit(Service& svc, const Request& req) {
  Json body = req.json_body();
  Json items = body.is_object() && body.contains("items") ? body["items"] : Json();
  if (!items.is_array() || items.empty()) return Response::error("没有可写入的数据", 400);
  std::vector<wh::ParsedItem> parsed;
  for (Json item : items) {
    if (!item.is_object()) throw bad_input("items 应为条目列表");
    // A null quantity means none given: it counts 0, not the default 10.
    if (item.contains("qty") && item["qty"].is_null()) item["qty"] = "";
    parsed.push_back(wh::parsed_item_from_json(item));
  }
  try {
    wh::ImportOutcome outcome = wh::commit_import(parsed, svc.get_data_dir());
    return Response::json(Json{{"ok", true},
                               {"result", outcome.result},
                               {"total", outcome.total},
                               {"record_id", outcome.record_id}});
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kBadInput) throw;
    return failed(e);
  } catch (const std::exception& e) {
    return failed(e);
  }
}

const std::vector<Route>& intake_routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", "/api/import_parse_rules", import_parse_rules},
      {"POST", "/api/import_commit", import_commit},
  };
  return kRoutes;
}

}  // namespace qb::app
