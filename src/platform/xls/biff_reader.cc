// The .xls reader of the helper program: the compound file through libgsf,
// the BIFF5/BIFF8 records read here. libfreexl, which this replaced for
// compound files, refused workbooks that other programs open: an empty text
// cell or shared string (gnumeric writes one for a cell holding ""), cells
// outside the declared dimension (dropped without a word) and formula
// results (lost). Files that are no compound file (BIFF2 to BIFF4 streams)
// still go to libfreexl.
//
// Every length and offset read from the file is checked against the bytes
// there are; the helper process is the second line of defence.

#include <freexl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
#include "platform/xls.h"

namespace qb::xls {
namespace {

constexpr uint16_t BOF = 0x0809, EOF_ = 0x000A, CONTINUE = 0x003C, FILEPASS = 0x002F,
                   CODEPAGE = 0x0042, DATEMODE = 0x0022, BOUNDSHEET = 0x0085, SST = 0x00FC,
                   FORMAT = 0x041E, XF = 0x00E0, LABELSST = 0x00FD, LABEL = 0x0204,
                   RSTRING = 0x00D6, NUMBER = 0x0203, RK = 0x027E, MULRK = 0x00BD, FORMULA = 0x0006,
                   STRING = 0x0207, BOOLERR = 0x0205;

// A workbook stream larger than this is no parts list.
constexpr gsf_off_t MAX_STREAM = 256 * 1024 * 1024;

Error unreadable(const fs::path& path, const std::string& why) {
  return failure("无法读取 xls 文件（" + why + "）: " + path.string());
}

struct Damaged {};  // thrown inside the record walk, turned into `unreadable`

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Record {
  uint16_t type = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The records of the stream from `offset` on, each with the CONTINUE records
// that follow it kept apart (strings restart their flags at each one).
class Records {
 public:
  Records(const std::vector<uint8_t>& stream, size_t offset) : s_(stream), pos_(offset) {}

  // The next record and its continuations; false at the end of the stream.
  bool next(Record& record, std::vector<Record>& continues) {
    continues.clear();
    if (!read_one(record)) return false;
    Record more;
    size_t mark = pos_;
    while (read_one(more) && more.type == CONTINUE) {
      continues.push_back(more);
      mark = pos_;
    }
    pos_ = mark;
    return true;
  }

 private:
  bool read_one(Record& r) {
    if (pos_ + 4 > s_.size()) return false;
    r.type = u16(&s_[pos_]);
    r.size = u16(&s_[pos_ + 2]);
    if (pos_ + 4 + r.size > s_.size()) throw Damaged{};
    r.data = s_.data() + pos_ + 4;
    pos_ += 4 + r.size;
    return true;
  }
  const std::vector<uint8_t>& s_;
  size_t pos_;
};

// Code-page text (BIFF5 strings) to UTF-8; undecodable bytes become U+FFFD.
class Codepage {
 public:
  void set(uint16_t cp) { cp_ = cp; }
  std::string decode(const uint8_t* p, size_t n) const {
    if (n == 0) return {};
    bool ascii = true;
    for (size_t i = 0; i < n; ++i) ascii = ascii && p[i] < 0x80;
    if (ascii) return std::string(reinterpret_cast<const char*>(p), n);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name(), &status), ucnv_close);
    if (U_FAILURE(status)) throw Damaged{};
    icu::UnicodeString u(reinterpret_cast<const char*>(p), static_cast<int32_t>(n), conv.get(),
                         status);
    if (U_FAILURE(status)) throw Damaged{};
    std::string out;
    u.toUTF8String(out);
    return out;
  }

