#include <zip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/xlsx.h"
#include "platform/zip_check.h"

// Reads the parts of a workbook we need straight from the zip: the package and
// workbook relationships, workbook.xml (sheet titles, active tab, 1904 flag),
// sharedStrings.xml, styles.xml (which number formats are dates) and one
// worksheet. Each part is inflated into a buffer that pugixml parses in place,
// so cell text is not copied until it becomes a JSON value. Element names are
// matched without their namespace prefix, since some writers emit "x:c".

namespace qb::xlsx {
namespace {

constexpr int MAX_ROWS = 1048576;
constexpr int MAX_COLS = 16384;

// ---------------------------------------------------------------- zip access

class Archive {
 public:
  Archive(const fs::path& path, size_t budget) : path_(path), budget_(budget) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw failure("文件不存在: " + path.string());
    int err = 0;
    zip_ = zipfile::open_zip_file(path, ZIP_RDONLY, &err);
    if (zip_ == nullptr) {
      if (err == ZIP_ER_NOZIP || err == ZIP_ER_INCONS) {
        throw failure("不是有效的 xlsx 文件: " + path.string());
      }
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      std::string why = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw failure("无法打开 xlsx 文件: " + path.string() + ": " + why);
    }
  }
  ~Archive() { zip_discard(zip_); }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const fs::path& path() const { return path_; }

  // The whole member, or nullopt when the archive has no such member.
  std::optional<std::string> read(const std::string& name) {
    zip_int64_t index = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
      throw damaged(name);
    }
    if (st.size > budget_) too_big();
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0), &zip_fclose);
    if (!file) throw damaged(name);
    // The declared size may lie: read no more than it says, then make sure
    // nothing follows, so the budget bounds memory whatever the header claims.
    std::string data(static_cast<size_t>(st.size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      zip_int64_t n = zip_fread(file.get(), data.data() + got, data.size() - got);
      if (n < 0) throw damaged(name);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    char extra;
    if (got != data.size() || zip_fread(file.get(), &extra, 1) != 0) throw damaged(name);
    budget_ -= data.size();
    return data;
  }

  Error damaged(const std::string& part) const {
    return failure("xlsx 文件已损坏（" + part + "）: " + path_.string());
  }

 private:
  [[noreturn]] void too_big() const {
    throw failure("xlsx 文件解压后过大，超过上限: " + path_.string());
  }

  fs::path path_;
  size_t budget_;
  zip_t* zip_ = nullptr;
};

// A parsed part; the document points into `buffer`.
struct Xml {
  std::string buffer;
  pugi::xml_document doc;
};

struct TagCounts {
  size_t rows = 0;
  size_t cells = 0;
  size_t strings = 0;
};

// Counts <row>, <c> and <si> start tags (any namespace prefix) in raw XML,
// cheaply, so that a sheet too large to parse is refused before its DOM is
// built: the DOM takes several times the part's size.
TagCounts count_tags(std::string_view xml) {
  TagCounts n;
  for (size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i + 1)) {
    size_t end = i + 1;
    while (end < xml.size() && end - i < 16 && xml[end] != ' ' && xml[end] != '>' &&
           xml[end] != '/' && xml[end] != '\t' && xml[end] != '\n' && xml[end] != '\r') {
      ++end;
    }
    std::string_view name = xml.substr(i + 1, end - i - 1);
    if (size_t colon = name.find(':'); colon != std::string_view::npos) {
      name.remove_prefix(colon + 1);
    }
    if (name == "row") {
      ++n.rows;
    } else if (name == "c") {
      ++n.cells;
    } else if (name == "si") {
      ++n.strings;
    }
  }
  return n;
}

[[noreturn]] void too_many_rows(size_t max_rows) {
  throw bad_input("表格超过 " + std::to_string(max_rows) + " 行，请拆分后导入");
}

[[noreturn]] void too_many_cells(size_t max_cells) {
  throw bad_input("表格超过 " + std::to_string(max_cells) + " 个单元格，请拆分后导入");
}

