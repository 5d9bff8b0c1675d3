#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/utf8.h"
#include "platform/xlsx.h"
#include "platform/xml_scan.h"
#include "platform/zip_check.h"

// Reads the parts of a workbook we need straight from the zip: the package and
// workbook relationships, workbook.xml (sheet titles, active tab, 1904 flag),
// sharedStrings.xml, styles.xml (which number formats are dates) and one
// worksheet. Each part is inflated into a buffer that a pull scanner walks
// once, without building a tree: a cell becomes a JSON value when its end tag
// is reached, and text is copied only when it needs decoding. Element names
// are matched without their namespace prefix, since some writers emit "x:c".

namespace qb::xlsx {
namespace {

constexpr int MAX_ROWS = 1048576;
constexpr int MAX_COLS = 16384;

// ---------------------------------------------------------------- zip access

// A member's bytes followed by a NUL, which ends the scanner's loops. Not
// zero-filled first: inflating or reading writes every byte.
class Bytes {
 public:
  explicit Bytes(size_t size)
      : data_(std::make_unique_for_overwrite<char[]>(size + 1)), size_(size) {
    data_[size] = '\0';
  }
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  operator std::string_view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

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
  std::optional<Bytes> read(const std::string& name) {
    zip_int64_t index = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
      throw damaged(name);
    }
    if (st.size > budget_) too_big();
    std::optional<Bytes> data = inflate_whole(index, st);
    if (!data) data = read_streamed(index, st, name);
    budget_ -= data->size();
    return data;
  }

  Error damaged(const std::string& part) const {
    return failure("xlsx 文件已损坏（" + part + "）: " + path_.string());
  }

 private:
  // A deflated member in one call: the directory gives both sizes and the
  // CRC, and inflating the whole at once costs about half of zlib's streamed
  // read. Anything unexpected (sizes that disagree, a bad stream or CRC)
  // gives nullopt, and the streamed read decides how to refuse it.
  std::optional<Bytes> inflate_whole(zip_int64_t index, const zip_stat_t& st) {
    constexpr zip_uint64_t NEED = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                                  ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    if ((st.valid & NEED) != NEED || st.comp_method != ZIP_CM_DEFLATE ||
        st.encryption_method != ZIP_EM_NONE || st.size == 0) {
      return std::nullopt;
    }
    // Deflate makes data at most slightly larger: a bigger claim is a lie
    // that must not decide how much is allocated.
    if (st.comp_size > st.size + st.size / 4 + 1024) return std::nullopt;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED), &zip_fclose);
    if (!file) return std::nullopt;
    Bytes packed(static_cast<size_t>(st.comp_size));
    size_t got = 0;
    while (got < packed.size()) {
      zip_int64_t n = zip_fread(file.get(), packed.data() + got, packed.size() - got);
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    Bytes data(static_cast<size_t>(st.size));
    size_t out = 0;
    if (libdeflate_deflate_decompress(decompressor(), packed.data(), packed.size(), data.data(),
                                      data.size(), &out) != LIBDEFLATE_SUCCESS ||
        out != data.size() ||
        libdeflate_crc32(0, data.data(), data.size()) != static_cast<uint32_t>(st.crc)) {
      return std::nullopt;
    }
    return data;
  }

  static libdeflate_decompressor* decompressor() {
    struct Free {
      void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
    if (!d) throw std::bad_alloc();
    return d.get();
  }

  Bytes read_streamed(zip_int64_t index, const zip_stat_t& st, const std::string& name) {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0), &zip_fclose);
    if (!file) throw damaged(name);
    // The declared size may lie: read no more than it says, then make sure
    // nothing follows, so the budget bounds memory whatever the header claims.
    Bytes data(static_cast<size_t>(st.size));
    size_t got = 0;
    while (got < data.size()) {
      zip_int64_t n = zip_fread(file.get(), data.data() + got, data.size() - got);
      if (n < 0) throw damaged(name);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    char extra;
    if (got != data.size() || zip_fread(file.get(), &extra, 1) != 0) throw damaged(name);
    return data;
  }