 private:
  const char* name() const {
    switch (cp_) {
      case 437:
        return "ibm-437";
      case 850:
        return "ibm-850";
      case 874:
        return "windows-874";
      case 932:
        return "windows-932";
      case 936:
        return "windows-936";
      case 949:
        return "windows-949";
      case 950:
        return "windows-950";
      case 1250:
        return "windows-1250";
      case 1251:
        return "windows-1251";
      case 1253:
        return "windows-1253";
      case 1254:
        return "windows-1254";
      case 1255:
        return "windows-1255";
      case 1256:
        return "windows-1256";
      case 1257:
        return "windows-1257";
      case 1258:
        return "windows-1258";
      case 10000:
      case 32768:
        return "macintosh";
      default:
        return "windows-1252";  // 1252, 367 (ASCII) and the unknown
    }
  }
  uint16_t cp_ = 1252;
};

// Reads BIFF8 unicode strings that may run on into CONTINUE records: at each
// record boundary inside the characters a new flags byte says whether the
// rest is one or two bytes a character.
class Cursor {
 public:
  Cursor(const Record& first, const std::vector<Record>& continues) {
    parts_.push_back(first);
    parts_.insert(parts_.end(), continues.begin(), continues.end());
  }
  bool at_end() {
    settle();
    return part_ >= parts_.size();
  }
  uint8_t byte() {
    settle();
    if (part_ >= parts_.size()) throw Damaged{};
    return parts_[part_].data[off_++];
  }
  uint16_t word() {
    uint8_t lo = byte();
    return static_cast<uint16_t>(lo | byte() << 8);
  }
  uint32_t dword() {
    uint32_t lo = word();
    return lo | static_cast<uint32_t>(word()) << 16;
  }
  void skip(size_t n) {
    while (n > 0) {
      settle();
      if (part_ >= parts_.size()) throw Damaged{};
      size_t take = std::min(n, parts_[part_].size - off_);
      off_ += take;
      n -= take;
    }
  }
  // A string of `chars` characters after its length field (BIFF8 form).
  std::string unicode(size_t chars) {
    uint8_t flags = byte();
    size_t runs = flags & 0x08 ? word() : 0;
    size_t ext = flags & 0x04 ? dword() : 0;
    bool wide = flags & 0x01;
    std::u16string text;
    text.reserve(chars);
    while (text.size() < chars) {
      if (off_ >= parts_[part_].size) {
        // The characters go on in the next record, behind their own flags.
        ++part_, off_ = 0;
        if (part_ >= parts_.size() || parts_[part_].size == 0) throw Damaged{};
        wide = parts_[part_].data[off_++] & 0x01;
        continue;
      }
      if (wide) {
        if (off_ + 2 > parts_[part_].size) throw Damaged{};
        text.push_back(static_cast<char16_t>(u16(parts_[part_].data + off_)));
        off_ += 2;
      } else {
        text.push_back(static_cast<char16_t>(parts_[part_].data[off_++]));
      }
    }
    skip(runs * 4 + ext);
    std::string out;
    icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())).toUTF8String(out);
    return out;
  }

 private:
  void settle() {
    while (part_ < parts_.size() && off_ >= parts_[part_].size) ++part_, off_ = 0;
  }
  std::vector<Record> parts_;
  size_t part_ = 0, off_ = 0;
};

// A cell as the rows give it: a number, or text.
struct Cell {
  bool is_number = false;
  double number = 0;
  std::string text;
  uint16_t xf = 0;
};

double rk_value(uint32_t rk) {
  double v;
  if (rk & 0x02) {
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return rk & 0x01 ? v / 100 : v;
}

enum class DateKind { kNone, kDate, kDateTime, kTime };

// What a number format shows: a date, a time, both, or a plain number.
DateKind format_kind(std::string_view f) {
  bool date = false, time = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '"') {
      i = f.find('"', i + 1);
      if (i == std::string_view::npos) break;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      size_t close = f.find(']', i);
      std::string_view inside =
          f.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1);
      if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' ||
                              inside[0] == 'M' || inside[0] == 's' || inside[0] == 'S'))
        time = true;
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == 'y' || c == 'Y' || c == 'd' || c == 'D') {
      date = true;
    } else if (c == 'h' || c == 'H' || c == 's' || c == 'S') {
      time = true;
    }
  }
  if (date && time) return DateKind::kDateTime;
  if (date) return DateKind::kDate;
  if (time) return DateKind::kTime;
  return DateKind::kNone;
}

