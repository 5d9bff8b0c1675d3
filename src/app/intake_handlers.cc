// Bulk intake: parsing pasted text, text files and spreadsheets into items
// for review, and committing the reviewed items into the stock.

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/intake/batch_parser.h"
#include "warehouse/intake/column_mappings.h"
#include "warehouse/intake/rules.h"
#include "warehouse/intake/table_intake.h"
#include "warehouse/intake/table_reader.h"
#include "warehouse/stock/import_commit.h"

namespace qb::app {
namespace {

namespace wh = warehouse;
namespace bi = warehouse::intake;

constexpr size_t ERROR_CHARS = 300;

constexpr const char* NO_AI = "未配置 AI 接口，请到「设置 → AI」填写 API Key";
constexpr size_t MAX_JOB_ID_CHARS = 64;
// Cancels that arrived before their parse: kept a while, so a cancel sent
// right after the parse request is not lost to the race.
constexpr size_t MAX_EARLY_CANCELS = 64;

// The parser of the configured AI service, or one with empty settings that
// reads structured sheets only (also when the address would call us back).
bi::BatchParser parser_from_settings(const Service& svc) {
  auto cfg = ai_chat_settings(svc);
  if (!cfg || wh::points_at_port(cfg->base_url, svc.config().port)) {
    return bi::BatchParser("", "", "");
  }
  return bi::BatchParser(cfg->api_key, cfg->base_url, cfg->model);
}

// Running AI parses by the job id the page chose, for its progress bar and
// its cancel button.
class ParseJobs {
 public:
  // The progress of a new parse; throws bad_input when the id is in use.
  std::shared_ptr<bi::ParseProgress> start(const std::string& id) {
    std::lock_guard<std::mutex> g(m_);
    auto it = early_cancels_.find(id);
    auto progress = std::make_shared<bi::ParseProgress>();
    if (it != early_cancels_.end()) {
      progress->cancelled = true;
      early_cancels_.erase(it);
    }
    if (!running_.emplace(id, progress).second) throw bad_input("任务编号已在使用");
    return progress;
  }
  void finish(const std::string& id) {
    std::lock_guard<std::mutex> g(m_);
    running_.erase(id);
  }
  std::shared_ptr<bi::ParseProgress> find(const std::string& id) {
    std::lock_guard<std::mutex> g(m_);
    auto it = running_.find(id);
    return it == running_.end() ? nullptr : it->second;
  }
  void cancel(const std::string& id) {
    std::lock_guard<std::mutex> g(m_);
    if (auto it = running_.find(id); it != running_.end()) {
      it->second->cancelled = true;
      return;
    }
    if (early_cancels_.size() >= MAX_EARLY_CANCELS) early_cancels_.clear();
    early_cancels_.insert(id);
  }

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<bi::ParseProgress>> running_;
  std::set<std::string> early_cancels_;
};

ParseJobs& parse_jobs() {
  static ParseJobs jobs;
  return jobs;
}

// "" when the request names no job; bad_input for an id the page would not make.
std::string checked_job_id(const std::string& id) {
  bool ok = id.size() <= MAX_JOB_ID_CHARS && std::all_of(id.begin(), id.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_';
            });
  if (!ok) throw bad_input("任务编号无效");
  return id;
}

// Registers the parse under its job id for as long as it runs.
class WatchedParse {
 public:
  WatchedParse(bi::BatchParser& parser, std::string id) : id_(std::move(id)) {
    if (!id_.empty()) parser.progress = parse_jobs().start(id_);
  }
  ~WatchedParse() {
    if (!id_.empty()) parse_jobs().finish(id_);
  }
  WatchedParse(const WatchedParse&) = delete;
  WatchedParse& operator=(const WatchedParse&) = delete;