// `check` sees the raw part before it is parsed.
std::unique_ptr<Xml> load_xml(Archive& zip, const std::string& name,
                              const std::function<void(std::string_view)>& check = {}) {
  auto data = zip.read(name);
  if (!data) return nullptr;
  if (check) check(*data);
  auto xml = std::make_unique<Xml>();
  xml->buffer = std::move(*data);
  // parse_ws_pcdata_single keeps <t xml:space="preserve"> </t> without
  // turning every indentation run of a pretty-printed part into a node.
  pugi::xml_parse_result ok = xml->doc.load_buffer_inplace(
      xml->buffer.data(), xml->buffer.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!ok) throw zip.damaged(name);
  return xml;
}

// ------------------------------------------------------------- xml helpers

const char* local(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

bool is(const pugi::xml_node& n, const char* name) {
  return n.type() == pugi::node_element && std::strcmp(local(n.name()), name) == 0;
}

pugi::xml_node child(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (is(c, name)) return c;
  }
  return {};
}

pugi::xml_attribute attr(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (std::strcmp(local(a.name()), name) == 0) return a;
  }
  return {};
}

pugi::xml_node root(const Xml& xml) { return xml.doc.document_element(); }

// ------------------------------------------------------------ text helpers

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int escape_at(std::string_view s, size_t i) {
  if (i + 6 >= s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the "_xHHHH_" escapes that carry characters XML cannot hold (and
// "_x005F_" for a literal underscore); a UTF-16 surrogate pair is two escapes.
std::string unescape(std::string_view s) {
  std::string out;
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int v = escape_at(s, i);
    if (v < 0) {
      out += s[i++];
      continue;
    }
    i += 7;
    char32_t cp = static_cast<char32_t>(v);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      int lo = escape_at(s, i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        i += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

// Text of an <si> or <is>: its plain <t> plus the <t> of each rich-text run;
// phonetic runs (<rPh>) are annotations, not part of the value.
std::string string_item(const pugi::xml_node& item) {
  const char* single = nullptr;
  std::string joined;
  int parts = 0;
  auto take = [&](const pugi::xml_node& t) {
    const char* v = t.child_value();
    if (++parts == 1) {
      single = v;
    } else {
      if (parts == 2) joined = single;
      joined += v;
    }
  };
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (is(c, "t")) {
      take(c);
    } else if (is(c, "r")) {
      for (pugi::xml_node t = c.first_child(); t; t = t.next_sibling()) {
        if (is(t, "t")) take(t);
      }
    }
  }
  if (parts == 0) return {};
  return unescape(parts == 1 ? std::string_view(single) : std::string_view(joined));
}

// "YYYY-MM-DD" from days since 1970-01-01 (proleptic Gregorian).
void append_civil(std::string& out, long long z) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, m, d);
  out += buf;
}

void append_clock(std::string& out, long long seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  out += buf;
}

enum class DateKind : unsigned char { kNone, kDate, kTime };

// A spreadsheet serial day number as text. Serials count from 1899-12-30,
// except that the 1900 system pretends 1900 was a leap year, so serials before
// 60 are one day off; the 1904 system counts from 1904-01-01.
std::optional<std::string> serial_text(double v, bool date1904, DateKind kind) {
  if (!(v >= 0 && v < 2958466)) return std::nullopt;  // beyond 9999-12-31
  auto total = static_cast<long long>(std::llround(v * 86400.0));
  long long days = total / 86400;
  long long secs = total % 86400;
  std::string out;
  if (kind == DateKind::kTime && days == 0) {
    append_clock(out, secs);
    return out;
  }
  if (date1904) {
    days += -24107;
  } else {
    if (days < 60) ++days;
    days += -25569;
  }
  append_civil(out, days);
  if (secs != 0) {
    out += ' ';
    append_clock(out, secs);
  }
  return out;
}

// Cells of type "d" hold ISO 8601 text; give it our date form.
std::string iso_text(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::string(s);
  std::string out(s.substr(0, 10));
  if (s.size() >= 19 && s[10] == 'T' && s.substr(11, 8) != "00:00:00") {
    out += ' ';
    out += s.substr(11, 8);
  }
  return out;
}

// ------------------------------------------------------ number formats

// Decides from a format code whether numbers under it are dates or times:
// looks for y/d/m/h/s outside quoted text, escapes and [..] sections (except
// the elapsed-time sections [h], [mm], [ss]), in the first section only.
DateKind format_kind(std::string_view code) {
  bool y = false, d = false, m = false, time = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      size_t end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      std::string_view inner = code.substr(i + 1, end - i - 1);
      if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) {
        time = true;
      }
      i = end;
    } else {
      switch (c | 0x20) {
        case 'y':
          y = true;
          break;
        case 'd':
          d = true;
          break;
        case 'm':
          m = true;
          break;
        case 'h':
        case 's':
          time = true;
          break;
        default:
          break;
      }
    }
  }
  // "m" is minutes next to hours or seconds, months otherwise.
  if (y || d || (m && !time)) return DateKind::kDate;
  return time ? DateKind::kTime : DateKind::kNone;
}