DateKind builtin_kind(uint16_t ifmt) {
  if (ifmt >= 14 && ifmt <= 17) return DateKind::kDate;
  if ((ifmt >= 18 && ifmt <= 21) || (ifmt >= 45 && ifmt <= 47)) return DateKind::kTime;
  if (ifmt == 22) return DateKind::kDateTime;
  return DateKind::kNone;
}

// 9999-12-31, the last day a date format shows; other numbers stay numbers.
constexpr double MAX_SERIAL = 2958466;

// A serial date as "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS".
std::string date_text(double serial, bool date1904, DateKind kind) {
  long long days = static_cast<long long>(std::floor(serial));
  long long secs = std::llround((serial - static_cast<double>(days)) * 86400.0);
  if (secs >= 86400) ++days, secs -= 86400;
  // Days since 1970-01-01 of the serial's epoch; the 1900 system counts a
  // 29 February 1900 that never was.
  long long epoch = date1904 ? -24107 : (days < 60 ? -25568 : -25569);
  long long z = days + epoch + 719468;  // civil-from-days (H. Hinnant)
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[96];
  if (kind == DateKind::kTime) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  } else if (kind == DateKind::kDateTime) {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d,
                  secs / 3600, secs / 60 % 60, secs % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, m, d);
  }
  return buf;
}

struct SheetEntry {
  std::string title;
  uint32_t offset = 0;
};

class Workbook {
 public:
  Workbook(const std::vector<uint8_t>& stream, size_t max_rows, size_t max_cells)
      : stream_(stream), max_rows_(max_rows), max_cells_(max_cells) {}

  std::vector<Sheet> read(const fs::path& path) {
    read_globals(path);
    std::vector<Sheet> sheets;
    for (const SheetEntry& entry : entries_) sheets.push_back(read_sheet(entry));
    return sheets;
  }

 private:
  std::string short_text(const uint8_t* p, size_t avail, size_t& used, bool wide_len) {
    // BIFF5 text: a length (one or two bytes), then code-page bytes.
    size_t len_bytes = wide_len ? 2 : 1;
    if (avail < len_bytes) throw Damaged{};
    size_t n = wide_len ? u16(p) : p[0];
    if (avail < len_bytes + n) throw Damaged{};
    used = len_bytes + n;
    return codepage_.decode(p + len_bytes, n);
  }

  void read_globals(const fs::path& path) {
    Records records(stream_, 0);
    Record r;
    std::vector<Record> more;
    if (!records.next(r, more) || r.type != BOF || r.size < 4) throw Damaged{};
    uint16_t version = u16(r.data);
    if (version == 0x0600) {
      biff8_ = true;
    } else if (version == 0x0500) {
      biff8_ = false;
    } else {
      throw Damaged{};
    }
    while (records.next(r, more)) {
      switch (r.type) {
        case EOF_:
          return;
        case FILEPASS:
          throw failure("xls 文件有密码保护，无法读取: " + path.string());
        case CODEPAGE:
          if (r.size >= 2) codepage_.set(u16(r.data));
          break;
        case DATEMODE:
          if (r.size >= 2) date1904_ = u16(r.data) == 1;
          break;
        case XF:
          if (r.size >= 4) xf_formats_.push_back(u16(r.data + 2));
          break;
        case FORMAT: {
          if (r.size < 2) break;
          uint16_t ifmt = u16(r.data);
          std::string text;
          if (biff8_) {
            Cursor c(r, more);
            c.skip(2);
            text = c.unicode(c.word());
          } else {
            size_t used;
            text = short_text(r.data + 2, r.size - 2, used, false);
          }
          formats_[ifmt] = format_kind(text);
          break;
        }
        case BOUNDSHEET: {
          if (r.size < 7) throw Damaged{};
          SheetEntry entry;
          entry.offset = u32(r.data);
          uint8_t kind = r.data[5];
          if (biff8_) {
            Cursor c(r, more);
            c.skip(6);
            entry.title = c.unicode(c.byte());
          } else {
            size_t used;
            entry.title = short_text(r.data + 6, r.size - 6, used, false);
          }
          if (kind == 0) entries_.push_back(std::move(entry));  // worksheets, not charts
          break;
        }
        case SST: {
          if (!biff8_) break;
          Cursor c(r, more);
          c.skip(4);
          uint32_t unique = c.dword();
          for (uint32_t i = 0; i < unique && !c.at_end(); ++i) sst_.push_back(c.unicode(c.word()));
          break;
        }
        default:
          break;
      }
    }
  }