 private:
  std::string id_;
};

Json items_json(const std::vector<bi::ParsedItem>& items) {
  Json out = Json::array();
  for (const bi::ParsedItem& item : items) out.push_back(bi::to_json(item));
  return out;
}

Response rules_answer(const std::vector<bi::ParsedItem>& items, int dropped_nc,
                      const std::vector<bi::DroppedLine>& dropped_lines = {}) {
  Json lines = Json::array();
  for (const bi::DroppedLine& d : dropped_lines)
    lines.push_back(Json{{"line", d.line}, {"reason", d.reason}});
  return Response::json(Json{{"ok", true},
                             {"items", items_json(items)},
                             {"dropped_nc", dropped_nc},
                             {"dropped_lines", std::move(lines)},
                             {"mode", "rules"}});
}

// The rule parser's patterns run on one line at a time; a line of megabytes
// (a file that is no list, or a paste gone wrong) exhausts their match limit.
// No list line comes near this.
constexpr size_t MAX_RULE_LINE_CHARS = 10'000;

// Refuses text with a line longer than MAX_RULE_LINE_CHARS, naming the line
// (counted from 1).
void refuse_long_lines(std::string_view text) {
  size_t number = 0;
  for (std::string_view line : text::split_lines(text)) {
    ++number;
    // Bytes first: a line within the cap in bytes is within it in characters.
    if (line.size() <= MAX_RULE_LINE_CHARS) continue;
    size_t chars = text::length(line);
    if (chars <= MAX_RULE_LINE_CHARS) continue;
    throw bad_input("第 " + std::to_string(number) + " 行过长（" + std::to_string(chars) +
                    " 个字符，一行最多 " + std::to_string(MAX_RULE_LINE_CHARS) +
                    " 个字符），请检查内容是否为元器件清单");
  }
}

// Free text, line by line through the rule parser.
Response parse_rules_text(const std::string& text) {
  return with_short_failures(ERROR_CHARS, [&] {
    bi::RuleParser parser;
    std::vector<bi::ParsedItem> items = parser.parse_text(text);
    Response r = rules_answer(items, parser.dropped_nc, parser.dropped_lines);
    size_t lines = 0;
    for (std::string_view line : text::split_lines(text)) lines += text::trim(line).empty() ? 0 : 1;
    Json answer = r.json_body();
    answer["report"] = Json{{"rows", lines},
                            {"items", items.size()},
                            {"not_fitted", parser.dropped_nc},
                            {"skipped", Json::array()}};
    return Response::json(answer);
  });
}

// The column mapping the page sent with a table: a JSON array of role names.
std::optional<std::vector<bi::ColumnRole>> mapping_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  Json roles = value;
  if (value.is_string()) {
    if (text::trim(value.get<std::string>()).empty()) return std::nullopt;
    roles = Json::parse(value.get<std::string>(), nullptr, false);
  }
  return bi::mapping_from_json(roles);
}

// A table's answer: its items with the report and the layout read, or, for a
// layout nobody recognised, the refusal that carries what the mapping step
// shows (status 400).
std::optional<Response> table_answer(Service& svc, const bi::SheetRows& rows,
                                     const std::vector<size_t>& lines,
                                     const std::vector<size_t>& repaired,
                                     const std::optional<std::vector<bi::ColumnRole>>& mapping,
                                     bool refuse_unknown) {
  bi::TableIntake intake = bi::intake_table(rows, lines, svc.get_data_dir(), mapping);
  if (!intake.read) {
    if (!refuse_unknown) return std::nullopt;
    Json answer = intake.mapping;
    answer["error"] = std::string(bi::UNKNOWN_LAYOUT_MESSAGE);
    answer["needs_mapping"] = true;
    return Response::json(answer, 400);
  }
  return Response::json(Json{{"ok", true},
                             {"items", items_json(intake.read->items)},
                             {"dropped_nc", intake.read->not_fitted},
                             {"mode", "rules"},
                             {"report", bi::report_json(*intake.read, repaired)},
                             {"layout", intake.layout}});
}

// Text that may be a table (a CSV file, cells pasted from a spreadsheet).
// `file_table`: the file says it is one (.csv, .tsv), so an unknown layout
// goes to the mapping step rather than to the line parser.
Response parse_text_or_table(Service& svc, const std::string& text, bool file_table,
                             const std::optional<std::vector<bi::ColumnRole>>& mapping) {
  bi::DelimitedTable table = bi::read_delimited(text);
  if (bi::looks_tabular(table) || (file_table && table.width >= 2) || mapping) {
    bool refuse = file_table || mapping.has_value();
    if (auto answer =
            table_answer(svc, table.rows, table.lines, table.repaired_lines, mapping, refuse)) {
      return *answer;
    }
  }
  return parse_rules_text(text);
}

}  // namespace