// Built-in format ids that carry no code in styles.xml: the international
// 14-22 and 45-47, and the East Asian 27-36 and 50-58 that Chinese Excel uses.
DateKind builtin_kind(int id) {
  if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 31) || id == 36 ||
      (id >= 50 && id <= 54) || id == 57 || id == 58) {
    return DateKind::kDate;
  }
  if ((id >= 18 && id <= 21) || (id >= 32 && id <= 35) || (id >= 45 && id <= 47) || id == 55 ||
      id == 56) {
    return DateKind::kTime;
  }
  return DateKind::kNone;
}

std::vector<DateKind> style_kinds(const Xml* styles) {
  std::vector<DateKind> kinds;
  if (styles == nullptr) return kinds;
  pugi::xml_node ss = root(*styles);
  std::unordered_map<int, DateKind> custom;
  for (pugi::xml_node f : child(ss, "numFmts").children()) {
    if (is(f, "numFmt")) {
      custom[attr(f, "numFmtId").as_int(-1)] = format_kind(attr(f, "formatCode").as_string());
    }
  }
  for (pugi::xml_node xf : child(ss, "cellXfs").children()) {
    if (!is(xf, "xf")) continue;
    int id = attr(xf, "numFmtId").as_int(0);
    auto it = custom.find(id);
    kinds.push_back(it != custom.end() ? it->second : builtin_kind(id));
  }
  return kinds;
}

// ------------------------------------------------------ cell references

// Parses "B12" / "$B$12" from the front of s; returns the characters used.
size_t parse_ref(std::string_view s, int* col, int* row, bool* col_abs = nullptr,
                 bool* row_abs = nullptr) {
  size_t i = 0;
  bool ca = i < s.size() && s[i] == '$';
  if (ca) ++i;
  int c = 0;
  size_t letters = 0;
  while (i < s.size() && letters < 4 && ((s[i] | 0x20) >= 'a' && (s[i] | 0x20) <= 'z')) {
    c = c * 26 + ((s[i] | 0x20) - 'a' + 1);
    ++i;
    ++letters;
  }
  if (letters == 0 || letters > 3 || c > MAX_COLS) return 0;
  bool ra = i < s.size() && s[i] == '$';
  if (ra) ++i;
  int r = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 8) {
    r = r * 10 + (s[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || r < 1 || r > MAX_ROWS) return 0;
  *col = c - 1;
  *row = r;
  if (col_abs != nullptr) *col_abs = ca;
  if (row_abs != nullptr) *row_abs = ra;
  return i;
}

std::string ref_text(int col, int row, bool col_abs, bool row_abs) {
  std::string letters;
  for (int n = col + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return (col_abs ? "$" : "") + letters + (row_abs ? "$" : "") + std::to_string(row);
}

bool name_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 0x80) || std::isalnum(u) || c == '_' || c == '.' || c == '$' || c == '\\';
}

// The end of the text literal or quoted sheet name opening at f[i] (a
// doubled quote stands for one); f.size() when it is not closed.
size_t quoted_end(std::string_view f, size_t i) {
  char quote = f[i];
  size_t j = i + 1;
  while (j < f.size()) {
    if (f[j] == quote) {
      if (j + 1 < f.size() && f[j + 1] == quote) {
        j += 2;
        continue;
      }
      break;
    }
    ++j;
  }
  return std::min(j + 1, f.size());
}

// The end of the bracketed reference opening at f[i], nested brackets
// included; f.size() when it is not closed.
size_t bracket_end(std::string_view f, size_t i) {
  int depth = 0;
  size_t j = i;
  for (; j < f.size(); ++j) {
    if (f[j] == '[') ++depth;
    if (f[j] == ']' && --depth == 0) break;
  }
  return std::min(j + 1, f.size());
}