  DateKind date_kind(uint16_t xf) const {
    if (xf >= xf_formats_.size()) return DateKind::kNone;
    uint16_t ifmt = xf_formats_[xf];
    auto it = formats_.find(ifmt);
    return it != formats_.end() ? it->second : builtin_kind(ifmt);
  }

  void put(std::map<std::pair<uint32_t, uint16_t>, Cell>& cells, uint32_t row, uint16_t col,
           Cell cell) {
    if (row >= max_rows_)
      throw bad_input("表格超过 " + std::to_string(max_rows_) + " 行，请拆分后导入");
    if (cells.size() >= max_cells_)
      throw bad_input("表格超过 " + std::to_string(max_cells_) + " 个单元格，请拆分后导入");
    cells[{row, col}] = std::move(cell);
  }

  static Cell number(double v, uint16_t xf) {
    Cell c;
    c.is_number = true;
    c.number = v;
    c.xf = xf;
    return c;
  }
  static Cell text(std::string s) {
    Cell c;
    c.text = std::move(s);
    return c;
  }

  Sheet read_sheet(const SheetEntry& entry) {
    Sheet sheet;
    sheet.title = entry.title;
    if (entry.offset >= stream_.size()) throw Damaged{};
    Records records(stream_, entry.offset);
    Record r;
    std::vector<Record> more;
    if (!records.next(r, more) || r.type != BOF) throw Damaged{};
    std::map<std::pair<uint32_t, uint16_t>, Cell> cells;
    // A FORMULA whose result is text: the text follows in a STRING record.
    std::optional<std::pair<uint32_t, uint16_t>> pending;
    int nested = 0;  // an embedded chart is a BOF...EOF substream of its own
    while (records.next(r, more)) {
      if (r.type == BOF) {
        ++nested;
        continue;
      }
      if (r.type == EOF_) {
        if (nested-- == 0) break;
        continue;
      }
      if (nested > 0) continue;
      if (r.size < 6 && r.type != STRING) continue;
      uint16_t row = r.size >= 2 ? u16(r.data) : 0, col = r.size >= 4 ? u16(r.data + 2) : 0;
      uint16_t xf = r.size >= 6 ? u16(r.data + 4) : 0;
      switch (r.type) {
        case LABELSST: {
          if (r.size < 10) throw Damaged{};
          uint32_t index = u32(r.data + 6);
          put(cells, row, col, text(index < sst_.size() ? sst_[index] : std::string()));
          break;
        }
        case LABEL:
        case RSTRING: {
          if (biff8_) {
            // RSTRING's formatting runs follow the text and are not read.
            Cursor c(r, more);
            c.skip(6);
            put(cells, row, col, text(c.unicode(c.word())));
          } else {
            size_t used;
            put(cells, row, col, text(short_text(r.data + 6, r.size - 6, used, true)));
          }
          break;
        }
        case NUMBER:
          if (r.size < 14) throw Damaged{};
          {
            double v;
            std::memcpy(&v, r.data + 6, sizeof v);
            put(cells, row, col, number(v, xf));
          }
          break;
        case RK:
          if (r.size < 10) throw Damaged{};
          put(cells, row, col, number(rk_value(u32(r.data + 6)), xf));
          break;
        case MULRK: {
          if (r.size < 6) throw Damaged{};
          size_t count = (r.size - 6) / 6;
          for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = r.data + 4 + i * 6;
            put(cells, row, static_cast<uint16_t>(col + i), number(rk_value(u32(p + 2)), u16(p)));
          }
          break;
        }
        case FORMULA: {
          if (r.size < 14) throw Damaged{};
          const uint8_t* res = r.data + 6;
          if (u16(res + 6) == 0xFFFF) {
            switch (res[0]) {
              case 0:
                pending = std::make_pair(uint32_t{row}, col);
                break;
              case 1:
                put(cells, row, col, number(res[2] ? 1 : 0, 0));
                break;
              default:  // an error or an empty text
                put(cells, row, col, text(""));
                break;
            }
          } else {
            double v;
            std::memcpy(&v, res, sizeof v);
            put(cells, row, col, number(v, xf));
          }
          break;
        }
        case STRING: {
          if (!pending) break;
          std::string s;
          if (biff8_) {
            Cursor c(r, more);
            s = c.unicode(c.word());
          } else {
            size_t used;
            s = short_text(r.data, r.size, used, true);
          }
          put(cells, pending->first, pending->second, text(std::move(s)));
          pending.reset();
          break;
        }
        case BOOLERR:
          if (r.size < 8) throw Damaged{};
          put(cells, row, col, r.data[7] ? text("") : number(r.data[6] ? 1 : 0, 0));
          break;
        default:
          break;
      }
    }
    if (cells.empty()) return sheet;
    uint32_t rows = 0;
    uint16_t cols = 0;
    for (const auto& [at, cell] : cells) {
      rows = std::max(rows, at.first + 1);
      cols = std::max<uint16_t>(cols, static_cast<uint16_t>(at.second + 1));
    }
    if (size_t{rows} * cols > max_cells_)
      throw bad_input("表格超过 " + std::to_string(max_cells_) + " 个单元格，请拆分后导入");
    sheet.rows.assign(rows, std::vector<Json>(cols, Json("")));
    for (auto& [at, cell] : cells) {
      Json& out = sheet.rows[at.first][at.second];
      if (!cell.is_number) {
        out = std::move(cell.text);
      } else if (DateKind kind = date_kind(cell.xf);
                 kind != DateKind::kNone && cell.number >= 0 && cell.number < MAX_SERIAL) {
        out = date_text(cell.number, date1904_, kind);
      } else {
        out = cell.number;
      }
    }
    return sheet;
  }

  const std::vector<uint8_t>& stream_;
  size_t max_rows_, max_cells_;
  bool biff8_ = true;
  bool date1904_ = false;
  Codepage codepage_;
  std::vector<uint16_t> xf_formats_;
  std::map<uint16_t, DateKind> formats_;
  std::vector<std::string> sst_;
  std::vector<SheetEntry> entries_;
};