// POST /api/import_parse_rules
// Multipart with part `file` and optional part `mapping`, or a JSON body
// {text, mapping?}. mapping: a JSON array (or its text) of one role name per
// column ("value", "mpn", "maker", "package", "qty", "designators",
// "description", "supplier_pn", "supplier", "dnp", "location", "category",
// "spec", "note", "ignore"), remembered for the table's header.
// .xlsx/.xls (any case) are read as workbooks; other files are decoded as
// text (UTF-8, UTF-16 with BOM, GB18030). Tables (workbooks, .csv/.tsv, and
// text whose lines split into one number of fields) are read by their
// columns; other text line by line.
// Answer: ok, items (parsed items), dropped_nc (not fitted), mode "rules",
// report {rows, items, blank, not_fitted, skipped [{line, reason, text}],
// repaired_lines}, for tables layout {header_row, columns, roles,
// signature}, and for text read line by line dropped_lines [{line, reason}]
// for every line that gave no item (reason "没有型号或数值", "标记为不贴装" or
// "表头或合计行").
// 400 "文件内容为空" / "内容为空" / invalid JSON / "文件不是文本或表格" / "列映射无效";
// 400 "第 N 行过长…" for a text line over 10,000 characters;
// 400 for a workbook that is damaged, not a workbook or over the import caps;
// 400 with needs_mapping, columns, rows, roles (a guess) and signature for a
// table whose columns were not recognised; with an AI service configured such
// a workbook goes to it instead (500 with the failure's first 300
// characters when that fails).
Response import_parse_rules(Service& svc, const Request& req) {
  if (const UploadedFile* file = req.file("file")) {
    const UploadedFile* mapping_part = req.file("mapping");
    std::optional<std::vector<bi::ColumnRole>> mapping =
        mapping_of(mapping_part ? Json(mapping_part->content) : Json());
    std::string name = text::ascii_lower(file->filename);
    if (name.ends_with(".xlsx") || name.ends_with(".xls")) {
      bi::SheetRows rows = bi::read_excel_rows(file->content, file->filename);
      bi::BatchParser parser = parser_from_settings(svc);
      if (auto answer = table_answer(svc, rows, {}, {}, mapping, parser.api_key.empty())) {
        return *answer;
      }
      return with_short_failures(ERROR_CHARS, [&] {
        auto [items, preview] = parser.parse_excel(file->content, file->filename);
        return rules_answer(items, parser.dropped_nc);
      });
    }
    if (text::trim(file->content).empty()) return Response::error("文件内容为空", 400);
    std::string text = bi::decode_text(file->content);
    if (text::trim(text).empty()) return Response::error("文件内容为空", 400);
    refuse_long_lines(text);
    bool file_table = name.ends_with(".csv") || name.ends_with(".tsv");
    return parse_text_or_table(svc, text, file_table, mapping);
  }

  Body body = Body::read(req);
  std::string text = body.text("text");
  if (text.empty()) return Response::error("内容为空", 400);
  refuse_long_lines(text);
  return parse_text_or_table(svc, body.raw_text("text"), false, mapping_of(body.get("mapping")));
}

// POST /api/import_parse_text
// Body: {text, job?}. job: an id of up to 64 letters, digits, "-" or "_" under
// which /api/import_progress reports the batches and /api/import_cancel stops
// the parse. Answer: ok, items, dropped_nc, usage {prompt, completion,
// total}. 400 "内容为空", 400 when no AI service is configured or its address
// is unusable; 500 with the failure's first 300 characters (a failed call
// keeps no item of any batch; a cancelled parse fails with "已取消").
Response import_parse_text(Service& svc, const Request& req) {
  Body body = Body::read(req);
  std::string text = body.raw_text("text");
  if (text::trim(text).empty()) throw bad_input("内容为空");
  auto cfg = ai_chat_settings(svc);
  if (!cfg) throw bad_input(NO_AI);
  refuse_own_address(svc, cfg->base_url);
  bi::BatchParser parser(cfg->api_key, cfg->base_url, cfg->model);
  WatchedParse watched(parser, checked_job_id(body.raw_text("job")));
  return with_short_failures(ERROR_CHARS, [&] {
    std::vector<bi::ParsedItem> items = parser.parse_text(text);
    return Response::json(Json{{"ok", true},
                               {"items", items_json(items)},
                               {"dropped_nc", parser.dropped_nc},
                               {"usage", parser.usage.to_json()}});
  });
}