// True for a bare column ("A", "$B") or row ("3", "$3") beside a colon: one
// side of a whole-column or whole-row range.
bool whole_line_range_side(std::string_view token, bool beside_colon) {
  if (!beside_colon) return false;
  std::string_view bare = token.substr(token[0] == '$' ? 1 : 0);
  bool letters = !bare.empty() && bare.size() <= 3 &&
                 std::all_of(bare.begin(), bare.end(),
                             [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
  bool digits = !bare.empty() && std::all_of(bare.begin(), bare.end(), [](char ch) {
    return std::isdigit(static_cast<unsigned char>(ch));
  });
  return letters || digits;
}

// The master formula of a shared group moved by (drow, dcol): relative cell
// references shift, absolute parts, text literals, quoted sheet names and
// bracketed table or book references stay. nullopt when the result would not
// be trustworthy: a whole-column or whole-row range, which this does not
// rewrite, or a reference pushed off the sheet (Excel shows #REF! there).
std::optional<std::string> shift_formula(std::string_view f, int drow, int dcol) {
  std::string out;
  out.reserve(f.size() + 8);
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c == '"' || c == '\'' || c == '[') {
      size_t j = c == '[' ? bracket_end(f, i) : quoted_end(f, i);
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    if (!name_char(c)) {
      out += c;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < f.size() && name_char(f[j])) ++j;
    std::string_view token = f.substr(i, j - i);
    char next = j < f.size() ? f[j] : '\0';
    int col, row;
    bool ca, ra;
    if (parse_ref(token, &col, &row, &ca, &ra) == token.size() && next != '(' && next != '!') {
      int nc = ca ? col : col + dcol;
      int nr = ra ? row : row + drow;
      if (nc < 0 || nc >= MAX_COLS || nr < 1 || nr > MAX_ROWS) return std::nullopt;
      out += ref_text(nc, nr, ca, ra);
    } else {
      if (whole_line_range_side(token, next == ':' || (i > 0 && f[i - 1] == ':'))) {
        return std::nullopt;
      }
      out.append(token);
    }
    i = j;
  }
  return out;
}

// ------------------------------------------------------------ workbook

struct SheetEntry {
  std::string title;
  std::string part;  // member name in the zip
};

std::string dir_of(const std::string& part) {
  size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part.
std::string resolve(const std::string& base_dir, std::string target) {
  std::string joined = !target.empty() && target[0] == '/' ? target.substr(1) : base_dir + target;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

struct Workbook {
  explicit Workbook(const fs::path& path, size_t budget) : zip(path, budget) {
    std::string wb_part = "xl/workbook.xml";
    if (auto rels = load_xml(zip, "_rels/.rels")) {
      for (pugi::xml_node r : root(*rels).children()) {
        if (is(r, "Relationship") &&
            std::string_view(attr(r, "Type").as_string()).ends_with("/officeDocument")) {
          wb_part = resolve("", attr(r, "Target").as_string());
          break;
        }
      }
    }
    workbook = load_xml(zip, wb_part);
    if (!workbook || !is(root(*workbook), "workbook")) {
      throw failure("不是有效的 xlsx 工作簿: " + path.string());
    }
    std::string base = dir_of(wb_part);
    std::unordered_map<std::string, std::string> targets;
    std::string shared_part = base + "sharedStrings.xml";
    std::string styles_part = base + "styles.xml";
    std::string rels_part = base + "_rels/" + wb_part.substr(base.size()) + ".rels";
    if (auto rels = load_xml(zip, rels_part)) {
      for (pugi::xml_node r : root(*rels).children()) {
        if (!is(r, "Relationship")) continue;
        std::string target = resolve(base, attr(r, "Target").as_string());
        std::string_view type = attr(r, "Type").as_string();
        if (type.ends_with("/sharedStrings")) shared_part = target;
        if (type.ends_with("/styles")) styles_part = target;
        targets[attr(r, "Id").as_string()] = target;
      }
    }
    pugi::xml_node wb = root(*workbook);
    std::string_view d1904 = attr(child(wb, "workbookPr"), "date1904").as_string();
    date1904 = d1904 == "1" || d1904 == "true";
    active = attr(child(child(wb, "bookViews"), "workbookView"), "activeTab").as_uint(0);
    for (pugi::xml_node s : child(wb, "sheets").children()) {
      if (!is(s, "sheet")) continue;
      auto it = targets.find(attr(s, "id").as_string());
      std::string part = it != targets.end() ? it->second
                                             : base + "worksheets/sheet" +
                                                   std::to_string(sheets.size() + 1) + ".xml";
      sheets.push_back({attr(s, "name").as_string(), part});
    }
    if (sheets.empty()) throw failure("工作簿中没有工作表: " + path.string());
    if (active >= sheets.size()) active = 0;
    this->shared_part = shared_part;
    this->styles_part = styles_part;
  }

  Archive zip;
  std::unique_ptr<Xml> workbook;
  std::vector<SheetEntry> sheets;
  size_t active = 0;
  bool date1904 = false;
  std::string shared_part;
  std::string styles_part;
};

// ------------------------------------------------------------ sheet

struct SharedFormula {
  std::string_view text;
  int row;
  int col;
};

class SheetReader {
 public:
  SheetReader(const Workbook& wb, const ReadOptions& options, std::vector<std::string> strings,
              std::vector<DateKind> kinds)
      : options_(options),
        date1904_(wb.date1904),
        strings_(std::move(strings)),
        kinds_(std::move(kinds)) {}

  std::vector<Row> read(const pugi::xml_node& worksheet) {
    std::vector<Row> rows;
    size_t width = 0;
    int row_num = 0;
    for (pugi::xml_node row : child(worksheet, "sheetData").children()) {
      if (!is(row, "row")) continue;
      int r = attr(row, "r").as_int(0);
      row_num = r >= 1 ? r : row_num + 1;
      int col = -1;
      for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (!is(c, "c")) continue;
        const char* ref = nullptr;
        const char* type = "";
        int style = 0;
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
          const char* n = a.name();
          if (n[0] == 'r' && n[1] == '\0')
            ref = a.value();
          else if (n[0] == 't' && n[1] == '\0')
            type = a.value();
          else if (n[0] == 's' && n[1] == '\0')
            style = a.as_int(0);
        }
        int ref_row = row_num, ref_col;
        if (ref != nullptr && parse_ref(ref, &ref_col, &ref_row) > 0) {
          col = ref_col;
          if (r < 1) row_num = ref_row;  // a row without r takes its cells' row
        } else {
          ++col;
        }
        if (col >= MAX_COLS || row_num > MAX_ROWS) continue;
        Json value = cell_value(c, type, style, row_num, col);
        if (value.is_null()) continue;
        // Row numbers may jump: one cell far down would make as many rows.
        if (static_cast<size_t>(row_num) > options_.max_rows) too_many_rows(options_.max_rows);
        if (rows.size() < static_cast<size_t>(row_num)) rows.resize(row_num);
        Row& cells = rows[row_num - 1];
        if (cells.size() <= static_cast<size_t>(col)) {
          // Rows of a sheet are mostly as wide as each other: one allocation
          // for the row instead of one per doubling.
          if (cells.empty()) cells.reserve(std::max(width, static_cast<size_t>(col) + 1));
          cells.resize(col + 1);
          width = std::max(width, cells.size());
        }
        cells[col] = std::move(value);
      }
    }
    return rows;
  }

 private:
  Json number(std::string_view text, int style) const {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    }
    if (text.empty()) return nullptr;
    if (text.front() == '+') text.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
      return std::string(text);
    }
    if (style > 0 && static_cast<size_t>(style) < kinds_.size() &&
        kinds_[style] != DateKind::kNone) {
      if (auto t = serial_text(v, date1904_, kinds_[style])) return *t;
    }
    if (v == std::trunc(v) && std::fabs(v) <= 9007199254740992.0) {
      return static_cast<std::int64_t>(v);
    }
    return v;
  }

  // The formula text for a cell, or nullopt to fall back on its cached value.
  std::optional<std::string> formula(const pugi::xml_node& f, int row, int col) {
    std::string_view text = f.child_value();
    std::string_view kind = attr(f, "t").as_string();
    if (kind == "shared") {
      pugi::xml_attribute si = attr(f, "si");
      if (!text.empty()) {
        if (si) shared_[si.as_int()] = {text, row, col};
        return "=" + std::string(text);
      }
      auto it = si ? shared_.find(si.as_int()) : shared_.end();
      if (it == shared_.end()) return std::nullopt;
      auto moved = shift_formula(it->second.text, row - it->second.row, col - it->second.col);
      if (!moved) return std::nullopt;
      return "=" + *moved;
    }
    if (text.empty()) return std::nullopt;
    return "=" + std::string(text);
  }

  Json cell_value(const pugi::xml_node& c, std::string_view type, int style, int row, int col) {
    pugi::xml_node v, f, inline_str;
    for (pugi::xml_node k = c.first_child(); k; k = k.next_sibling()) {
      if (is(k, "v"))
        v = k;
      else if (is(k, "f"))
        f = k;
      else if (is(k, "is"))
        inline_str = k;
    }
    if (f && options_.formulas_as_text) {
      if (auto text = formula(f, row, col)) return std::move(*text);
    }
    if (type == "inlineStr") {
      return inline_str ? Json(string_item(inline_str)) : Json();
    }
    if (!v) return nullptr;
    const char* raw = v.child_value();
    if (type == "s") {
      unsigned long index = 0;
      auto [end, ec] = std::from_chars(raw, raw + std::strlen(raw), index);
      if (ec != std::errc() || index >= strings_.size()) return nullptr;
      return strings_[index];
    }
    if (type == "b") {
      return std::strcmp(raw, "1") == 0 || std::strcmp(raw, "true") == 0;
    }
    if (type == "e") return raw;
    if (type == "str") return unescape(raw);
    if (type == "d") return iso_text(raw);
    return number(raw, style);
  }

  const ReadOptions& options_;
  bool date1904_;
  std::vector<std::string> strings_;
  std::vector<DateKind> kinds_;
  std::unordered_map<int, SharedFormula> shared_;
};