template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// The workbook stream of a compound file ("Workbook", BIFF8; else "Book",
// BIFF5, which dual-format files carry beside it); nullopt when the file does
// not start as a compound file.
std::optional<std::vector<uint8_t>> workbook_stream(const fs::path& path) {
  GError* error = nullptr;
  GPtr<GsfInput> input(gsf_input_stdio_new(path.c_str(), &error));
  if (error != nullptr) g_error_free(error), error = nullptr;
  if (!input) throw unreadable(path, "无法打开");
  static constexpr uint8_t SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  uint8_t head[8] = {};
  if (gsf_input_size(input.get()) < 8 || gsf_input_read(input.get(), 8, head) == nullptr ||
      std::memcmp(head, SIGNATURE, 8) != 0)
    return std::nullopt;
  gsf_input_seek(input.get(), 0, G_SEEK_SET);
  GPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &error));
  if (error != nullptr) g_error_free(error), error = nullptr;
  if (!ole) throw unreadable(path, "复合文件损坏");
  GPtr<GsfInput> stream;
  for (const char* want : {"workbook", "book"}) {
    int n = gsf_infile_num_children(ole.get());
    for (int i = 0; i < n && !stream; ++i) {
      const char* name = gsf_infile_name_by_index(ole.get(), i);
      if (name != nullptr && text::ascii_lower(name) == want)
        stream.reset(gsf_infile_child_by_index(ole.get(), i));
    }
    if (stream) break;
  }
  if (!stream) throw unreadable(path, "没有工作簿数据");
  gsf_off_t size = gsf_input_size(stream.get());
  if (size < 0 || size > MAX_STREAM) throw unreadable(path, "工作簿数据过大");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && gsf_input_read(stream.get(), static_cast<size_t>(size), bytes.data()) == nullptr)
    throw unreadable(path, "数据不完整");
  return bytes;
}

