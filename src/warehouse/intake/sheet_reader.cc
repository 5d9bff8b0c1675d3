// Spreadsheet intake without AI: reading the most parts-list-like sheet,
// finding its header row, and turning rows under a recognised header into
// parsed items.

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/ids.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/xls.h"
#include "platform/xlsx.h"
#include "platform/zip_check.h"
#include "warehouse/intake/batch_parser.h"
#include "warehouse/intake/line_readers.h"
#include "warehouse/intake/rules.h"
#include "warehouse/intake/table_intake.h"
#include "warehouse/store/config.h"

namespace qb::warehouse::intake {
namespace {

// Turns CSV text or the bytes of a workbook into rows of JSON cells, finds the header among the
// first rows and builds one parsed item per usable row. Both entry points, parse_csv and
// parse_excel, split the rows at the detected header and hand them to parse_structured_rows, which
// ties columns to roles by words in the header. A nullopt from there means the header was not
// understood: parse_csv passes it on, while parse_excel turns to the AI reader. The shared
// clean-up passes run last, and their count becomes the parser's dropped_nc. A workbook is first
// reduced to its best-scoring sheet.
constexpr size_t HEADER_SCAN_ROWS = 20;
// One matching cell is not enough, since a title or data cell may contain "part" or "编号" by
// chance. Below two matches detect_header_row falls back to row 0.
constexpr int MIN_HEADER_SCORE = 2;
constexpr size_t PREVIEW_COLS = 8;
constexpr size_t PREVIEW_ROWS = 2;

// Compared as substrings of squashed cells, so an entry with a capital letter or a space could not
// match. A cell counts once however many entries it contains.
constexpr std::array<std::string_view, 19> SHEET_SCORE_TOKENS = {
    "型号",         "商品型号",  "model", "mpn",         "value",     "值",   "数量",
    "qty",          "quantity",  "封装",  "package",     "footprint", "品牌", "brand",
    "manufacturer", "reference", "位号",  "description", "描述"};

// Wider than the sheet tokens: order and price words help to find the header row, but do not raise
// a sheet's score.
constexpr std::array<std::string_view, 29> HEADER_ROW_TOKENS = {
    "订单",         "料号",     "商品",  "型号",        "名称",      "品牌", "封装",      "规格",
    "数量",         "单位",     "价格",  "金额",        "日期",      "编号", "位号",      "comment",
    "value",        "part",     "model", "值",          "reference", "ref",  "footprint", "package",
    "manufacturer", "quantity", "qty",   "description", "remarks"};

// A column fits a role when its squashed header contains one of the names. The order of the names
// has no effect; among several fitting columns the leftmost is taken.
struct Role {
  std::vector<std::string_view> names;
};
const Role NAME_ROLE{{"商品型号", "型号", "model", "partnumber", "mpn", "value", "值"}};
const Role BRAND_ROLE{{"品牌", "manufacturer", "brand"}};
const Role PACKAGE_ROLE{{"封装格式", "封装", "package", "footprint"}};
const Role QTY_ROLE{{"订购数量", "数量", "quantity", "qty"}};
const Role DESC_ROLE{
    {"商品名称", "描述", "规格参数", "规格", "description", "comment", "remarks", "备注"}};
const Role TYPE_ROLE{{"商品类型", "元件类型", "type", "category"}};
// EDA exports name the parts by designators ("R1,R2"); their letter tells a
// passive's category when nothing else does.
const Role DESIGNATOR_ROLE{{"位号", "designator", "reference"}};

struct DesignatorCategory {
  std::string_view prefix;
  std::string_view cat_key;
  std::string_view subcat;
};
constexpr std::array<DesignatorCategory, 3> DESIGNATOR_CATEGORIES = {{
    {"R", "resistor", "贴片电阻"},
    {"C", "capacitor", "贴片电容(MLCC)"},
    {"L", "inductor", "贴片电感"},
}};

// The category of the first designator when it is R<n>, C<n> or L<n>.
const DesignatorCategory* category_of_designators(const std::string& cell) {
  // The letters must run straight into a digit, and the whole run is compared: "R12,R13" gives
  // "R", while "RN1" gives "RN" and "LED3" gives "LED", which match no entry.
  static const re::Regex first(R"(^\s*([A-Za-z]+)\d+)");
  auto m = first.search(cell);
  if (!m) return nullptr;
  std::string letters = m->group(1);
  for (char& c : letters) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const DesignatorCategory& d : DESIGNATOR_CATEGORIES) {
    if (letters == d.prefix) return &d;
  }
  return nullptr;
}

// A cell as text, the same way the normalisers read loose values (a whole
// double keeps its ".0", as the legacy reader's numbers always are doubles).
std::string cell_text(const Json& cell) { return value_text(cell); }

// Rows may be shorter than the header, so a missing cell reads as empty text.
std::string trimmed_cell(const SheetRows::value_type& row, size_t i) {
  return i < row.size() ? text::trim(cell_text(row[i])) : std::string();
}

// Trimmed, lower-cased, spaces removed: how header cells are compared.
std::string squashed(std::string_view s) {
  // "Part Number" becomes "partnumber", the form in which the token lists are written. Inside the
  // text just the plain space is removed.
  std::string out = text::lower(text::trim(s));
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}

template <typename Tokens>
bool contains_any(const std::string& s, const Tokens& tokens) {
  return std::any_of(std::begin(tokens), std::end(tokens),
                     [&](std::string_view t) { return s.find(t) != std::string::npos; });
}

bool blank(const Json& cell) { return cell.is_null() || text::trim(cell_text(cell)).empty(); }

// Uploaded bytes on disk for the readers that only read from a path.
class TempUpload {
 public:
  // If the constructor throws, the destructor does not run, so the failure path removes the
  // half-written file itself. The random name keeps simultaneous uploads apart.
  explicit TempUpload(std::string_view bytes)
      : path_(fs::temp_directory_path() / ("qb-upload-" + uuid4_hex())) {
    std::ofstream out(path_, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write error such as a full disk shows in the stream state
    // tested next.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(path_, ec);
      throw failure("无法写入临时文件: " + path_.string());
    }
  }
  ~TempUpload() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would delete the same file a second time, and while the other object still needs it.
  TempUpload(const TempUpload&) = delete;
  TempUpload& operator=(const TempUpload&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The first of the highest-scoring sheets.
template <typename Sheets, typename RowsOf>
SheetRows best_sheet(Sheets& sheets, RowsOf rows_of) {
  // The first sheet is taken whatever its score, even -1, and a later one must score strictly
  // higher to replace it. The winner's rows are moved out, so the caller's sheets are spent
  // afterwards.
  SheetRows* best = nullptr;
  int best_score = 0;
  for (auto& sheet : sheets) {
    SheetRows& rows = rows_of(sheet);
    int score = sheet_header_score(rows);
    if (best == nullptr || score > best_score) {
      best = &rows;
      best_score = score;
    }
  }
  return best != nullptr ? std::move(*best) : SheetRows{};
}

// Roles are looked up independently, so one column can serve two: "规格型号" contains both "型号" and
// "规格" and becomes name and description. item_of_row then keeps the text from appearing twice in
// the spec.
std::optional<size_t> column_of(const std::vector<std::string>& normalized, const Role& role) {
  for (size_t i = 0; i < normalized.size(); ++i) {
    if (contains_any(normalized[i], role.names)) return i;
  }
  return std::nullopt;
}

struct LabelEntry {
  std::string key;
  std::string label;
  std::string lowered;
};

// Every (category, label) pair in taxonomy order, with the label lower-cased.
const std::vector<LabelEntry>& taxonomy_labels() {
  // Built on the first call and kept for the life of the program, which is why label_in_text may
  // return pointers into it.
  static const std::vector<LabelEntry> entries = [] {
    std::vector<LabelEntry> out;
    for (const Category& category : CATEGORIES) {
      for (std::string_view label : category.subcats) {
        out.push_back({std::string(category.key), std::string(label), text::lower(label)});
      }
    }
    return out;
  }();
  return entries;
}

// The first taxonomy label (categories in order, then their labels in order)
// that occurs in `text`, compared in lower case.
const LabelEntry* label_in_text(const std::string& text) {
  // Taxonomy order decides between several labels in the text, not their position or length, so
  // reordering the taxonomy can change the result.
  std::string lowered = text::lower(text);
  for (const LabelEntry& entry : taxonomy_labels()) {
    if (lowered.find(entry.lowered) != std::string::npos) return &entry;
  }
  return nullptr;
}

// The value a passive part's description names, read as the rule parser
// reads it.
std::string passive_value(const std::string& description) {
  auto v = find_value(description);
  return v ? v->name : "";
}

// The package column in its canonical spelling ("C0603" is "0603", "SOIC-8"
// is "SOP-8"; on a crystal's row "3225" stays 3225, the can, not the chip
// size 1210); a spelling the package table does not know stays as written.
std::string canonical_package(const std::string& written, bool crystal) {
  auto p = find_package(written, crystal);
  return p ? p->name : written;
}

}  // namespace

// Tries three sources from strongest to weakest: a taxonomy label in the text, the category the
// rule parser reads from it, then the letter of the first designator. A line parsed without a
// category falls through to the designators. The parser is a temporary, so a not-fitted mark met
// here does not reach the caller's dropped_nc. When nothing matches, the item's category is left
// as it was.
void classify_item(ParsedItem& item, const std::string& category_text,
                   const std::string& designators) {
  if (const LabelEntry* found = label_in_text(category_text)) {
    item.cat_key = found->key;
    item.subcat = found->label;
  } else if (auto parsed = RuleParser().parse_line(category_text); parsed && parsed->cat_key) {
    item.cat_key = parsed->cat_key;
    item.subcat = parsed->subcat;
  } else if (const DesignatorCategory* d = category_of_designators(designators)) {
    item.cat_key = std::string(d->cat_key);
    item.subcat = std::string(d->subcat);
  }
}

// Scores each of the first 20 rows by its cells with a header word and keeps the earliest of the
// best. With a title in row 0 and "型号 | 数量 | 封装" in row 2, the scores are 0 and 3, so the result
// is 2. It returns 0 for an empty table too, so callers must check for rows before indexing.
std::size_t detect_header_row(const SheetRows& rows) {
  size_t best = 0;
  int best_score = -1;
  for (size_t r = 0; r < rows.size() && r < HEADER_SCAN_ROWS; ++r) {
    int score = 0;
    bool any = false;
    for (const Json& cell : rows[r]) {
      if (blank(cell)) continue;
      any = true;
      if (contains_any(squashed(cell_text(cell)), HEADER_ROW_TOKENS)) ++score;
    }
    if (!any) continue;
    if (score > best_score) {
      best = r;
      best_score = score;
    }
  }
  return best_score >= MIN_HEADER_SCORE ? best : 0;
}

// An empty sheet gets -1, below a sheet that has rows but no known words. The early return also
// protects the indexing of the header row.
int sheet_header_score(const SheetRows& rows) {
  if (rows.empty()) return -1;
  int score = 0;
  for (const Json& cell : rows[detect_header_row(rows)]) {
    if (blank(cell)) continue;
    if (contains_any(squashed(cell_text(cell)), SHEET_SCORE_TOKENS)) ++score;
  }
  return score;
}

// Chooses the reader by content as well as by name: a ".xls" file that starts with a zip signature
// is read as xlsx, and so is a file with some other suffix. The temporary file lives until the
// function ends, on the throwing paths too.
SheetRows read_excel_rows(std::string_view bytes, std::string_view filename) {
  std::string suffix = text::lower(fs::path(std::string(filename)).extension().string());
  bool zip_signature = zipfile::has_zip_signature(bytes);
  TempUpload upload(bytes);

  if (suffix == ".xls" && !zip_signature) {
    std::vector<xls::Sheet> sheets;
    try {
      sheets = xls::read_workbook(upload.path(), IMPORT_MAX_ROWS, IMPORT_MAX_CELLS);
    } catch (const Error& e) {
      // Bad-input errors keep the reader's own message; other kinds are replaced by the general
      // "unreadable" text, still as bad input.
      if (e.kind() == ErrorKind::kBadInput) throw;
      throw bad_input(std::string(XLS_UNREADABLE_MESSAGE));
    }
    return best_sheet(sheets, [](xls::Sheet& s) -> SheetRows& { return s.rows; });
  }

  if (!zipfile::is_valid_zip(upload.path())) {
    throw bad_input(
        std::string(suffix == ".xls" ? XLS_NOT_EXCEL_MESSAGE : XLSX_INCOMPLETE_MESSAGE));
  }
  std::vector<xlsx::SheetData> sheets;
  // What the reader refuses here is the upload's fault, not a failure of ours.
  try {
    for (const std::string& title : xlsx::list_sheets(upload.path()).titles) {
      xlsx::ReadOptions options;
      options.formulas_as_text = false;
      options.sheet = title;
      options.max_uncompressed = IMPORT_MAX_UNCOMPRESSED;
      options.max_rows = IMPORT_MAX_ROWS;
      options.max_cells = IMPORT_MAX_CELLS;
      sheets.push_back(xlsx::read_sheet(upload.path(), options));
    }
  } catch (const Error& e) {
    throw bad_input(e.what());
  }
  return best_sheet(sheets, [](xlsx::SheetData& s) -> SheetRows& { return s.rows; });
}

namespace {

// Where each role stands in a table's header.
struct RoleColumns {
  // An unset position means that the header has no such column; its value then reads as empty in
  // item_of_row.
  std::optional<size_t> name, brand, package, qty, desc, type, designator;
};

// The item of one row; nullopt for a row with neither name nor description.
std::optional<ParsedItem> item_of_row(const std::vector<Json>& row, size_t width,
                                      const RoleColumns& cols) {
  auto value = [&](std::optional<size_t> col) {
    return col ? trimmed_cell(row, *col) : std::string();
  };
  std::string name = value(cols.name);
  std::string desc = value(cols.desc);
  if (name.empty() && desc.empty()) return std::nullopt;

  // Built over the header's width, so empty cells leave their separating spaces and cells to the
  // right of the header are left out.
  std::string raw;
  for (size_t i = 0; i < width; ++i) {
    if (i > 0) raw += ' ';
    raw += trimmed_cell(row, i);
  }
  ParsedItem item;
  classify_item(item, value(cols.type) + " " + desc + " " + name, value(cols.designator));

  std::string passive;
  // For these three categories a value in the description outranks the model. A capacitor with a
  // maker's number as model and "100nF 50V" in the description is named by the value, and the
  // number moves to the front of the spec.
  if (item.cat_key && (*item.cat_key == "inductor" || *item.cat_key == "resistor" ||
                       *item.cat_key == "capacitor")) {
    passive = passive_value(desc);
  }
  std::string spec = desc;
  // The model is put before the description unless the description already contains it, compared
  // without case.
  if (!name.empty() && text::lower(desc).find(text::lower(name)) == std::string::npos) {
    spec = name + " " + desc;
  }

  // At least one of name and description is filled here, so the item gets a non-empty name.
  item.name = !passive.empty() ? passive : !name.empty() ? name : desc;
  item.brand = value(cols.brand);
  static const re::Regex crystal_designator(R"(^\s*[XYxy]\d)");
  bool crystal =
      crystal_designator.search(value(cols.designator)).has_value() ||
      crystal_context(value(cols.type) + " " + desc + " " + name + " " + value(cols.package));
  item.package = canonical_package(value(cols.package), crystal);
  item.qty = normalize_quantity(Json(value(cols.qty)), "");
  // The flag tells a made-up 10 from a 10 that was written in the sheet.
  if (item.qty.empty()) {
    item.qty = "10";
    item.qty_guessed = true;
  }
  item.spec = text::trim(spec);
  item.raw = text::trim(raw);
  return item;
}

}  // namespace

// An empty list and nullopt differ: the first means a recognised header whose rows gave no items,
// the second that the columns could not be understood.
std::optional<std::vector<ParsedItem>> parse_structured_rows(const std::vector<std::string>& header,
                                                             const SheetRows& rows) {
  std::vector<std::string> normalized;
  for (const std::string& h : header) normalized.push_back(squashed(h));
  RoleColumns cols;
  cols.name = column_of(normalized, NAME_ROLE);
  cols.brand = column_of(normalized, BRAND_ROLE);
  cols.package = column_of(normalized, PACKAGE_ROLE);
  cols.qty = column_of(normalized, QTY_ROLE);
  cols.desc = column_of(normalized, DESC_ROLE);
  cols.type = column_of(normalized, TYPE_ROLE);
  cols.designator = column_of(normalized, DESIGNATOR_ROLE);
  // A name column alone is too weak a sign of a parts table: "型号, 数量" is accepted, "型号, 品牌" is
  // not.
  if (!cols.name || (!cols.qty && !cols.desc)) return std::nullopt;

  std::vector<ParsedItem> items;
  for (const auto& row : rows) {
    if (std::optional<ParsedItem> item = item_of_row(row, header.size(), cols)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

namespace {

struct HeaderAndData {
  std::vector<std::string> header;
  SheetRows data;
};

// The header row's texts and the rows below it.
HeaderAndData split_at_header(const SheetRows& rows) {
  // Needs at least one row, which both callers check first.
  size_t header_index = detect_header_row(rows);
  HeaderAndData out;
  for (const Json& cell : rows[header_index]) {
    // Empty header cells are kept as empty text so that header positions stay equal to column
    // positions in the data.
    out.header.push_back(cell.is_null() ? std::string() : text::trim(cell_text(cell)));
  }
  out.data.assign(rows.begin() + static_cast<std::ptrdiff_t>(header_index) + 1, rows.end());
  return out;
}

}  // namespace

// Walks the text once with two flags: quoted while inside quotes, row_open while the current row
// has begun. A blank line yields a row with a single null cell.
SheetRows read_csv_rows(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view first_line = text.substr(0, text.find('\n'));
  char sep = ',';
  size_t best = 0;
  // The most frequent candidate in the first line wins: "型号;数量;封装" has two semicolons and no
  // comma, so ';' is used. A tie goes to the earlier candidate, and a line with none keeps the
  // comma.
  for (char c : {',', ';', '\t'}) {
    auto n = static_cast<size_t>(std::count(first_line.begin(), first_line.end(), c));
    if (n > best) {
      best = n;
      sep = c;
    }
  }
  SheetRows rows;
  std::vector<Json> row;
  std::string field;
  bool quoted = false, row_open = false;
  auto end_field = [&] {
    row.push_back(field.empty() ? Json(nullptr) : Json(field));
    field.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A doubled quote inside quotes stands for one quote character; the extra step skips its
      // second half.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      // Separators and line breaks inside quotes end here as plain text, so a quoted cell may span
      // several lines.
      continue;
    }
    row_open = true;
    if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      end_field();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_field();
      rows.push_back(std::move(row));
      // A moved-from vector has no guaranteed content, so it is cleared before reuse.
      row.clear();
      row_open = false;
    } else {
      field += c;
    }
  }
  // Adds a last row that has no line break after it. After a final line break both conditions are
  // false, so no empty row is appended.
  if (row_open || !field.empty()) {
    end_field();
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives nullopt for empty text and for an unrecognised header; dropped_nc keeps its former count
// in both cases.
std::optional<std::vector<ParsedItem>> BatchParser::parse_csv(std::string_view text) {
  SheetRows rows = read_csv_rows(text);
  if (rows.empty()) return std::nullopt;
  HeaderAndData sheet = split_at_header(rows);
  std::optional<std::vector<ParsedItem>> items = parse_structured_rows(sheet.header, sheet.data);
  if (items) dropped_nc = apply_cleanup_passes(*items);
  return items;
}

// Returns the items with a preview of the header and the first data rows. The preview is built
// before the items because both outcomes, structured and AI, return it.
std::pair<std::vector<ParsedItem>, Json> BatchParser::parse_excel(std::string_view bytes,
                                                                  std::string_view filename) {
  SheetRows rows = read_excel_rows(bytes, filename);
  if (rows.empty()) return {{}, Json::array()};

  auto [header, data] = split_at_header(rows);

  size_t width = std::min(header.size(), PREVIEW_COLS);
  Json preview = Json::array();
  preview.push_back(std::vector<std::string>(header.begin(), header.begin() + width));
  for (size_t r = 0; r < data.size() && r < PREVIEW_ROWS; ++r) {
    Json cells = Json::array();
    // A short data row gives a short preview row; it is not padded to the width.
    for (size_t i = 0; i < width && i < data[r].size(); ++i) cells.push_back(data[r][i]);
    preview.push_back(std::move(cells));
  }

  if (std::optional<std::vector<ParsedItem>> items = parse_structured_rows(header, data)) {
    dropped_nc = apply_cleanup_passes(*items);
    return {std::move(*items), std::move(preview)};
  }
  // The key is needed just for tables whose header was not recognised, so a sheet with known
  // columns works without one.
  if (api_key.empty()) throw failure(std::string(SHEET_NEEDS_AI_MESSAGE));
  return {parse_sheet_with_ai(header, data), std::move(preview)};
}

}  // namespace qb::warehouse::intake
