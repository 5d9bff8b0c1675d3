// Column roles of parts tables and the items of their rows.

#include "warehouse/intake/table_intake.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/regex.h"
#include "platform/text.h"
#include "warehouse/store/component_value.h"
#include "warehouse/intake/line_readers.h"

namespace qb::warehouse::intake {
namespace {

// Works out what each column of a parts table holds and turns the rows into items plus a record of
// what was skipped. detect_layout finds a header and assigns roles through roles_of, which trusts
// header words first and lets cell content settle the rest. read_table then gathers each row by
// role in cells_of, builds the item in item_of and runs the shared clean-up passes. For a mapping
// made by column roles, mapping_step offers columns, samples and guesses, and layout_of_mapping
// turns the chosen roles into a layout. Both share mapping_header_row, so they agree on where the
// data starts.
constexpr std::size_t HEADER_SCAN_ROWS = 20;
// Counts non-empty cells, not rows: column_sample reads on past blanks until it has this many.
constexpr std::size_t CONTENT_SAMPLE_ROWS = 60;
constexpr std::size_t MAPPING_ROWS = 8;

using R = ColumnRole;

// Read in both directions, by role_name and role_of_name, and the names go out in JSON. A role
// without an entry would be written as "ignore".
constexpr std::array<std::pair<ColumnRole, std::string_view>, 15> ROLE_NAMES = {{
    {R::kIgnore, "ignore"},
    {R::kValue, "value"},
    {R::kPartNumber, "mpn"},
    {R::kMaker, "maker"},
    {R::kPackage, "package"},
    {R::kQuantity, "qty"},
    {R::kDesignators, "designators"},
    {R::kDescription, "description"},
    {R::kSupplierPart, "supplier_pn"},
    {R::kSupplier, "supplier"},
    {R::kNotFitted, "dnp"},
    {R::kLocation, "location"},
    {R::kCategory, "category"},
    {R::kSpec, "spec"},
    {R::kNote, "note"},
}};

// What a header says, before the content settles the few that can mean two
// things.
enum class HeaderKind {
  kRole,            // the role below
  kPartOrSupplier,  // "Part Number": the maker's, or a distributor's own
  kQtyOrPackage,    // "Packets" of a stock sheet
  kGeneric,         // "Field1", empty: decided by content
};

// The role counts when the kind is kRole. For the other kinds roles_of overwrites the default
// after looking at the cells.
struct HeaderMeaning {
  HeaderKind kind;
  ColumnRole role = R::kIgnore;
};

// Header cells as the programs write them, compared after header_key: lower
// case, no white space, none of . _ - : ： ( ) （ ） / * ' ".
const std::map<std::string, ColumnRole, std::less<>>& header_roles() {
  // Each name must be spelt as header_key returns it, or it cannot be found. The '#' sign survives
  // that step, which is why "mfrpart" and "mfrpart#" are separate entries. emplace does not
  // overwrite, so a name added under two roles would keep the first.
  static const std::map<std::string, ColumnRole, std::less<>> table = [] {
    std::map<std::string, ColumnRole, std::less<>> t;
    auto add = [&](ColumnRole role, std::initializer_list<const char*> names) {
      for (const char* n : names) t.emplace(n, role);
    };
    add(R::kQuantity, {"quantity",    "qty",      "qnty",          "quantityperpcb",  "qtyperpcb",
                       "qtyperboard", "orderqty", "orderquantity", "quantityordered", "qtyordered",
                       "count",       "数量",     "订购数量",      "订货数量",        "采购数量",
                       "用量",        "单板用量", "数目",          "需求数量",        "个数",
                       "库存",        "库存数量", "数量pcs",       "数量个",          "购入数量",
                       "注文数量"});
    add(R::kValue, {"value", "values", "val", "值", "参数值", "标称值", "容值", "阻值", "comment",
                    "designation", "name"});
    add(R::kPartNumber, {"mpn",
                         "manufacturerpartnumber",
                         "manufacturepartnumber",
                         "manufacturerpart",
                         "manufacturerpart#",
                         "manufacturerpn",
                         "mfrpartnumber",
                         "mfrpart#",
                         "mfrpart",
                         "mfr#",
                         "mfrno",
                         "mfrpn",
                         "mfgpartnumber",
                         "mfgpart#",
                         "mfgpn",
                         "mfgpart",
                         "厂家型号",
                         "制造商型号",
                         "制造商零件编号",
                         "原厂型号",
                         "型号",
                         "商品型号",
                         "规格型号",
                         "器件型号",
                         "物料型号",
                         "元件型号",
                         "メーカー型番",
                         "型番",
                         "品番",
                         "メーカー品番"});
    add(R::kMaker, {"manufacturer", "manufacture", "mfg", "mfr", "maker", "brand", "品牌", "厂家",
                    "厂商", "制造商", "生产厂家", "生产商", "メーカー", "メーカー名"});
    add(R::kPackage, {"footprint", "package", "packages", "pkg", "case", "casepackage", "封装",
                      "封装格式", "封装规格", "封装尺寸", "パッケージ", "外形"});
    add(R::kDesignators, {"designator", "designators", "reference", "references", "ref", "refs",
                          "refdes", "位号", "元件位号", "标号", "器件位号"});
    add(R::kDescription, {"description", "desc", "描述", "商品名称", "名称", "品名", "物料名称",
                          "元件名称", "説明", "项目", "物料描述", "器件描述", "商品描述"});
    add(R::kSupplierPart, {"lcsc",
                           "lcsc#",
                           "lcscpart",
                           "lcscpart#",
                           "lcscpartnumber",
                           "lcscpartno",
                           "lcscno",
                           "jlcpcbpart#",
                           "jlcpcbpart",
                           "jlcpcbpartnumber",
                           "jlcpart#",
                           "jlcpart",
                           "supplierpart",
                           "supplierpart#",
                           "supplierpartnumber",
                           "supplierpn",
                           "supplierandref",
                           "supplierref",
                           "mouser#",
                           "mouserno",
                           "mouserpartnumber",
                           "digikey#",
                           "digikeypartnumber",
                           "digikeypn",
                           "商品编号",
                           "供应商料号",
                           "供应商编号",
                           "立创编号",
                           "立创商品编号"});
    add(R::kSupplier, {"supplier", "vendor", "distributor", "供应商"});
    add(R::kNotFitted, {"dnp", "dnf", "excludefrombom", "excludefromboard", "donotplace",
                        "donotpopulate", "不贴", "不贴装"});
    add(R::kLocation, {"location", "位置", "库位", "货位", "存放位置", "仓位", "储位", "位置库位",
                       "bin", "storage", "存放"});
    add(R::kCategory,
        {"category", "type", "类别", "分类", "类型", "商品类型", "元件类型", "种类", "components"});
    add(R::kSpec, {"规格", "规格参数", "参数", "specification", "specs", "spec"});
    add(R::kNote, {"备注", "note", "notes", "remark", "remarks", "附注"});
    // Ignored columns still have known headers, so "No.", "Price" and the like help detect_layout
    // to recognise the header row.
    add(R::kIgnore, {"id",           "item",
                     "no",           "#",
                     "index",        "序号",
                     "datasheet",    "libpart",
                     "libref",       "part",
                     "rohs",         "moq",
                     "price",        "unitprice",
                     "extprice",     "单价",
                     "金额",         "小计",
                     "总价",         "customer#",
                     "customerno",   "customerreference",
                     "客户编号",     "lifecycle",
                     "status",       "component",
                     "sourcedby",    "leadtime",
                     "pricerusd",    "extusd",
                     "unitpriceusd", "extendedprice",
                     "available",    "backorder",
                     "单位",         "商品链接",
                     "link"});
    return t;
  }();
  return table;
}

// Drops separators so that spellings meet in one key: "Manufacturer Part #" becomes
// "manufacturerpart#" and "数量（个）" becomes "数量个".
std::string header_key(std::string_view cell) {
  std::string lowered = text::lower(text::trim(cell));
  std::string out;
  for (std::size_t i = 0; i < lowered.size();) {
    unsigned char c = static_cast<unsigned char>(lowered[i]);
    // Testing single bytes cannot damage Chinese text, because the bytes of a multi-byte UTF-8
    // character are all above the ASCII range.
    if (std::string_view(" \t._-:()/*'\"").find(static_cast<char>(c)) != std::string_view::npos) {
      ++i;
      continue;
    }
    // Full-width colon and brackets, the ideographic space.
    std::string_view rest(lowered.data() + i, lowered.size() - i);
    bool skipped = false;
    // These marks take several bytes each, so they are compared as prefixes and skipped whole.
    for (std::string_view wide : {"：", "（", "）", "\u3000"}) {
      if (rest.starts_with(wide)) {
        i += wide.size();
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    out += lowered[i++];
  }
  return out;
}

// Goes from exact to loose: ambiguous names, the table, then word fragments. The order settles
// overlaps, since the money words are tried before the quantity words: "Qty Price" is ignored
// instead of being read as a quantity.
HeaderMeaning meaning_of(std::string_view cell) {
  std::string key = header_key(cell);
  if (key.empty()) return {HeaderKind::kGeneric};
  static const re::Regex generic(R"(^(field|column|col|列)\d*$)");
  if (generic.search(key)) return {HeaderKind::kGeneric};
  // "P/N" arrives here as "pn", its slash already removed.
  if (key == "partnumber" || key == "part#" || key == "partno" || key == "pn") {
    return {HeaderKind::kPartOrSupplier};
  }
  if (key == "packets" || key == "packet") return {HeaderKind::kQtyOrPackage};
  const auto& table = header_roles();
  if (auto it = table.find(key); it != table.end()) return {HeaderKind::kRole, it->second};
  // Prices and totals of carts and orders ("Unit Price($)", "单价(元)").
  for (std::string_view money : {"price", "价", "小计", "金额", "usd", "rmb"}) {
    if (key.find(money) != std::string::npos) return {HeaderKind::kRole, R::kIgnore};
  }
  // Longer forms of the usual words ("数量（个）", "Qty per board").
  if (key.find("数量") != std::string::npos || key.starts_with("qty") ||
      key.starts_with("quantity")) {
    return {HeaderKind::kRole, R::kQuantity};
  }
  if (key.find("封装") != std::string::npos || key.starts_with("footprint")) {
    return {HeaderKind::kRole, R::kPackage};
  }
  if (key.find("位号") != std::string::npos) return {HeaderKind::kRole, R::kDesignators};
  if (key.find("lcsc") != std::string::npos || key.find("jlcpcb") != std::string::npos) {
    return {HeaderKind::kRole, R::kSupplierPart};
  }
  return {HeaderKind::kGeneric};
}

// Ambiguous headers such as "Part Number" count as known: their meaning is open, but they do mark
// a header row.
bool known_header(std::string_view cell) { return meaning_of(cell).kind != HeaderKind::kGeneric; }

// A cell as text; a whole number the legacy reader gives as a double reads
// without its ".0" (a quantity of 100, a value of 220).
std::string cell_text(const std::vector<Json>& row, std::size_t i) {
  // Unlike the function of the same name in the sheet reader, this one drops the ".0" of whole
  // doubles. A column past the end of a short row reads as empty.
  if (i >= row.size()) return "";
  const Json& cell = row[i];
  if (cell.is_number_float()) {
    double d = cell.get<double>();
    // The finite test comes first because casting infinity or NaN to an integer is undefined.
    // Below 1e15 a whole double is exact and fits long long, so 100.0 becomes "100" while 4.7 goes
    // to value_text.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<long long>(d));
    }
  }
  return text::trim(value_text(cell));
}

bool blank_row(const std::vector<Json>& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (!cell_text(row, i).empty()) return false;
  }
  return true;
}

// ---------------------------------------------------------------- content

const re::Regex& designator_list_re() {
  // The whole cell must be a list of designators or ranges, such as "R1,R2", "C1-C5" or "U3A U4".
  // One other word makes the match fail.
  static const re::Regex r(
      R"(^[A-Za-z]{1,4}\d+[A-Za-z]?(?:\s*[-–~]\s*[A-Za-z]{0,4}\d+)?(?:\s*[,;，、\s]\s*[A-Za-z]{1,4}\d+[A-Za-z]?(?:\s*[-–~]\s*[A-Za-z]{0,4}\d+)?)*$)");
  return r;
}
const re::Regex& lcsc_re() {
  // Three digits at least, so "C25804" fits and the designator "C12" does not.
  static const re::Regex r(R"(^C\d{3,}$)");
  return r;
}
const re::Regex& digikey_re() {
  static const re::Regex r(R"(^\S+-ND$)");
  return r;
}
const re::Regex& whole_number_re() {
  // The optional ".0" serves numbers stored as text; numeric cells have lost theirs in cell_text.
  static const re::Regex r(R"(^\d+(?:\.0+)?$)");
  return r;
}
const re::Regex& part_number_re() {
  // One token of four or more characters with both a letter and a digit, starting with either. The
  // two lookaheads demand the letter and the digit in whatever order they come.
  static const re::Regex r(R"(^(?=[^\s]*[A-Za-z])(?=[^\s]*\d)[A-Za-z0-9][A-Za-z0-9.+#&/,_-]{3,}$)");
  return r;
}
const re::Regex& not_fitted_re() {
  // Anchored at both ends, so "NC" counts when it is the entire cell and not inside a longer text.
  static const re::Regex r(
      R"(^(?:DNP|DNF|NC|N/C|NF|NOFIT|不贴|不贴装|空贴|不焊|Excluded from BOM)$)", re::kIgnoreCase);
  return r;
}

bool is_not_fitted_word(const std::string& cell) {
  return not_fitted_re().search(cell).has_value();
}

bool looks_like_part_number(const std::string& cell) {
  if (!part_number_re().search(cell)) return false;
  // "100nF", "10k", "0603" and "C0603" are values and sizes, not part numbers.
  if (auto v = find_value(cell); v && v->span.begin == 0 && v->span.end == cell.size())
    return false;
  // A number like "C25804" has the shape of a part number but belongs to the distributor's column.
  return !lcsc_re().search(cell);
}

// The role a column's cells show, for a column whose header says nothing.
ColumnRole role_by_content(const std::vector<std::string>& cells) {
  // Tests run from the narrowest shape to the widest and the first to reach its share wins. The
  // order matters: "C25804" also fits the designator pattern, so supplier numbers are tested
  // before designators. Shares allow for stray cells: of ten cells, eight must fit for designators
  // and nine for quantities. An empty sample gives kIgnore, which also keeps the division below
  // from a zero count.
  std::size_t n = cells.size();
  if (n == 0) return R::kIgnore;
  auto share = [&](auto pred) {
    std::size_t hits = 0;
    for (const std::string& c : cells) hits += pred(c) ? 1 : 0;
    return static_cast<double>(hits) / static_cast<double>(n);
  };
  if (share([](const std::string& c) { return lcsc_re().search(c).has_value(); }) >= 0.8 ||
      share([](const std::string& c) { return digikey_re().search(c).has_value(); }) >= 0.8) {
    return R::kSupplierPart;
  }
  if (share([](const std::string& c) { return is_not_fitted_word(c); }) >= 0.8)
    return R::kNotFitted;
  if (share([](const std::string& c) { return whole_number_re().search(c).has_value(); }) >= 0.9) {
    return R::kQuantity;
  }
  if (share([](const std::string& c) { return designator_list_re().search(c).has_value(); }) >=
      0.8) {
    return R::kDesignators;
  }
  // The limit is in bytes and keeps long descriptions that mention a package from making the
  // column a package column.
  if (share([](const std::string& c) { return c.size() <= 60 && find_package(c).has_value(); }) >=
      0.6) {
    // A value column with sizes in it ("100nF 0603") reads as values.
    if (share([](const std::string& c) { return find_value(c).has_value(); }) < 0.5) {
      return R::kPackage;
    }
  }
  if (share([](const std::string& c) { return find_value(c).has_value(); }) >= 0.6)
    return R::kValue;
  if (share([](const std::string& c) { return looks_like_part_number(c); }) >= 0.6) {
    return R::kPartNumber;
  }
  auto wordy = [](const std::string& c) {
    // A byte with its high bit set counts as a letter, so that Chinese text passes as words while
    // long numbers do not.
    return text::length(c) >= 6 && std::any_of(c.begin(), c.end(), [](char ch) {
             return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch & 0x80) != 0;
           });
  };
  if (share(wordy) >= 0.6) {
    return R::kDescription;
  }
  return R::kIgnore;
}

// Blank cells are left out, so a sparsely filled column is judged by what it does hold.
std::vector<std::string> column_sample(const SheetRows& rows, std::size_t from, std::size_t col) {
  std::vector<std::string> cells;
  for (std::size_t r = from; r < rows.size() && cells.size() < CONTENT_SAMPLE_ROWS; ++r) {
    std::string c = cell_text(rows[r], col);
    if (!c.empty()) cells.push_back(std::move(c));
  }
  return cells;
}

// Trailing empty cells are not counted, so a sheet padded with blank columns is as wide as its
// text. The result is 0 when no cell has text.
std::size_t table_width(const SheetRows& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) {
    std::size_t w = row.size();
    while (w > 0 && cell_text(row, w - 1).empty()) --w;
    width = std::max(width, w);
  }
  return width;
}