  [[noreturn]] void too_big() const {
    throw failure("xlsx 文件解压后过大，超过上限: " + path_.string());
  }

  fs::path path_;
  size_t budget_;
  zip_t* zip_ = nullptr;
};

struct TagCounts {
  size_t rows = 0;
  size_t cells = 0;
  size_t strings = 0;
};

// Counts <row>, <c> and <si> start tags (any namespace prefix) in raw XML.
// The caps are defined by this count: the scan counts the same elements as
// it goes, and this count settles the cases where the two could differ.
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
    if (xml::is(name, "row")) {
      ++n.rows;
    } else if (xml::is(name, "c")) {
      ++n.cells;
    } else if (xml::is(name, "si")) {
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

// The refusals of a raw tag count. A counted tag takes at least "<row",
// "<si" or "<c": a part this small cannot go over a limit, and most parts
// are, so they skip the count.
void refuse_sheet_by_count(std::string_view raw, const ReadOptions& options) {
  if (raw.size() / 4 <= options.max_rows && raw.size() / 2 <= options.max_cells) return;
  TagCounts n = count_tags(raw);
  if (n.rows > options.max_rows) too_many_rows(options.max_rows);
  if (n.cells > options.max_cells) too_many_cells(options.max_cells);
}

void refuse_strings_by_count(std::string_view raw, const ReadOptions& options) {
  if (raw.size() / 3 <= options.max_cells) return;
  if (count_tags(raw).strings > options.max_cells) too_many_cells(options.max_cells);
}

// True for a part the scanner cannot take as it is: UTF-16 or UTF-32 (with
// or without a byte order mark), or a declaration naming another encoding.
bool needs_transcoding(std::string_view xml) {
  if (xml.size() >= 3 && xml.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if (xml.size() >= 2 && (xml[0] == '\0' || xml[1] == '\0' || xml.substr(0, 2) == "\xFE\xFF" ||
                          xml.substr(0, 2) == "\xFF\xFE")) {
    return true;
  }
  if (!xml.starts_with("<?xml")) return false;
  std::string_view decl = xml.substr(0, xml.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return false;
  size_t quote = decl.find_first_of("\"'", at);
  if (quote == std::string_view::npos) return false;
  std::string_view name = decl.substr(quote + 1, 5);
  return !(name.size() == 5 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 't' &&
           (name[2] | 0x20) == 'f' && name[3] == '-' && name[4] == '8');
}

// Rare parts in another encoding go through a tree parser once and come back
// as UTF-8, so that one scanner serves every part.
Bytes to_utf8(Archive& zip, const std::string& name, Bytes data) {
  if (!needs_transcoding(data)) return data;
  pugi::xml_document doc;
  if (!doc.load_buffer_inplace(data.data(), data.size(),
                               pugi::parse_default | pugi::parse_ws_pcdata_single)) {
    throw zip.damaged(name);
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  std::string text = std::move(out).str();
  Bytes utf8(text.size());
  std::memcpy(utf8.data(), text.data(), text.size());
  return utf8;
}

// A part as UTF-8 text, or nullopt when the archive has no such member.
std::optional<Bytes> load_part(Archive& zip, const std::string& name) {
  auto data = zip.read(name);
  if (!data) return std::nullopt;
  return to_utf8(zip, name, std::move(*data));
}

// Scans a whole part, handing each event to `visit`; a part that is not
// well-formed is damaged. Returns whether the scanner saw a hidden '<'.
template <typename Visit>
bool scan_part(Archive& zip, const std::string& name, std::string_view xml, Visit&& visit) {
  try {
    xml::Scanner scan(xml);
    for (auto e = scan.next(); e != xml::Scanner::Event::kDone; e = scan.next()) visit(scan, e);
    return scan.hidden_angle();
  } catch (const xml::Malformed&) {
    throw zip.damaged(name);
  }
}

// ------------------------------------------------------------- attributes

bool plain_value(std::string_view raw) {
  return raw.find_first_of("&\t\n\r") == std::string_view::npos;
}

// The first attribute whose local name is `name` (raw), or nullptr.
const xml::Attribute* find_attr(const std::vector<xml::Attribute>& attrs, std::string_view name) {
  for (const auto& a : attrs) {
    if (xml::local_name(a.name) == name) return &a;
  }
  return nullptr;
}

// Its value decoded; "" when the element has no such attribute.
std::string attr_text(const std::vector<xml::Attribute>& attrs, std::string_view name) {
  const xml::Attribute* a = find_attr(attrs, name);
  if (a == nullptr) return {};
  if (plain_value(a->raw)) return std::string(a->raw);
  std::string out;
  xml::append_attribute(out, a->raw);
  return out;
}

int attr_int(const xml::Attribute& a) {
  if (plain_value(a.raw)) return xml::attribute_int(a.raw);
  std::string value;
  xml::append_attribute(value, a.raw);
  return xml::attribute_int(value);
}

int attr_int(const std::vector<xml::Attribute>& attrs, std::string_view name, int absent) {
  const xml::Attribute* a = find_attr(attrs, name);
  return a == nullptr ? absent : attr_int(*a);
}

void append_text(std::string& out, const xml::Scanner& scan) {
  if (scan.text_plain()) {
    out.append(scan.text());
  } else {
    xml::append_text(out, scan.text(), scan.cdata());
  }
}

// Where the scan is inside the first top-level element, the only one read.
class RootTracker {
 public:
  // Call for every event; false while outside the first top-level element.
  bool inside(const xml::Scanner& scan, xml::Scanner::Event e) {
    if (e == xml::Scanner::Event::kStart && scan.depth() == 1) {
      inside_ = roots_++ == 0;
      if (inside_) local_ = std::string(scan.local());
      return inside_;
    }
    bool was = inside_;
    if (e == xml::Scanner::Event::kEnd && scan.depth() == 1) inside_ = false;
    return was;
  }
  // The first top-level element's local name; "" when there was none yet.
  const std::string& local() const { return local_; }

 private:
  int roots_ = 0;
  bool inside_ = false;
  std::string local_;
};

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
    text::append_utf8(out, cp);
  }
  return out;
}

// Collects the text of an <si> or <is> from the events inside it: its plain
// <t> plus the <t> of each rich-text run, each <t>'s first text only;
// phonetic runs (<rPh>) are annotations, not part of the value.
class ItemText {
 public:
  // `depth` is the item element's.
  void begin(size_t depth) {
    depth_ = depth;
    run_depth_ = 0;
    t_depth_ = 0;
    text_.clear();
  }

  void event(const xml::Scanner& scan, xml::Scanner::Event e) {
    size_t d = scan.depth();
    if (e == xml::Scanner::Event::kStart) {
      std::string_view name = scan.local();
      if (d == depth_ + 1 && xml::is(name, "r")) {
        run_depth_ = d;
      } else if (xml::is(name, "t") &&
                 (d == depth_ + 1 || (run_depth_ != 0 && d == run_depth_ + 1))) {
        t_depth_ = d;
        t_taken_ = false;
      }
    } else if (e == xml::Scanner::Event::kText) {
      if (d == t_depth_ && !t_taken_) {
        append_text(text_, scan);
        t_taken_ = true;
      }
    } else if (e == xml::Scanner::Event::kEnd) {
      if (d == t_depth_) t_depth_ = 0;
      if (d == run_depth_) run_depth_ = 0;
    }
  }

  std::string take() { return unescape(text_); }

 private:
  size_t depth_ = 0;
  size_t run_depth_ = 0;
  size_t t_depth_ = 0;
  bool t_taken_ = false;
  std::string text_;
};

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

std::vector<DateKind> style_kinds(Archive& zip, const std::string& part) {
  std::vector<DateKind> kinds;
  auto xml = load_part(zip, part);
  if (!xml) return kinds;
  std::unordered_map<int, DateKind> custom;
  std::vector<int> xf_formats;
  RootTracker root;
  // Only the first <numFmts> and the first <cellXfs> count.
  enum { kNone, kFormats, kXfs } in = kNone;
  bool formats_seen = false, xfs_seen = false;
  scan_part(zip, part, *xml, [&](const xml::Scanner& scan, xml::Scanner::Event e) {
    if (!root.inside(scan, e)) return;
    size_t d = scan.depth();
    if (e == xml::Scanner::Event::kStart) {
      std::string_view name = scan.local();
      if (d == 2) {
        if (xml::is(name, "numFmts") && !formats_seen) {
          formats_seen = true;
          in = kFormats;
        } else if (xml::is(name, "cellXfs") && !xfs_seen) {
          xfs_seen = true;
          in = kXfs;
        }
      } else if (d == 3 && in == kFormats && xml::is(name, "numFmt")) {
        custom[attr_int(scan.attributes(), "numFmtId", -1)] =
            format_kind(attr_text(scan.attributes(), "formatCode"));
      } else if (d == 3 && in == kXfs && xml::is(name, "xf")) {
        xf_formats.push_back(attr_int(scan.attributes(), "numFmtId", 0));
      }
    } else if (e == xml::Scanner::Event::kEnd && d == 2) {
      in = kNone;
    }
  });
  kinds.reserve(xf_formats.size());
  for (int id : xf_formats) {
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

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // as written
};

// The <Relationship> children of a relationships part; nullopt without one.
std::optional<std::vector<Relationship>> relationships(Archive& zip, const std::string& part) {
  auto xml = load_part(zip, part);
  if (!xml) return std::nullopt;
  std::vector<Relationship> rels;
  RootTracker root;
  scan_part(zip, part, *xml, [&](const xml::Scanner& scan, xml::Scanner::Event e) {
    if (root.inside(scan, e) && e == xml::Scanner::Event::kStart && scan.depth() == 2 &&
        xml::is(scan.local(), "Relationship")) {
      const auto& attrs = scan.attributes();
      rels.push_back(
          {attr_text(attrs, "Id"), attr_text(attrs, "Type"), attr_text(attrs, "Target")});
    }
  });
  return rels;
}

struct Workbook {
  explicit Workbook(const fs::path& path, size_t budget) : zip(path, budget) {
    std::string wb_part = "xl/workbook.xml";
    if (auto rels = relationships(zip, "_rels/.rels")) {
      for (const auto& r : *rels) {
        if (std::string_view(r.type).ends_with("/officeDocument")) {
          wb_part = resolve("", r.target);
          break;
        }
      }
    }
    struct SheetRef {
      std::string title;
      std::string id;
    };
    std::vector<SheetRef> refs;
    if (!read_workbook_part(wb_part, &refs)) {
      throw failure("不是有效的 xlsx 工作簿: " + path.string());
    }
    std::string base = dir_of(wb_part);
    std::unordered_map<std::string, std::string> targets;
    shared_part = base + "sharedStrings.xml";
    styles_part = base + "styles.xml";
    std::string rels_part = base + "_rels/" + wb_part.substr(base.size()) + ".rels";
    if (auto rels = relationships(zip, rels_part)) {
      for (const auto& r : *rels) {
        std::string target = resolve(base, r.target);
        if (std::string_view(r.type).ends_with("/sharedStrings")) shared_part = target;
        if (std::string_view(r.type).ends_with("/styles")) styles_part = target;
        targets[r.id] = target;
      }
    }
    for (auto& s : refs) {
      auto it = targets.find(s.id);
      std::string part = it != targets.end() ? it->second
                                             : base + "worksheets/sheet" +
                                                   std::to_string(sheets.size() + 1) + ".xml";
      sheets.push_back({std::move(s.title), part});
    }
    if (sheets.empty()) throw failure("工作簿中没有工作表: " + path.string());
    if (active >= sheets.size()) active = 0;
  }

  // workbook.xml: the 1904 flag, the active tab and the sheets of the first
  // <workbookPr>, <bookViews>/<workbookView> and <sheets>. False when the
  // part is missing or is no <workbook>.
  template <typename SheetRef>
  bool read_workbook_part(const std::string& part, std::vector<SheetRef>* refs) {
    auto xml = load_part(zip, part);
    if (!xml) return false;
    RootTracker root;
    bool pr_seen = false, views_seen = false, view_seen = false, sheets_seen = false;
    enum { kNone, kViews, kSheets } in = kNone;
    scan_part(zip, part, *xml, [&](const xml::Scanner& scan, xml::Scanner::Event e) {
      if (!root.inside(scan, e)) return;
      size_t d = scan.depth();
      if (e == xml::Scanner::Event::kEnd) {
        if (d == 2) in = kNone;
        return;
      }
      if (e != xml::Scanner::Event::kStart) return;
      std::string_view name = scan.local();
      const auto& attrs = scan.attributes();
      if (d == 2) {
        if (xml::is(name, "workbookPr") && !pr_seen) {
          pr_seen = true;
          std::string d1904 = attr_text(attrs, "date1904");
          date1904 = d1904 == "1" || d1904 == "true";
        } else if (xml::is(name, "bookViews") && !views_seen) {
          views_seen = true;
          in = kViews;
        } else if (xml::is(name, "sheets") && !sheets_seen) {
          sheets_seen = true;
          in = kSheets;
        }
      } else if (d == 3 && in == kViews && xml::is(name, "workbookView") && !view_seen) {
        view_seen = true;
        const xml::Attribute* tab = find_attr(attrs, "activeTab");
        if (tab != nullptr) {
          std::string value = attr_text(attrs, "activeTab");
          active = xml::attribute_uint(value);
        }
      } else if (d == 3 && in == kSheets && xml::is(name, "sheet")) {
        refs->push_back({attr_text(attrs, "name"), attr_text(attrs, "id")});
      }
    });
    return root.local() == "workbook";
  }

  Archive zip;
  std::vector<SheetEntry> sheets;
  size_t active = 0;
  bool date1904 = false;
  std::string shared_part;
  std::string styles_part;
};

// ------------------------------------------------------------ sheet

struct SharedFormula {
  std::string text;
  int row;
  int col;
};

// What one <c> holds, gathered while its children are scanned. A later <v>,
// <f> or <is> replaces an earlier one, and each takes its first text only.
struct CellParts {
  std::string_view ref;  // valid while the cell is scanned
  std::string ref_buf;
  std::string type;
  int style = 0;
  bool has_v = false, has_f = false, has_is = false;
  bool v_taken = false, f_taken = false;
  std::string_view v;  // into the part or `v_buf`
  std::string v_buf;
  std::string_view f;  // into the part or `f_buf`
  std::string f_buf;
  std::string f_type;
  bool f_has_si = false;
  int f_si = 0;
  std::string inline_text;
};

class SheetReader {
 public:
  SheetReader(const Workbook& wb, const ReadOptions& options, std::vector<std::string> strings,
              std::vector<DateKind> kinds)
      : options_(options),
        date1904_(wb.date1904),
        strings_(std::move(strings)),
        kinds_(std::move(kinds)) {}

  // Reads the cells of the first <sheetData> of the document element. Counts
  // every <row> and <c> on the way and refuses past the caps. Throws
  // xml::Malformed.
  std::vector<Row> read(std::string_view xml, bool* hidden_angle) {
    xml::Scanner scan(xml);
    RootTracker root;
    bool data_seen = false, in_data = false;
    for (auto e = scan.next(); e != xml::Scanner::Event::kDone; e = scan.next()) {
      if (e == xml::Scanner::Event::kStart) count(scan.name(), scan.local());
      if (!root.inside(scan, e)) continue;
      size_t d = scan.depth();
      if (d <= 2) {
        if (d == 2 && e == xml::Scanner::Event::kStart && xml::is(scan.local(), "sheetData") &&
            !data_seen) {
          data_seen = in_data = true;
        } else if (d == 2 && e == xml::Scanner::Event::kEnd) {
          in_data = false;
        }
        continue;
      }
      if (!in_data) continue;
      if (d == 3) {
        if (e == xml::Scanner::Event::kStart) {
          in_row_ = xml::is(scan.local(), "row");
          if (in_row_) begin_row(scan);
        } else if (e == xml::Scanner::Event::kEnd) {
          in_row_ = false;
        }
        continue;
      }
      if (!in_row_) continue;
      if (d == 4) {
        if (e == xml::Scanner::Event::kStart) {
          in_cell_ = xml::is(scan.local(), "c");
          if (in_cell_) begin_cell(scan);
        } else if (e == xml::Scanner::Event::kEnd && in_cell_) {
          in_cell_ = false;
          end_cell();
        }
        continue;
      }
      if (in_cell_) cell_event(scan, e);
    }
    *hidden_angle = scan.hidden_angle();
    return std::move(rows_);
  }

 private:
  // Counts as count_tags does, which sees names of up to 15 bytes.
  void count(std::string_view name, std::string_view local) {
    if (name.size() > 15) return;
    if (xml::is(local, "c")) {
      if (++cells_ > options_.max_cells) too_many_cells(options_.max_cells);
    } else if (xml::is(local, "row")) {
      if (++row_tags_ > options_.max_rows) too_many_rows(options_.max_rows);
    }
  }

  void begin_row(const xml::Scanner& scan) {
    int r = attr_int(scan.attributes(), "r", 0);
    row_num_ = r >= 1 ? r : row_num_ + 1;
    row_has_r_ = r >= 1;
    col_ = -1;
  }

  void begin_cell(const xml::Scanner& scan) {
    CellParts& c = cell_;
    c.ref = {};
    bool has_ref = false;
    c.type.clear();
    c.style = 0;
    c.has_v = c.has_f = c.has_is = false;
    // Exact names, the last of each winning: "x:r" is not the reference.
    for (const auto& a : scan.attributes()) {
      if (xml::is(a.name, "r")) {
        has_ref = true;
        if (plain_value(a.raw)) {
          c.ref = a.raw;
        } else {
          c.ref_buf.clear();
          xml::append_attribute(c.ref_buf, a.raw);
          c.ref = c.ref_buf;
        }
      } else if (xml::is(a.name, "t")) {
        c.type.clear();
        xml::append_attribute(c.type, a.raw);
      } else if (xml::is(a.name, "s")) {
        c.style = attr_int(a);
      }
    }
    int ref_row = row_num_, ref_col;
    if (has_ref && parse_ref(c.ref, &ref_col, &ref_row) > 0) {
      col_ = ref_col;
      if (!row_has_r_) row_num_ = ref_row;  // a row without r takes its cells' row
    } else {
      ++col_;
    }
  }

  void cell_event(const xml::Scanner& scan, xml::Scanner::Event e) {
    CellParts& c = cell_;
    size_t d = scan.depth();
    if (d == 5 && e == xml::Scanner::Event::kStart) {
      std::string_view name = scan.local();
      child_ = kOther;
      if (xml::is(name, "v")) {
        child_ = kV;
        c.has_v = true;
        c.v_taken = false;
        c.v = {};
      } else if (xml::is(name, "f")) {
        child_ = kF;
        c.has_f = true;
        c.f_taken = false;
        c.f = {};
        c.f_type = attr_text(scan.attributes(), "t");
        const xml::Attribute* si = find_attr(scan.attributes(), "si");
        c.f_has_si = si != nullptr;
        c.f_si = si != nullptr ? attr_int(*si) : 0;
      } else if (xml::is(name, "is")) {
        child_ = kIs;
        c.has_is = true;
        item_.begin(d);
      }
      return;
    }
    if (child_ == kIs) {
      if (d == 5 && e == xml::Scanner::Event::kEnd) {
        c.inline_text = item_.take();
      } else {
        item_.event(scan, e);
      }
      return;
    }
    if (e != xml::Scanner::Event::kText || d != 5) return;
    if (child_ == kV && !c.v_taken) {
      c.v_taken = true;
      c.v = text_view(scan, c.v_buf);
    } else if (child_ == kF && !c.f_taken) {
      c.f_taken = true;
      c.f = text_view(scan, c.f_buf);
    }
  }

  static std::string_view text_view(const xml::Scanner& scan, std::string& buf) {
    if (scan.text_plain()) return scan.text();
    buf.clear();
    xml::append_text(buf, scan.text(), scan.cdata());
    return buf;
  }

  void end_cell() {
    if (col_ >= MAX_COLS || row_num_ > MAX_ROWS) return;
    Json value = cell_value(row_num_, col_);
    if (value.is_null()) return;
    // Row numbers may jump: one cell far down would make as many rows.
    if (static_cast<size_t>(row_num_) > options_.max_rows) too_many_rows(options_.max_rows);
    if (rows_.size() < static_cast<size_t>(row_num_)) rows_.resize(row_num_);
    Row& cells = rows_[row_num_ - 1];
    if (cells.size() <= static_cast<size_t>(col_)) {
      // Rows of a sheet are mostly as wide as each other: one allocation
      // for the row instead of one per doubling.
      if (cells.empty()) cells.reserve(std::max(width_, static_cast<size_t>(col_) + 1));
      cells.resize(col_ + 1);
      width_ = std::max(width_, cells.size());
    }
    cells[col_] = std::move(value);
  }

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

  // The formula text for the cell, or nullopt to fall back on its cached value.
  std::optional<std::string> formula(int row, int col) {
    const CellParts& c = cell_;
    std::string_view text = c.f;
    if (xml::is(c.f_type, "shared")) {
      if (!text.empty()) {
        if (c.f_has_si) shared_[c.f_si] = {std::string(text), row, col};
        return "=" + std::string(text);
      }
      auto it = c.f_has_si ? shared_.find(c.f_si) : shared_.end();
      if (it == shared_.end()) return std::nullopt;
      auto moved = shift_formula(it->second.text, row - it->second.row, col - it->second.col);
      if (!moved) return std::nullopt;
      return "=" + *moved;
    }
    if (text.empty()) return std::nullopt;
    return "=" + std::string(text);
  }

  Json cell_value(int row, int col) {
    const CellParts& c = cell_;
    if (c.has_f && options_.formulas_as_text) {
      if (auto text = formula(row, col)) return std::move(*text);
    }
    if (xml::is(c.type, "inlineStr")) {
      return c.has_is ? Json(c.inline_text) : Json();
    }
    if (!c.has_v) return nullptr;
    std::string_view raw = c.v;
    if (xml::is(c.type, "s")) {
      unsigned long index = 0;
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
      if (ec != std::errc() || index >= strings_.size()) return nullptr;
      return strings_[index];
    }
    if (xml::is(c.type, "b")) return raw == "1" || raw == "true";
    if (xml::is(c.type, "e")) return std::string(raw);
    if (xml::is(c.type, "str")) return unescape(raw);
    if (xml::is(c.type, "d")) return iso_text(raw);
    return number(raw, c.style);
  }

  const ReadOptions& options_;
  bool date1904_;
  std::vector<std::string> strings_;
  std::vector<DateKind> kinds_;
  std::unordered_map<int, SharedFormula> shared_;
  std::vector<Row> rows_;
  size_t width_ = 0;
  size_t cells_ = 0;
  size_t row_tags_ = 0;
  int row_num_ = 0;
  bool row_has_r_ = false;
  int col_ = -1;
  bool in_row_ = false;
  bool in_cell_ = false;
  enum { kOther, kV, kF, kIs } child_ = kOther;
  CellParts cell_;
  ItemText item_;
};

std::vector<std::string> shared_strings(Workbook& wb, const ReadOptions& options) {
  std::vector<std::string> strings;
  auto xml = load_part(wb.zip, wb.shared_part);
  if (!xml) return strings;
  std::string_view raw = *xml;
  RootTracker root;
  ItemText item;
  bool in_item = false;
  size_t counted = 0;
  bool hidden = false;
  try {
    hidden = scan_part(
        wb.zip, wb.shared_part, raw, [&](const xml::Scanner& scan, xml::Scanner::Event e) {
          if (e == xml::Scanner::Event::kStart && scan.name().size() <= 15 &&
              xml::is(scan.local(), "si") && ++counted > options.max_cells) {
            too_many_cells(options.max_cells);
          }
          if (!root.inside(scan, e)) return;
          size_t d = scan.depth();
          if (d == 1 && e == xml::Scanner::Event::kStart) {
            const xml::Attribute* unique = find_attr(scan.attributes(), "uniqueCount");
            unsigned n = unique != nullptr
                             ? xml::attribute_uint(attr_text(scan.attributes(), "uniqueCount"))
                             : 0;
            strings.reserve(std::min(n, 1u << 20));
          } else if (d == 2 && e == xml::Scanner::Event::kStart) {
            in_item = xml::is(scan.local(), "si");
            if (in_item) item.begin(d);
          } else if (d == 2 && e == xml::Scanner::Event::kEnd) {
            if (in_item) strings.push_back(item.take());
            in_item = false;
          } else if (in_item) {
            item.event(scan, e);
          }
        });
  } catch (const Error&) {
    // The count of the raw part decides, as it did before anything was parsed.
    refuse_strings_by_count(raw, options);
    throw;
  }
  if (hidden) refuse_strings_by_count(raw, options);
  return strings;
}

// The refusal a sheet gets when it is checked whole before anything else is
// read: over a cap by its raw tag count, else damaged when it is not
// well-formed. Returns when neither applies.
void check_sheet_whole(Workbook& wb, const std::string& part, std::string_view xml,
                       const ReadOptions& options) {
  refuse_sheet_by_count(xml, options);
  scan_part(wb.zip, part, xml, [](const xml::Scanner&, xml::Scanner::Event) {});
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
  auto xml = load_part(wb.zip, entry->part);
  if (!xml) throw wb.zip.damaged(entry->part);
  // A refusal keeps its old precedence: the sheet's own (its tag count, then
  // its well-formedness) before anything about styles or shared strings, and
  // those before one found while the cells are read.
  std::vector<DateKind> kinds;
  std::vector<std::string> strings;
  try {
    kinds = style_kinds(wb.zip, wb.styles_part);
    strings = shared_strings(wb, options);
  } catch (const Error&) {
    check_sheet_whole(wb, entry->part, *xml, options);
    throw;
  }
  SheetReader reader(wb, options, std::move(strings), std::move(kinds));
  SheetData data;
  data.title = entry->title;
  bool hidden = false;
  try {
    data.rows = reader.read(*xml, &hidden);
  } catch (const xml::Malformed&) {
    refuse_sheet_by_count(*xml, options);
    throw wb.zip.damaged(entry->part);
  } catch (const Error&) {
    check_sheet_whole(wb, entry->part, *xml, options);
    throw;
  }
  if (hidden) refuse_sheet_by_count(*xml, options);
  return data;
}

}  // namespace qb::xlsx