// BIFF2 to BIFF4 files (a bare record stream) through libfreexl.
struct HandleCloser {
  void operator()(const void* handle) const {
    if (handle != nullptr) freexl_close(handle);
  }
};

std::vector<Sheet> read_with_freexl(const fs::path& path, size_t max_rows, size_t max_cells) {
  const void* raw = nullptr;
  int rc = freexl_open(path.c_str(), &raw);
  std::unique_ptr<const void, HandleCloser> handle(raw);
  auto fail = [&](int code) { return unreadable(path, "错误 " + std::to_string(code)); };
  if (rc != FREEXL_OK || handle == nullptr) throw fail(rc);
  unsigned int count = 0;
  rc = freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &count);
  if (rc != FREEXL_OK) throw fail(rc);
  std::vector<Sheet> sheets;
  for (unsigned short index = 0; index < count; ++index) {
    Sheet sheet;
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle.get(), index, &name) == FREEXL_OK && name != nullptr)
      sheet.title = name;
    if ((rc = freexl_select_active_worksheet(handle.get(), index)) != FREEXL_OK) throw fail(rc);
    unsigned int rows = 0;
    unsigned short cols = 0;
    if ((rc = freexl_worksheet_dimensions(handle.get(), &rows, &cols)) != FREEXL_OK) throw fail(rc);
    if (rows > max_rows)
      throw bad_input("表格超过 " + std::to_string(max_rows) + " 行，请拆分后导入");
    if (size_t{rows} * cols > max_cells)
      throw bad_input("表格超过 " + std::to_string(max_cells) + " 个单元格，请拆分后导入");
    for (unsigned int r = 0; r < rows; ++r) {
      std::vector<Json> row;
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue cell;
        if ((rc = freexl_get_cell_value(handle.get(), r, c, &cell)) != FREEXL_OK) throw fail(rc);
        switch (cell.type) {
          case FREEXL_CELL_INT:
            row.emplace_back(static_cast<double>(cell.value.int_value));
            break;
          case FREEXL_CELL_DOUBLE:
            row.emplace_back(cell.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            row.emplace_back(cell.value.text_value != nullptr ? cell.value.text_value : "");
            break;
          default:
            row.emplace_back("");
        }
      }
      sheet.rows.push_back(std::move(row));
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace

std::vector<Sheet> read_workbook_in_process(const fs::path& path, size_t max_rows,
                                            size_t max_cells) {
  static std::once_flag gsf_ready;
  std::call_once(gsf_ready, [] { gsf_init(); });
  std::optional<std::vector<uint8_t>> stream = workbook_stream(path);
  if (!stream) return read_with_freexl(path, max_rows, max_cells);
  try {
    return Workbook(*stream, max_rows, max_cells).read(path);
  } catch (const Damaged&) {
    throw unreadable(path, "记录损坏");
  }
}

}  // namespace qb::xls