// Names the supplier a column is fixed to. A neutral header such as "Supplier Part Number" gives
// "", which leaves the choice to supplier_note.
std::string supplier_of_header(std::string_view cell) {
  std::string key = header_key(cell);
  if (key.find("lcsc") != std::string::npos || key.find("jlc") != std::string::npos ||
      key.find("立创") != std::string::npos || key == "商品编号") {
    return "LCSC";
  }
  if (key.find("mouser") != std::string::npos) return "Mouser";
  if (key.find("digikey") != std::string::npos) return "Digi-Key";
  return "";
}

// Without one of these three roles there is no column to take a name from, and detect_layout
// rejects the table. A spec column by itself is not accepted.
bool names_parts(const std::vector<ColumnRole>& roles) {
  return std::any_of(roles.begin(), roles.end(), [](ColumnRole r) {
    return r == R::kValue || r == R::kPartNumber || r == R::kDescription;
  });
}

bool has_role(const std::vector<ColumnRole>& roles, ColumnRole role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Roles of the columns below `header_row` (or of all rows, without header).
std::vector<ColumnRole> roles_of(const SheetRows& rows, std::optional<std::size_t> header_row,
                                 std::size_t width) {
  // Fills the roles in three passes, and their order is needed. Clear headers come first, so the
  // ambiguous ones can see which roles are taken; columns decided by content come last, so that a
  // guess cannot take a role claimed by a header.
  std::vector<ColumnRole> roles(width, R::kIgnore);
  std::vector<HeaderKind> kinds(width, HeaderKind::kGeneric);
  std::size_t data_from = header_row ? *header_row + 1 : 0;
  if (header_row) {
    for (std::size_t c = 0; c < width; ++c) {
      HeaderMeaning m = meaning_of(cell_text(rows[*header_row], c));
      kinds[c] = m.kind;
      roles[c] = m.role;
    }
  }
  for (std::size_t c = 0; c < width; ++c) {
    if (kinds[c] == HeaderKind::kPartOrSupplier) {
      std::vector<std::string> cells = column_sample(rows, data_from, c);
      bool distributor = !cells.empty() && role_by_content(cells) == R::kSupplierPart;
      // With a "Manufacturer Part Number" column present, a plain "Part Number" is read as the
      // supplier's. Without one it is the maker's, unless its cells look like distributor numbers.
      // Of two plain "Part Number" columns, the first can become the maker's and the second then
      // the supplier's.
      roles[c] = has_role(roles, R::kPartNumber) || distributor ? R::kSupplierPart : R::kPartNumber;
    } else if (kinds[c] == HeaderKind::kQtyOrPackage) {
      ColumnRole by_content = role_by_content(column_sample(rows, data_from, c));
      // Whole numbers make it a quantity; other content, an empty column included, makes it a
      // package.
      roles[c] = by_content == R::kQuantity ? R::kQuantity : R::kPackage;
    }
  }
  for (std::size_t c = 0; c < width; ++c) {
    if (kinds[c] != HeaderKind::kGeneric) continue;
    ColumnRole guess = role_by_content(column_sample(rows, data_from, c));
    // Content names a role once: a second column of the same shape is kept
    // out (a "Field2" of numbers beside the quantity column).
    bool single = guess != R::kDescription && guess != R::kIgnore && guess != R::kSupplierPart;
    // Descriptions and supplier numbers may repeat, because cells_of joins or collects them.
    roles[c] = single && has_role(roles, guess) ? R::kIgnore : guess;
  }
  return roles;
}

// The result runs parallel to roles, with "" for columns that hold no supplier number or whose
// header names no supplier.
std::vector<std::string> suppliers_of(const SheetRows& rows, std::optional<std::size_t> header_row,
                                      const std::vector<ColumnRole>& roles) {
  std::vector<std::string> out(roles.size());
  if (!header_row) return out;
  for (std::size_t c = 0; c < roles.size(); ++c) {
    if (roles[c] == R::kSupplierPart) out[c] = supplier_of_header(cell_text(rows[*header_row], c));
  }
  return out;
}

// ------------------------------------------------------------------ items

// A footprint as a package: the EDA library prefix ("Capacitor_SMD:") and
// what follows the package name ("_3.9x4.9mm_P1.27mm") dropped, the rest
// through the package table; as written when the table knows none of it.
std::string package_of_footprint(const std::string& cell, bool crystal) {
  // Narrow patterns go before the package table, then the whole text, then the part before the
  // first underscore. "Capacitor_SMD:C_0603_1608Metric" loses its library prefix, matches the chip
  // pattern and yields the table's name for "0603".
  if (cell.empty()) return "";
  std::string s = cell;
  if (std::size_t colon = s.rfind(':'); colon != std::string::npos) s = s.substr(colon + 1);
  // EDA chip footprints name the inch size first ("L_1008_2520Metric"), and
  // the five- and six-pin SOT-23 are packages of their own.
  static const re::Regex chip(R"(^(?:R|C|L|D|LED|FB|Fuse|CP)_(\d{4})_\d{4}Metric)");
  // Accepts "SOT23-5" and "SOT-23-5" and writes both as "SOT-23-5". The lookahead rejects a longer
  // number such as "SOT-23-55", and a bare "SOT-23" goes on to the table.
  static const re::Regex sot23_pins(R"(^SOT-?23-([5-8])(?![0-9]))");
  if (auto m = chip.search(s)) {
    if (auto p = find_package(m->group(1), crystal)) return p->name;
    return m->group(1);
  }
  if (auto m = sot23_pins.search(s)) return "SOT-23-" + m->group(1);
  if (auto p = find_package(s, crystal)) return p->name;
  std::size_t cut = s.find('_');
  std::string head = s.substr(0, cut);
  if (auto p = find_package(head, crystal)) return p->name;
  // "VSSOP-8_3x3mm_P0.65mm": what follows the name is its sizes; a tail
  // that names a variant ("TYPE-C-SMD_TYPE-C-6P") stays.
  static const re::Regex sizes(R"(^_(?:\d|[LWPH]\d))");
  // The npos test must come first, since string_view::substr throws when its start lies past the
  // end.
  if (cut != std::string::npos && !head.empty() && sizes.search(std::string_view(s).substr(cut))) {
    return head;
  }
  return s;
}

// A value in its usual short form: "100nF", "4.7uF", "10kΩ", "0.1Ω",
// "2.2uH", so that 0.1uF, 100n and 100nF of three files name one item.
std::string canonical_value(const ComponentValue& v) {
  // Amounts are whole numbers in thousandths of the smallest unit listed, so 1'000 is 1pF, 1Ω or
  // 1nH. Both 0.1uF and 100nF are 100'000'000: too small for uF, at least one nF, and so written
  // "100nF". Each table must run from large to small, because the first unit that fits is taken.
  struct Unit {
    long long size;
    const char* name;
  };
  static constexpr Unit CAP[] = {{1'000'000'000, "uF"}, {1'000'000, "nF"}, {1'000, "pF"}};
  static constexpr Unit RES[] = {{1'000'000'000, "MΩ"}, {1'000'000, "kΩ"}, {1'000, "Ω"}};
  static constexpr Unit IND[] = {{1'000'000'000, "mH"}, {1'000'000, "uH"}, {1'000, "nH"}};
  const Unit* units = v.kind == ValueKind::kCapacitance  ? CAP
                      : v.kind == ValueKind::kResistance ? RES
                                                         : IND;
  // Amounts below one smallest unit, and zero, keep this unit: 100 in the resistance scale gives
  // "0.1Ω".
  const Unit* unit = &units[2];
  for (int i = 0; i < 3; ++i) {
    if (v.amount >= units[i].size) {
      unit = &units[i];
      break;
    }
  }
  double n = static_cast<double>(v.amount) / static_cast<double>(unit->size);
  // Rounds to three decimals: 1'234'567 in the resistance scale is 1.234567kΩ and becomes
  // "1.235kΩ".
  n = std::round(n * 1000.0) / 1000.0;
  std::array<char, 32> buf{};
  // to_chars writes the shortest digits that read back to the same number, without padding zeros
  // and independent of the locale.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  return std::string(buf.data(), ec == std::errc() ? end : buf.data()) + unit->name;
}

// The canonical value of `kind` that the line reader finds in `text`, or "".
std::string value_named(ValueKind kind, const std::string& text) {
  // The kind must agree with the category, so a resistance mentioned in a capacitor's description
  // does not become its name. What the line reader found is read again as an amount, which is what
  // makes the spelling canonical.
  auto v = find_value(text);
  if (!v) return "";
  ValueKind found = v->kind == PassiveKind::kCapacitor  ? ValueKind::kCapacitance
                    : v->kind == PassiveKind::kResistor ? ValueKind::kResistance
                                                        : ValueKind::kInductance;
  if (found != kind) return "";
  auto read = read_value(kind, v->name);
  return read ? canonical_value(*read) : "";
}

// A model cell that holds a value or a description rather than a part
// number: a value alone ("100nF"), or words with a value or Chinese in them.
bool describes_part(const std::string& cell) {
  // The value must span the whole cell to count on its own, so a part number with a value inside
  // it stays a part number. With a space, a value or one non-ASCII character is enough: "100nF
  // 25V" and "AMS1117-3.3 稳压" are descriptions, but a cell without a space is not judged by its
  // Chinese.
  auto v = find_value(cell);
  if (v && v->span.begin == 0 && v->span.end == cell.size()) return true;
  bool spaced = cell.find(' ') != std::string::npos;
  bool non_ascii = std::any_of(cell.begin(), cell.end(), [](char c) { return (c & 0x80) != 0; });
  return spaced && (v.has_value() || non_ascii);
}

// The part number a description names ("三极管 S8050 SOT-23" names S8050),
// its package taken out first so that "SOT-23" is not taken for one.
std::optional<std::string> part_number_in(const std::string& description) {
  std::string rest = description;
  if (auto p = find_package(rest)) rest.erase(p->span.begin, p->span.end - p->span.begin);
  auto pn = find_part_number(rest);
  // A candidate that is itself a value is refused, so the caller falls back to the full text
  // instead of naming the item by it.
  if (pn && describes_part(*pn)) return std::nullopt;
  return pn;
}

// item_of dereferences value_kind_of for these keys without a check, so a key added here must be
// one that function knows.
bool passive(const ParsedItem& item) {
  return item.cat_key && (*item.cat_key == "resistor" || *item.cat_key == "capacitor" ||
                          *item.cat_key == "inductor");
}

// An empty piece adds no separator, so callers can pass optional cells without testing them.
void join_into(std::string& out, const std::string& piece, std::string_view sep = " ") {
  if (piece.empty()) return;
  if (!out.empty()) out += sep;
  out += piece;
}

// An empty needle counts as not contained. Callers then go on to join_into, which ignores it.
bool contains_ci(const std::string& hay, const std::string& needle) {
  return !needle.empty() && text::lower(hay).find(text::lower(needle)) != std::string::npos;
}

// Works by exclusion: a filled cell marks the row as not fitted unless it is one of these words.
// "1", "x" and "DNP" all mark it, while "0" and "No" do not.
bool truthy_flag(const std::string& cell) {
  if (cell.empty()) return false;
  std::string l = text::lower(cell);
  return l != "0" && l != "no" && l != "n" && l != "false" && l != "否" && l != "fitted" &&
         l != "贴" && l != "贴装";
}

bool totals_row(const std::string& first_cell) {
  // Comparing the normalised cell as a whole accepts "Total:" and "合计：", but not a part whose name
  // merely begins with "Total".
  std::string k = header_key(first_cell);
  return k == "合计" || k == "总计" || k == "total" || k == "totals" || k == "小计" ||
         k == "subtotal";
}

// The texts of one row sorted by role, still as written; item_of does the interpreting.
struct RowCells {
  std::string value, mpn, maker, package, qty, designators, description, spec, note, location,
      category, supplier;
  std::vector<std::pair<std::string, std::string>> supplier_parts;  // (supplier, number)
  bool not_fitted = false;
};

// Sorts a row's cells by role and settles what happens when a role has several columns. Maker,
// package and quantity keep the first filled cell, the supplier keeps the last, and text roles are
// joined. The loop follows the layout, so cells beyond its columns are not gathered.
RowCells cells_of(const std::vector<Json>& row, const TableLayout& layout) {
  RowCells out;
  for (std::size_t c = 0; c < layout.roles.size(); ++c) {
    std::string v = cell_text(row, c);
    if (v.empty()) continue;
    switch (layout.roles[c]) {
      case R::kValue:
        // A second value column that repeats the first adds nothing, compared without case.
        if (!contains_ci(out.value, v)) join_into(out.value, v);
        break;
      case R::kPartNumber:
        if (out.mpn.empty())
          out.mpn = v;
        else
          join_into(out.spec, v);
        break;
      case R::kMaker:
        if (out.maker.empty()) out.maker = v;
        break;
      case R::kPackage:
        if (out.package.empty()) out.package = v;
        break;
      case R::kQuantity:
        if (out.qty.empty()) out.qty = v;
        break;
      case R::kDesignators:
        // Joined with a comma, so that several designator columns read as one list when item_of
        // counts them.
        join_into(out.designators, v, ",");
        break;
      case R::kDescription:
        join_into(out.description, v);
        break;
      case R::kSupplierPart:
        // The size test covers a layout whose supplier list is shorter than its roles.
        out.supplier_parts.emplace_back(layout.suppliers.size() > c ? layout.suppliers[c] : "", v);
        break;
      case R::kSupplier:
        out.supplier = v;
        break;
      case R::kNotFitted:
        out.not_fitted = out.not_fitted || truthy_flag(v);
        break;
      case R::kLocation:
        join_into(out.location, v);
        break;
      case R::kCategory:
        join_into(out.category, v);
        break;
      case R::kSpec:
        join_into(out.spec, v);
        break;
      case R::kNote:
        join_into(out.note, v);
        break;
      case R::kIgnore:
        break;
    }
  }
  return out;
}

// "LCSC C25804" for the note: the supplier the header or the supplier column
// names, else the one the number's shape shows.
std::string supplier_note(const RowCells& cells) {
  std::string out;
  for (const auto& [named, number] : cells.supplier_parts) {
    std::string supplier = named;
    // The header's supplier wins because it belongs to this very column; the row's supplier cell
    // is shared by all its number columns. The number's shape is the last resort.
    if (supplier.empty()) supplier = cells.supplier;
    if (supplier.empty() && lcsc_re().search(number)) supplier = "LCSC";
    if (supplier.empty() && digikey_re().search(number)) supplier = "Digi-Key";
    // The older EDA export writes "Supplier and ref" as one cell.
    std::string piece =
        supplier.empty() || contains_ci(number, supplier) ? number : supplier + " " + number;
    join_into(out, piece, "; ");
  }
  return out;
}

// Decides name, spec, brand, package, quantity and note from the gathered cells. Returns nullopt
// when the value, part number, description and spec are all empty, even if a package or quantity
// is present. Text not used as the name goes into the spec, so details stay on the item.
std::optional<ParsedItem> item_of(const RowCells& c, const std::string& raw) {
  std::string mpn = c.mpn;
  std::string value = c.value;
  // A model column that holds a description ("100nF 25V 0603电容") or a value
  // is read as value text.
  if (!mpn.empty() && describes_part(mpn)) {
    join_into(value, mpn);
    // Cleared so that the naming below does not treat the moved text as a part number.
    mpn.clear();
  }
  if (value.empty() && mpn.empty() && c.description.empty() && c.spec.empty()) return std::nullopt;

  ParsedItem item;
  // The category column leads the text given to classify_item, which falls back to the designators
  // when the words settle nothing.
  std::string kind_text = c.category;
  join_into(kind_text, c.description);
  join_into(kind_text, value);
  join_into(kind_text, mpn);
  join_into(kind_text, c.spec);
  classify_item(item, kind_text, c.designators);

  std::string passive_name;
  if (passive(item)) {
    ValueKind kind = *value_kind_of(*item.cat_key);
    // The value where the line reader finds one ("1kΩ" after "62.5mW" in a
    // description); a bare number in the value column ("0", "220") is the
    // value itself.
    for (const std::string* source : {&std::as_const(value), &c.spec, &c.description}) {
      passive_name = value_named(kind, *source);
      // Bare numbers are accepted from the value column alone, since a lone number in a spec or
      // description could mean something else. The pointer comparison identifies that column, as
      // the list holds the addresses of the texts.
      if (passive_name.empty() && source == &value) {
        if (auto v = read_value(kind, value)) passive_name = canonical_value(*v);
      }
      if (!passive_name.empty()) break;
    }
  }
  std::string spec;
  // A passive is named by its value and its part number moves to the spec. A capacitor with value
  // "0.1uF" and part number "CL10B104KB8NNNC" is named "100nF" and gets the spec "CL10B104KB8NNNC
  // 0.1uF", followed by other text not yet in it.
  if (!passive_name.empty()) {
    item.name = passive_name;
    join_into(spec, mpn);
    if (value != passive_name) join_into(spec, value);
  } else if (!mpn.empty()) {
    item.name = mpn;
    // A value already in the description is not added, because the description is appended below.
    if (!contains_ci(c.description, value)) join_into(spec, value);
  } else if (!value.empty()) {
    // A model cell that describes its part ("AMS1117-3.3 SOT-223稳压") is
    // named by the part number in it; the whole text stays in the spec.
    std::optional<std::string> pn;
    if (describes_part(value)) pn = part_number_in(value);
    item.name = pn.value_or(value);
    if (pn) join_into(spec, value);
  } else if (!c.spec.empty() && c.description.empty()) {
    // The spec names the item when it is the sole text; a description, if present, is preferred in
    // the next branch.
    item.name = c.spec;
  } else {
    item.name = part_number_in(c.description).value_or(c.description);
  }
  // Spec and description are added unless they are the name itself or already stand in the text
  // collected so far.
  if (!contains_ci(spec, c.spec) && item.name != c.spec) join_into(spec, c.spec);
  if (item.name != c.description && !contains_ci(spec, c.description))
    join_into(spec, c.description);
  item.spec = text::trim(spec);

  if (!c.maker.empty()) {
    auto known = find_maker(c.maker);
    // A maker the table does not know keeps its written spelling.
    item.brand = known ? *known : c.maker;
  }
  // A crystal's "3225" is its can, not the chip size 1210: a Y or X
  // designator or a crystal footprint says so as well as the words do.
  static const re::Regex crystal_designator(R"(^\s*[XYxy]\d)");
  bool crystal = crystal_context(kind_text + " " + c.package) ||
                 crystal_designator.search(c.designators).has_value();
  item.package = package_of_footprint(c.package, crystal);
  if (item.package.empty()) {
    // The texts are searched when the package column gave nothing, so an explicit footprint is not
    // overridden by a size mentioned in passing.
    if (auto p = find_package(value + " " + c.description, crystal)) item.package = p->name;
  }

  item.qty = normalize_quantity(Json(c.qty), "");
  if (item.qty.empty()) {
    // One piece per designator stands in for a missing quantity: "R1,R2,R5" gives 3. That is a
    // count, so qty_guessed stays unset; the flag goes with the default of 10.
    int refs = designator_count(c.designators);
    if (refs > 0) {
      item.qty = std::to_string(refs);
    } else {
      item.qty = "10";
      item.qty_guessed = true;
    }
  }
  // Supplier numbers, designators and the note column are joined in this order, for example "LCSC
  // C25804; 位号 R1,R2; 备用".
  std::string note = supplier_note(c);
  if (!c.designators.empty()) join_into(note, "位号 " + c.designators, "; ");
  join_into(note, c.note, "; ");
  item.note = note;
  item.location = c.location;
  // read_table recognises items by this text after the clean-up passes, so it must be the same
  // joined row that the caller keeps.
  item.raw = raw;
  return item;
}

std::string joined_row(const std::vector<Json>& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) join_into(out, cell_text(row, i));
  return out;
}

}  // namespace