// POST /api/import_parse_excel
// Multipart: part `file` (.xlsx or .xls, any case), optional part `job` as for
// import_parse_text. Structured sheets are read without AI; others go to the
// chat service 40 rows per call. Answer: ok, items, preview (header and two
// rows, at most 8 cells each), filename, dropped_nc, usage. 400 when no AI
// service is configured, "未收到文件", "仅支持 .xlsx / .xls 文件",
// "导入文件为空", and for a workbook that is damaged, not a workbook or over
// the import caps; 500 with the failure's first 300 characters.
Response import_parse_excel(Service& svc, const Request& req) {
  auto cfg = ai_chat_settings(svc);
  if (!cfg) throw bad_input(NO_AI);
  const UploadedFile* file = req.file("file");
  if (!file) throw bad_input("未收到文件");
  std::string name = text::ascii_lower(file->filename);
  if (!name.ends_with(".xlsx") && !name.ends_with(".xls")) {
    throw bad_input("仅支持 .xlsx / .xls 文件");
  }
  if (file->content.empty()) throw bad_input("导入文件为空");
  refuse_own_address(svc, cfg->base_url);
  bi::BatchParser parser(cfg->api_key, cfg->base_url, cfg->model);
  const UploadedFile* job = req.file("job");
  WatchedParse watched(parser, checked_job_id(job ? job->content : ""));
  return with_short_failures(ERROR_CHARS, [&] {
    auto [items, preview] = parser.parse_excel(file->content, file->filename);
    return Response::json(Json{{"ok", true},
                               {"items", items_json(items)},
                               {"preview", preview},
                               {"filename", file->filename},
                               {"dropped_nc", parser.dropped_nc},
                               {"usage", parser.usage.to_json()}});
  });
}

// GET /api/import_progress?job=ID
// Answer: ok, running (false once the parse has answered, or for an unknown
// id), done and total (batches answered and batches of the parse).
Response import_progress(Service&, const Request& req) {
  std::string id = checked_job_id(req.query_value("job").value_or(""));
  auto progress = id.empty() ? nullptr : parse_jobs().find(id);
  return Response::json(Json{{"ok", true},
                             {"running", progress != nullptr},
                             {"done", progress ? progress->done.load() : 0},
                             {"total", progress ? progress->total.load() : 0}});
}

// POST /api/import_cancel
// Body: {job}. Stops the parse of that job: calls not yet sent are not sent,
// running ones are abandoned, and the parse answers "已取消" without items.
// Answer: ok. 400 "任务编号无效" for a missing or malformed id.
Response import_cancel(Service&, const Request& req) {
  std::string id = checked_job_id(Body::read(req).raw_text("job"));
  if (id.empty()) throw bad_input("任务编号无效");
  parse_jobs().cancel(id);
  return Response::json(Json{{"ok", true}});
}

// POST /api/import_commit
// Body: {items: [parsed items]} (a body that is not JSON gets the service's
// 400). Answer: ok, result ({subcategory or "未分类": count}), total (items
// received), record_id (the ledger record). 400 "没有可写入的数据" when items
// is missing or empty; 400 "子分类不存在: {subcat}" (nothing written) when an
// item with a category names no known subcategory; 500 with the failure's
// first 300 characters for anything that fails while writing.
Response import_commit(Service& svc, const Request& req) {
  Json items = Body::read(req).get("items");
  if (!items.is_array() || items.empty()) return Response::error("没有可写入的数据", 400);
  std::vector<bi::ParsedItem> parsed;
  for (Json item : items) {
    if (!item.is_object()) throw bad_input("items 应为条目列表");
    // A null quantity means none given: it counts 0, not the default 10.
    if (item.contains("qty") && item["qty"].is_null()) item["qty"] = "";
    parsed.push_back(bi::parsed_item_from_json(item));
  }
  return with_short_failures(ERROR_CHARS, [&] {
    StockTarget t = stock_target(svc);
    wh::stock::ImportOutcome outcome = wh::stock::commit_import(t.target, parsed);
    return Response::json(Json{{"ok", true},
                               {"result", outcome.result},
                               {"total", outcome.total},
                               {"record_id", outcome.record_id}});
  });
}

const std::vector<Route>& intake_routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", "/api/import_parse_rules", import_parse_rules, UPLOAD_BODY_MAX},
      {"POST", "/api/import_parse_text", import_parse_text},
      {"POST", "/api/import_parse_excel", import_parse_excel, UPLOAD_BODY_MAX},
      {"GET", "/api/import_progress", import_progress},
      {"POST", "/api/import_cancel", import_cancel},
      {"POST", "/api/import_commit", import_commit},
  };
  return kRoutes;
}

}  // namespace qb::app