std::vector<std::string> shared_strings(Workbook& wb, const ReadOptions& options) {
  std::vector<std::string> strings;
  auto xml = load_xml(wb.zip, wb.shared_part, [&](std::string_view raw) {
    // Each counted "<si" takes three bytes at least.
    if (raw.size() / 3 <= options.max_cells) return;
    if (count_tags(raw).strings > options.max_cells) too_many_cells(options.max_cells);
  });
  if (!xml) return strings;
  pugi::xml_node sst = root(*xml);
  strings.reserve(std::min(attr(sst, "uniqueCount").as_uint(0), 1u << 20));
  for (pugi::xml_node si : sst.children()) {
    if (is(si, "si")) strings.push_back(string_item(si));
  }
  return strings;
}

}  // namespace

SheetList list_sheets(const fs::path& path) {
  Workbook wb(path, ReadOptions{}.max_uncompressed);
  SheetList list;
  for (const auto& s : wb.sheets) list.titles.push_back(s.title);
  list.active = wb.active;
  return list;
}

SheetData read_sheet(const fs::path& path, const ReadOptions& options) {
  Workbook wb(path, options.max_uncompressed);
  const SheetEntry* entry = &wb.sheets[wb.active];
  if (!options.sheet.empty()) {
    entry = nullptr;
    for (const auto& s : wb.sheets) {
      if (s.title == options.sheet) entry = &s;
    }
    if (entry == nullptr) throw not_found("工作表不存在: " + options.sheet);
  }
  auto xml = load_xml(wb.zip, entry->part, [&](std::string_view raw) {
    // A counted tag takes at least "<row" or "<c": a part this small cannot
    // go over either limit, and most parts are, so they skip the count.
    if (raw.size() / 4 <= options.max_rows && raw.size() / 2 <= options.max_cells) return;
    TagCounts n = count_tags(raw);
    if (n.rows > options.max_rows) too_many_rows(options.max_rows);
    if (n.cells > options.max_cells) too_many_cells(options.max_cells);
  });
  if (!xml) throw wb.zip.damaged(entry->part);
  std::vector<DateKind> kinds;
  {
    auto styles = load_xml(wb.zip, wb.styles_part);
    kinds = style_kinds(styles.get());
  }
  SheetReader reader(wb, options, shared_strings(wb, options), std::move(kinds));
  SheetData data;
  data.title = entry->title;
  data.rows = reader.read(root(*xml));
  return data;
}

}  // namespace qb::xlsx