std::string_view role_name(ColumnRole role) {
  for (const auto& [r, name] : ROLE_NAMES) {
    if (r == role) return name;
  }
  return "ignore";
}

// An unknown name gives nullopt and not kIgnore, so a caller can tell a misspelt role from a
// column meant to be ignored.
std::optional<ColumnRole> role_of_name(std::string_view name) {
  for (const auto& [r, n] : ROLE_NAMES) {
    if (n == name) return r;
  }
  return std::nullopt;
}

// Picks as header the row among the first 20 with the most known cells, two at least, the earliest
// on a tie. A title row scores 0 and "Comment, Designator, Footprint, LCSC Part #" scores 4, so
// the latter is chosen. Returns nullopt when no column can name a part, so a layout that is
// returned has at least one that can.
std::optional<TableLayout> detect_layout(const SheetRows& rows) {
  std::size_t width = table_width(rows);
  if (width == 0) return std::nullopt;
  std::optional<std::size_t> header_row;
  std::size_t best = 0;
  for (std::size_t r = 0; r < rows.size() && r < HEADER_SCAN_ROWS; ++r) {
    std::size_t known = 0;
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      std::string cell = cell_text(rows[r], c);
      if (!cell.empty() && known_header(cell)) ++known;
    }
    if (known >= 2 && known > best) {
      best = known;
      header_row = r;
    }
  }
  TableLayout layout;
  layout.roles = roles_of(rows, header_row, width);
  if (!names_parts(layout.roles)) return std::nullopt;
  // Without a header every row is data, which only content can vouch for:
  // it must show a name and one more role.
  if (!header_row) {
    std::size_t roles_found = static_cast<std::size_t>(std::count_if(
        layout.roles.begin(), layout.roles.end(), [](ColumnRole r) { return r != R::kIgnore; }));
    // names_parts has already found one role, so this asks for a second. A single column of words
    // could be ordinary text.
    if (roles_found < 2) return std::nullopt;
  }
  // SIZE_MAX stands for "no header". read_table compares against it, and layout_json relies on its
  // being beyond the last row.
  layout.header_row = header_row.value_or(SIZE_MAX);
  layout.suppliers = suppliers_of(rows, header_row, layout.roles);
  return layout;
}

