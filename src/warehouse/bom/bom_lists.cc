#include "warehouse/bom/bom_lists.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "warehouse/bom/bom_line.h"
#include "warehouse/bom/bom_lists_internal.h"
#include "warehouse/store/config.h"
#include "warehouse/store/quantity.h"
#include "warehouse/views/stats.h"
#include "warehouse/views/stats_internal.h"
#include "warehouse/bom/withdraw_match.h"

namespace qb::warehouse::bom_internal {
namespace {

constexpr size_t MAX_FILE_STEM_CHARS = 100;
// File names are limited to 255 bytes, and a workbook is first written under
// a longer hidden temporary name beside it (about 30 bytes more): Chinese
// takes three bytes a character, an emoji four.
constexpr size_t MAX_FILE_STEM_BYTES = 200;

// A cell or member as text: null and missing give "", other values their text.
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : jsonl::text_of(v);
}

// The characters a file name cannot hold; all ASCII, so they can be replaced
// byte by byte in UTF-8.
// The longest start of `s` that fits in `max_bytes` and ends on a whole
// UTF-8 character.
std::string take_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

bool forbidden_in_file_name(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' ||
         c == '/' || c == '\\' || c == '|' || c == '?' || c == '*';
}

}  // namespace

std::string member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : text_of(*it);
}

std::string file_stem(std::string_view name) {
  std::string stem = text::trim(name);
  for (char& c : stem) {
    if (forbidden_in_file_name(c)) c = '_';
  }
  stem = take_bytes(text::take(stem, MAX_FILE_STEM_CHARS), MAX_FILE_STEM_BYTES);
  // Trailing points and blanks, in any mix ("A. ." -> "A"), also where the cut
  // left them; the start is already trimmed and holds no control character.
  for (std::string before; before != stem;) {
    before = stem;
    while (!stem.empty() && stem.back() == '.') stem.pop_back();
    stem = text::trim(stem);
  }
  return stem.empty() ? std::string(bom::UNNAMED) : stem;
}

fs::path list_dir(const fs::path& data_dir) { return data_dir / std::string(bom::DIR_NAME); }

}  // namespace qb::warehouse::bom_internal