// Takes the first row that reaches the table's full width, without needing known words. With a
// one-cell title above a six-column table, row 0 is too narrow and row 1 is the header. Falls back
// to 0 when none of the first 20 rows is wide enough.
std::size_t mapping_header_row(const SheetRows& rows) {
  std::size_t width = table_width(rows);
  for (std::size_t r = 0; r < rows.size() && r < HEADER_SCAN_ROWS; ++r) {
    std::size_t w = rows[r].size();
    while (w > 0 && cell_text(rows[r], w - 1).empty()) --w;
    if (w == width) return r;
  }
  return 0;
}

// The header row is worked out anew from the rows, so they must be the same rows that mapping_step
// was given. The roles are taken by column position.
TableLayout layout_of_mapping(const SheetRows& rows, const std::vector<ColumnRole>& roles) {
  TableLayout layout;
  layout.header_row = mapping_header_row(rows);
  layout.roles = roles;
  layout.suppliers =
      suppliers_of(rows,
                   layout.header_row < rows.size() ? std::optional<std::size_t>(layout.header_row)
                                                   : std::nullopt,
                   roles);
  return layout;
}

// Every row below the header is counted in rows and ends up as blank, as a skipped entry or as an
// item. item_lines stays parallel to items throughout, including after the clean-up passes. The
// lines argument gives each row's line in the source; where it is too short, the row's position
// counted from 1 is used.
TableRead read_table(const SheetRows& rows, const std::vector<std::size_t>& lines,
                     const TableLayout& layout) {
  TableRead out;
  std::size_t first = layout.header_row == SIZE_MAX ? 0 : layout.header_row + 1;
  std::vector<std::size_t>& item_lines = out.item_lines;
  for (std::size_t r = first; r < rows.size(); ++r) {
    std::size_t line = r < lines.size() ? lines[r] : r + 1;
    const std::vector<Json>& row = rows[r];
    ++out.rows;
    if (blank_row(row)) {
      ++out.blank;
      continue;
    }
    std::string raw = joined_row(row);
    RowCells cells = cells_of(row, layout);
    // Looks at every cell, ignored columns included, so a "DNP" in an unmapped column still skips
    // the row.
    bool marked = std::any_of(row.begin(), row.end(), [](const Json& cell) {
      return is_not_fitted_word(text::trim(value_text(cell)));
    });
    if (cells.not_fitted || marked) {
      ++out.not_fitted;
      out.skipped.push_back({line, "不贴装", raw});
      continue;
    }
    // The row is known not to be blank, so this search ends on a filled cell. A totals label may
    // stand in a later column, after empty ones.
    std::size_t first_cell = 0;
    while (first_cell < row.size() && cell_text(row, first_cell).empty()) ++first_cell;
    if (totals_row(cell_text(row, first_cell))) {
      out.skipped.push_back({line, "合计行", raw});
      continue;
    }
    std::optional<ParsedItem> item = item_of(cells, raw);
    if (!item) {
      out.skipped.push_back({line, "没有型号或数值", raw});
      continue;
    }
    out.items.push_back(std::move(*item));
    item_lines.push_back(line);
  }
  // The shared passes may drop more not-fitted rows (a "DNP" in a comment):
  // find which, so that each is listed with its line.
  std::vector<std::string> raws_before;
  // Saved before the passes change the list, since the items they drop would otherwise leave no
  // trace of their text.
  for (const ParsedItem& i : out.items) raws_before.push_back(i.raw);
  std::vector<ParsedItem> before = out.items;
  int dropped = apply_cleanup_passes(out.items);
  if (dropped > 0) {
    std::vector<std::size_t> kept_lines;
    std::size_t k = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      // Walks the old and new lists side by side, which relies on the passes keeping the order and
      // the raw text. With a, b, c before and a, c after, a matches, b differs from c and is
      // reported as skipped, then c matches. kept_lines ends with the lines of a and c.
      if (k < out.items.size() && out.items[k].raw == raws_before[i]) {
        ++k;
        kept_lines.push_back(item_lines[i]);
        continue;
      }
      ++out.not_fitted;
      out.skipped.push_back({item_lines[i], "不贴装", raws_before[i]});
    }
    item_lines = std::move(kept_lines);
    // The rows found just now were appended after the earlier ones, so the list is put back in
    // line order.
    std::sort(out.skipped.begin(), out.skipped.end(),
              [](const SkippedRow& a, const SkippedRow& b) { return a.line < b.line; });
  }
  return out;
}

// Inner empty cells stay as empty places, so "Comment", "", "Qty" gives "comment||qty" and column
// positions count. Trailing empty cells do not. Punctuation is kept, unlike in header_key. A
// header row out of range gives "".
std::string header_signature(const SheetRows& rows, std::size_t header_row) {
  if (header_row >= rows.size()) return "";
  std::string out;
  const auto& row = rows[header_row];
  std::size_t w = row.size();
  while (w > 0 && cell_text(row, w - 1).empty()) --w;
  for (std::size_t c = 0; c < w; ++c) {
    if (c > 0) out += '|';
    out += text::lower(cell_text(row, c));
  }
  return out;
}

// Collects what is needed to choose roles by hand: header texts, guessed roles, sample rows and
// the signature. The row from mapping_header_row is treated as the header even when none of its
// words is known, so its cells do not appear in the samples.
Json mapping_step(const SheetRows& rows) {
  std::size_t header_row = mapping_header_row(rows);
  std::size_t width = table_width(rows);
  Json columns = Json::array();
  Json roles = Json::array();
  std::vector<ColumnRole> guessed = roles_of(rows, header_row, width);
  for (std::size_t c = 0; c < width; ++c) {
    columns.push_back(header_row < rows.size() ? cell_text(rows[header_row], c) : "");
    roles.push_back(role_name(guessed[c]));
  }
  Json sample = Json::array();
  for (std::size_t r = header_row + 1; r < rows.size() && sample.size() < MAPPING_ROWS; ++r) {
    // Blank rows do not use up the sample, so the search may go well past the first rows.
    if (blank_row(rows[r])) continue;
    Json cells = Json::array();
    // Reading up to the full width pads short rows with "", so each sample row lines up with the
    // columns.
    for (std::size_t c = 0; c < width; ++c) cells.push_back(cell_text(rows[r], c));
    sample.push_back(std::move(cells));
  }
  return Json{{"columns", std::move(columns)},
              {"rows", std::move(sample)},
              {"roles", std::move(roles)},
              {"signature", header_signature(rows, header_row)}};
}