namespace qb::warehouse::bom {

using namespace bom_internal;

namespace {

constexpr size_t FIRST_ENTRY_ROW = 6;  // 0-based: row 7 of the sheet
constexpr size_t OLD_LAYOUT_COLUMNS = 17;

const std::vector<std::string> HEADERS = {
    "序号", "需求名称/型号", "品牌", "封装", "单板用量", "规格参数", "器件分类", "仓库子分类",
    "仓库行号", "仓库型号", "仓库品牌", "仓库封装", "当前库存", "仓库规格", "匹配状态",
    "来源图片/行", "item_json", "selected_json",
    // What a person orders the line by; after the JSON columns, so that
    // readers of the 18-column layout still find those at Q and R.
    "位号", "厂家型号", "厂家", "供应商编号"};
const std::vector<double> COLUMN_WIDTHS = {8,  24, 16, 14, 12, 32, 18, 28, 12, 24, 16,
                                           14, 12, 32, 18, 24, 28, 28, 20, 24, 16, 24};

// Columns of an entry row (0-based), in the 18-column layout.
enum Column : size_t {
  kName = 1,
  kBrand,
  kPackage,
  kQty,
  kSpec,
  kCatKey,
  kSubcat,
  kRow,
  kStockName,
  kStockBrand,
  kStockPackage,
  kStockQty,
  kStockSpec,
};

// Item cells: cells 0, 1, 2, 6 of a stock row identify it; 3 is its quantity.
constexpr size_t NAME_CELL = 0, BRAND_CELL = 1, PACKAGE_CELL = 2, QTY_CELL = 3, SPEC_CELL = 6;

// The cells that identify a stock row again, with their snapshot keys.
struct IdentifyingCell {
  size_t cell;
  const char* key;
};
constexpr IdentifyingCell IDENTIFYING_CELLS[] = {
    {NAME_CELL, "name"}, {BRAND_CELL, "brand"}, {PACKAGE_CELL, "package"}, {SPEC_CELL, "spec"}};

const Json& cell_at(const std::vector<Json>& row, size_t i) {
  static const Json kNull;
  return i < row.size() ? row[i] : kNull;
}

// True when nothing of the name would survive in a file name but the "_"
// that stands for a dropped character.
bool only_special_characters(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (!forbidden_in_file_name(c) && c != '.') kept += c;
  }
  return text::trim(kept).empty();
}

bool is_list_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string compact(const Json& v) { return dump_json(v); }

// An object parsed from a JSON cell; nullopt when the cell is not text that
// parses to an object.
std::optional<Json> object_in(const Json& cell) {
  if (!cell.is_string()) return std::nullopt;
  Json parsed = Json::parse(cell.get<std::string>(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Where a list's JSON cells sit: found by the header row, since the older
// layout has no source column and later layouts add columns behind.
struct JsonColumns {
  size_t item = 16, selected = 17;
};

JsonColumns json_columns(const std::vector<Json>& header) {
  JsonColumns c;
  bool found_item = false, found_selected = false;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string h = text_of(header[i]);
    if (h == "item_json" && !found_item) c.item = i, found_item = true;
    if (h == "selected_json" && !found_selected) c.selected = i, found_selected = true;
  }
  if (!found_item || !found_selected) {
    bool new_layout = header.size() > OLD_LAYOUT_COLUMNS;
    c = new_layout ? JsonColumns{16, 17} : JsonColumns{15, 16};
  }
  return c;
}

Json entry_from_row(const std::vector<Json>& row, const JsonColumns& columns) {
  const Json& item_cell = cell_at(row, columns.item);
  const Json& selected_cell = cell_at(row, columns.selected);

  std::optional<Json> item = object_in(item_cell);
  if (!item || item->empty()) {
    item = Json{
        {"name", text_of(cell_at(row, kName))},       {"brand", text_of(cell_at(row, kBrand))},
        {"package", text_of(cell_at(row, kPackage))}, {"qty", text_of(cell_at(row, kQty))},
        {"spec", text_of(cell_at(row, kSpec))},       {"cat_key", text_of(cell_at(row, kCatKey))}};
  }
  // "{}" states "unbound" whatever the visible columns say; a cell that was
  // damaged by hand (not an object any more) falls back to those columns, so
  // the binding they still show is not lost.
  std::optional<Json> selected = object_in(selected_cell);
  if (!selected) {
    std::string subcat = text_of(cell_at(row, kSubcat));
    selected = Json::object();
    if (!subcat.empty()) {
      std::optional<long long> r = quantity::read_whole(cell_at(row, kRow));
      *selected = Json{{"subcat", subcat},
                       {"row", r.value_or(-1)},
                       {"snapshot",
                        {{"name", text_of(cell_at(row, kStockName))},
                         {"brand", text_of(cell_at(row, kStockBrand))},
                         {"package", text_of(cell_at(row, kStockPackage))},
                         {"spec", text_of(cell_at(row, kStockSpec))}}}};
    }
  }
  return Json{{"item", std::move(*item)}, {"selected", std::move(*selected)}};
}

std::vector<Json> read_all(const fs::path& data_dir) {
  migrate_legacy(data_dir);
  std::vector<Json> lists;
  std::error_code ec;
  fs::directory_iterator it(list_dir(data_dir), ec);
  if (ec) return lists;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    if (!it->is_regular_file(e) || !is_xlsx_name(it->path().filename().string())) continue;
    if (std::optional<Json> list = read_list_workbook(it->path())) lists.push_back(*list);
  }
  std::stable_sort(lists.begin(), lists.end(), [](const Json& a, const Json& b) {
    return a["updated_at"].get<std::string>() > b["updated_at"].get<std::string>();
  });
  return lists;
}

std::optional<Json> find_in(const std::vector<Json>& lists, std::string_view id) {
  for (const Json& list : lists) {
    if (list["id"].get<std::string>() == id) return list;
  }
  return std::nullopt;
}

// Same file, compared by name in its folder (the folder is always ours).
bool same_file(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::string list_file_name(std::string_view name) { return file_stem(name) + ".xlsx"; }

std::optional<Json> read_list_workbook(const fs::path& path) {
  try {
    xlsx::SheetList sheets = xlsx::list_sheets(path);
    if (sheets.titles.empty()) return std::nullopt;
    xlsx::ReadOptions options;
    options.formulas_as_text = false;
    bool named =
        std::find(sheets.titles.begin(), sheets.titles.end(), SHEET_NAME) != sheets.titles.end();
    options.sheet = named ? std::string(SHEET_NAME) : sheets.titles.front();
    xlsx::SheetData sheet = xlsx::read_sheet(path, options);

    auto head = [&](size_t r) {
      return r < sheet.rows.size() ? text_of(cell_at(sheet.rows[r], 1)) : std::string();
    };
    Json list = Json{{"id", head(3)},         {"name", head(0)},       {"source", head(1)},
                     {"created_at", head(2)}, {"updated_at", head(4)}, {"items", Json::array()}};
    if (list["id"].get<std::string>().empty() || list["name"].get<std::string>().empty()) {
      return std::nullopt;
    }
    JsonColumns columns = json_columns(FIRST_ENTRY_ROW - 1 < sheet.rows.size()
                                           ? sheet.rows[FIRST_ENTRY_ROW - 1]
                                           : std::vector<Json>{});
    for (size_t r = FIRST_ENTRY_ROW; r < sheet.rows.size(); ++r) {
      const std::vector<Json>& row = sheet.rows[r];
      bool empty =
          std::all_of(row.begin(), row.end(), [](const Json& c) { return text_of(c).empty(); });
      if (!empty) list["items"].push_back(entry_from_row(row, columns));
    }
    list["_path"] = path.string();
    return list;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_list_workbook(const fs::path& path, const Json& list) {
  std::vector<xlsx::Row> rows = {
      {"BOM清单名称", workbook_cell(list.value("name", Json("")))},
      {"来源文件", workbook_cell(list.value("source", Json("")))},
      {"创建时间", workbook_cell(list.value("created_at", Json("")))},
      {"清单ID", workbook_cell(list.value("id", Json("")))},
      {"更新时间", workbook_cell(list.value("updated_at", Json("")))},
  };
  rows.emplace_back(HEADERS.begin(), HEADERS.end());
  const Json& items = list.contains("items") ? list["items"] : Json::array();
  size_t number = 0;
  for (const Json& entry : items) {
    ++number;
    Json item = entry.is_object() && entry.contains("item") ? entry["item"] : Json(nullptr);
    Json selected = entry.is_object() && entry.contains("selected") ? entry["selected"] : Json();
    if (!selected.is_object()) selected = Json::object();
    Json snapshot = selected.contains("snapshot") && selected["snapshot"].is_object()
                        ? selected["snapshot"]
                        : Json::object();
    auto item_cell = [&](const char* key) {
      return workbook_cell(item.is_object() && item.contains(key) ? item[key] : Json(""));
    };
    auto snap_cell = [&](const char* key) {
      return workbook_cell(snapshot.contains(key) ? snapshot[key] : Json(""));
    };
    std::string subcat = member_text(selected, "subcat");
    Json source_cell = item.is_object() && item.contains("source_image") ? item["source_image"]
                       : item.is_object() && item.contains("raw")        ? item["raw"]
                                                                         : Json("");
    rows.push_back(xlsx::Row{
        static_cast<long long>(number), item_cell("name"), item_cell("brand"), item_cell("package"),
        item_cell("qty"), item_cell("spec"), item_cell("cat_key"),
        workbook_cell(selected.contains("subcat") ? selected["subcat"] : Json("")),
        workbook_cell(selected.contains("row") ? selected["row"] : Json("")), snap_cell("name"),
        snap_cell("brand"), snap_cell("package"), snap_cell("qty"), snap_cell("spec"),
        subcat.empty() ? "未匹配/待补料" : "已匹配", workbook_cell(source_cell),
        item.is_object() ? compact(item) : "{}", compact(selected)});
    BomLine line = read_bom_line(item);
    std::string numbers;
    for (const std::string& n : line.supplier_numbers) numbers += (numbers.empty() ? "" : " ") + n;
    for (const std::string& cell : {line.designators, line.mpn, line.maker, numbers}) {
      rows.back().push_back(cell);
    }
  }
  xlsx::SheetSpec spec;
  spec.title = std::string(SHEET_NAME);
  spec.rows = std::move(rows);
  spec.col_widths = COLUMN_WIDTHS;
  spec.freeze_rows = static_cast<int>(FIRST_ENTRY_ROW);
  spec.autofilter = true;
  spec.autofilter_row = static_cast<int>(FIRST_ENTRY_ROW);
  fs::create_directories(path.parent_path());
  xlsx::write_workbook(path, {spec});
}

Json list_lists(const fs::path& data_dir) {
  Json out = Json::array();
  for (const Json& list : read_all(data_dir)) {
    out.push_back(Json{{"id", list["id"]},
                       {"name", list["name"]},
                       {"source", list["source"]},
                       {"created_at", list["created_at"]},
                       {"updated_at", list["updated_at"]},
                       {"count", list["items"].size()}});
  }
  return out;
}

std::optional<Json> get_list(const fs::path& data_dir, std::string_view id) {
  if (id.empty()) return std::nullopt;
  return find_in(read_all(data_dir), id);
}

Json save_list(const fs::path& data_dir, const Json& payload) {
  std::string name = text::take(text::trim(member_text(payload, "name")), MAX_NAME_CHARS);
  if (name.empty()) throw bad_input("BOM 清单名称不能为空");
  if (only_special_characters(name)) throw bad_input("BOM 清单名称不能只包含特殊字符");
  const Json& items = payload.is_object() && payload.contains("items") ? payload["items"] : Json();
  if (!items.is_array() || items.empty()) throw bad_input("BOM 清单至少需要一条物料");
  if (items.size() > MAX_BOM_LINES) {
    throw bad_input("BOM 清单最多 " + std::to_string(MAX_BOM_LINES) + " 行");
  }

  std::string id = member_text(payload, "id");
  // An id is looked up, never used as a path; but a list saved under an id of
  // another form ("../../x") could not be reached by the routes that take the
  // id from the address.
  if (!id.empty() && !is_list_id(id)) throw bad_input("BOM 清单编号无效");

  DataDirLock lock(data_dir);
  std::vector<Json> lists = read_all(data_dir);
  std::optional<Json> stored = id.empty() ? std::nullopt : find_in(lists, id);
  fs::path target = list_dir(data_dir) / list_file_name(name);
  for (const Json& other : lists) {
    if (other["id"].get<std::string>() != id &&
        same_file(other["_path"].get<std::string>(), target)) {
      throw bad_input("已存在同名的 BOM 清单: " + name);
    }
  }
  std::error_code ec;
  bool own_file = stored && same_file(stored->at("_path").get<std::string>(), target);
  if (!own_file && fs::exists(target, ec)) throw bad_input("已存在同名的 BOM 清单: " + name);

  std::string now = local_now_text(TIME_FORMAT);
  Json record =
      Json{{"id", id.empty() ? uuid4_hex() : id},
           {"name", name},
           {"source", text::take(text::trim(member_text(payload, "source")), MAX_SOURCE_CHARS)},
           {"created_at", stored ? stored->at("created_at") : Json(now)},
           {"updated_at", now},
           {"items", items}};
  write_list_workbook(target, record);
  if (stored && !own_file) fs::remove(stored->at("_path").get<std::string>(), ec);
  return record;
}

bool delete_list(const fs::path& data_dir, std::string_view id) {
  DataDirLock lock(data_dir);
  std::optional<Json> list = get_list(data_dir, id);
  if (!list) return false;
  std::error_code ec;
  return fs::remove(list->at("_path").get<std::string>(), ec) && !ec;
}

Json bind_entries(const ExcelStore& store, const Json& items) {
  if (!items.is_array() || items.empty()) throw bad_input("BOM 清单至少需要一条物料");
  std::map<std::string, std::vector<Row>> loaded;
  Json out = Json::array();
  for (Json entry : items) {
    if (!entry.is_object()) entry = Json{{"item", entry}};
    Json selected = entry.contains("selected") && entry["selected"].is_object() ? entry["selected"]
                                                                                : Json::object();
    std::string subcat = text::trim(member_text(selected, "subcat"));
    if (subcat.empty()) {
      entry["selected"] = Json::object();
      out.push_back(std::move(entry));
      continue;
    }
    if (!primary_owner(subcat)) throw bad_input("未知仓库子分类: " + subcat);
    auto [slot, fresh] = loaded.try_emplace(subcat);
    if (fresh) slot->second = store.load(subcat).rows;
    const std::vector<Row>& rows = slot->second;
    long long row =
        selected.contains("row") ? quantity::read_whole(selected["row"]).value_or(-1) : -1;
    if (row < 0 || row >= static_cast<long long>(rows.size())) {
      throw bad_input("仓库物料行无效: " + subcat + " 第 " + std::to_string(row + 1) + " 行");
    }
    const Row& cells = rows[static_cast<size_t>(row)];
    selected["subcat"] = subcat;
    selected["row"] = row;
    selected["snapshot"] = Json{{"name", shown_text(cell_at(cells, NAME_CELL))},
                                {"brand", shown_text(cell_at(cells, BRAND_CELL))},
                                {"package", shown_text(cell_at(cells, PACKAGE_CELL))},
                                {"qty", shown_text(cell_at(cells, QTY_CELL))},
                                {"spec", shown_text(cell_at(cells, SPEC_CELL))}};
    entry["selected"] = std::move(selected);
    out.push_back(std::move(entry));
  }
  return out;
}

long long read_copies(const Json& value) {
  const std::string invalid = "套数必须是大于等于 1 的整数";
  if (value.is_null()) return 1;
  if (value.is_boolean()) throw bad_input(invalid);
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Boards come whole: 1.5 is refused rather than quietly made 1.
    if (!std::isfinite(d) || d != std::trunc(d)) throw bad_input(invalid);
  }
  std::optional<long long> n = quantity::read_whole(value);
  if (!n || *n < 1) throw bad_input(invalid);
  if (*n > MAX_COPIES) throw bad_input("套数不能超过 " + std::to_string(MAX_COPIES));
  return *n;
}

Json prepare(const ExcelStore& store, const Json& list, long long copies) {
  std::shared_ptr<const RowsByLabel> stock = cached_stats_rows(store);
  std::map<std::string_view, const RowStore*> rows_of;
  for (const auto& [label, rows] : *stock) rows_of.emplace(label, &rows);
  static const RowStore kNoRows;

  Json results = Json::array();
  for (const Json& entry : list.value("items", Json::array())) {
    Json item =
        entry.contains("item") && entry["item"].is_object() ? entry["item"] : Json::object();
    long long per_board = quantity::parse_qty(item.contains("qty") ? item["qty"] : Json());
    long long needed = 0;
    if (__builtin_mul_overflow(per_board, copies, &needed) || needed > quantity::LIMIT) {
      throw bad_input("「" + member_text(item, "name") + "」每套 " + std::to_string(per_board) +
                      " 件，" + std::to_string(copies) + " 套共需超过上限 " +
                      std::to_string(quantity::LIMIT) + " 件");
    }
    item["qty"] = std::to_string(needed);

    Json saved = entry.contains("selected") ? entry["selected"] : Json::object();
    std::string subcat = text::trim(member_text(saved, "subcat"));
    long long row = saved.is_object() && saved.contains("row")
                        ? quantity::read_whole(saved["row"]).value_or(-1)
                        : -1;
    Json snapshot = saved.is_object() && saved.contains("snapshot") && saved["snapshot"].is_object()
                        ? saved["snapshot"]
                        : Json::object();
    Json candidates = Json::array();
    if (!subcat.empty() && primary_owner(subcat)) {
      auto found = rows_of.find(subcat);
      const RowStore& rows = found == rows_of.end() ? kNoRows : *found->second;
      auto same = [&](size_t r) {
        for (const IdentifyingCell& c : IDENTIFYING_CELLS) {
          auto [cell, key] = c;
          if (text::trim(rows.text(r, cell)) != text::trim(member_text(snapshot, key))) {
            return false;
          }
        }
        return true;
      };
      bool inside = row >= 0 && row < static_cast<long long>(rows.size());
      if (!inside || (!snapshot.empty() && !same(static_cast<size_t>(row)))) {
        row = -1;
        for (size_t r = 0; r < rows.size(); ++r) {
          if (same(r)) {
            row = static_cast<long long>(r);
            break;
          }
        }
      }
      if (row >= 0 && row < static_cast<long long>(rows.size())) {
        candidates.push_back(stock_candidate(subcat, static_cast<size_t>(row),
                                             rows[static_cast<size_t>(row)], "exact", ""));
      }
    }
    Json line = bom_line_json(read_bom_line(item));
    results.push_back(Json{{"item", std::move(item)},
                           {"candidates", std::move(candidates)},
                           {"saved_selected", saved},
                           {"line", std::move(line)}});
  }
  return Json{{"ok", true},
              {"results", results},
              {"copies", copies},
              {"name", list.value("name", Json(""))}};
}

std::vector<std::vector<std::string>> shortage_rows(const Json& prepared) {
  std::vector<std::vector<std::string>> out = {{"Quantity", "Designator",
                                                "Manufacturer Part Number", "Manufacturer",
                                                "Supplier Part Number", "Package", "Description"}};
  if (!prepared.contains("results")) return out;
  for (const Json& result : prepared["results"]) {
    const Json& item = result["item"];
    long long needed = quantity::parse_qty(item.contains("qty") ? item["qty"] : Json());
    long long in_stock = 0;
    if (!result["candidates"].empty()) {
      in_stock = std::max(0LL, quantity::parse_qty(result["candidates"][0]["qty"]));
    }
    long long to_buy = needed - std::min(needed, in_stock);
    if (to_buy <= 0) continue;
    BomLine line = read_bom_line(item);
    std::string numbers;
    for (const std::string& n : line.supplier_numbers) numbers += (numbers.empty() ? "" : " ") + n;
    out.push_back({std::to_string(to_buy), line.designators,
                   line.mpn.empty() ? member_text(item, "name") : line.mpn, line.maker, numbers,
                   member_text(item, "package"), member_text(item, "spec")});
  }
  return out;
}

std::string shortage_csv(const Json& prepared) {
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : shortage_rows(prepared)) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      const std::string& f = row[i];
      // Quote what a reader would split on; a leading = + - @ would be taken
      // for a formula by spreadsheet programs, and so would one behind a
      // leading TAB or CR, which they drop: such text gets a quote mark.
      bool formula = !f.empty() && i > 0 &&
                     (f[0] == '=' || f[0] == '+' || f[0] == '-' || f[0] == '@' || f[0] == '\t' ||
                      f[0] == '\r');
      std::string v = formula ? "'" + f : f;
      if (v.find_first_of(",\"\r\n") != std::string::npos) {
        std::string q = "\"";
        for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        v = q + "\"";
      }
      out += v;
    }
    out += "\r\n";
  }
  return out;
}

void write_shortage_workbook(const fs::path& path, const Json& prepared) {
  xlsx::SheetSpec spec;
  spec.title = "缺料清单";
  for (const auto& row : shortage_rows(prepared)) {
    xlsx::Row cells;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i == 0 && spec.rows.size() > 0) {
        cells.push_back(std::stoll(row[i]));
      } else {
        cells.push_back(row[i]);
      }
    }
    spec.rows.push_back(std::move(cells));
  }
  spec.col_widths = {10, 20, 28, 20, 24, 14, 40};
  spec.freeze_rows = 1;
  spec.autofilter = true;
  xlsx::write_workbook(path, {spec});
}

}  // namespace qb::warehouse::bom