// The item count is taken from read.items, so this must run before the items are moved out. Rows
// counted as not fitted are listed among the skipped ones too, so the two figures must not be
// added.
Json report_json(const TableRead& read, const std::vector<std::size_t>& repaired_lines) {
  Json skipped = Json::array();
  for (const SkippedRow& s : read.skipped) {
    skipped.push_back(Json{{"line", s.line}, {"reason", s.reason}, {"text", s.text}});
  }
  return Json{{"rows", read.rows},
              {"items", read.items.size()},
              {"blank", read.blank},
              {"not_fitted", read.not_fitted},
              {"skipped", std::move(skipped)},
              {"repaired_lines", repaired_lines}};
}

Json layout_json(const SheetRows& rows, const TableLayout& layout) {
  Json columns = Json::array();
  Json roles = Json::array();
  // False for the SIZE_MAX marker as well as for an index past the end. The JSON then has a null
  // header_row, empty column texts and an empty signature, while the roles are still listed.
  bool has_header = layout.header_row < rows.size();
  for (std::size_t c = 0; c < layout.roles.size(); ++c) {
    columns.push_back(has_header ? cell_text(rows[layout.header_row], c) : "");
    roles.push_back(role_name(layout.roles[c]));
  }
  return Json{{"header_row", has_header ? Json(layout.header_row) : Json(nullptr)},
              {"columns", std::move(columns)},
              {"roles", std::move(roles)},
              {"signature", has_header ? header_signature(rows, layout.header_row) : ""}};
}

}  // namespace qb::warehouse::intake
