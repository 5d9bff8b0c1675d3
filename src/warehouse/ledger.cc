/*
 * Keeps the stock ledger as a file of JSON lines, written at its end and read from there
 * backwards. Writers take the data directory's lock before touching the file: appends add lines,
 * while the marking and detail updates read all lines, edit matching records in place and rewrite
 * the file if something matched. Readers take no lock; load_page fixes the file size once, walks
 * back through ReverseLines and hands out a cursor made of byte offset and record id, which
 * cursor_offset resolves on the next call. Number parsing for quantities and deltas sits beside
 * this and turns loosely typed JSON values into doubles or saturated 64-bit integers.
 */
#include "warehouse/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "platform/atomic_file.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "platform/text.h"

namespace qb::warehouse::ledger {
namespace {

// Maps Unicode decimal digits to ASCII and keeps ASCII as is; nullopt when
// any other non-ASCII character occurs (nothing else can be part of a number).
std::optional<std::string> ascii_digits(std::string_view s) {
  // Full-width "１２" comes out as "12". U8_NEXT gives a negative value for malformed UTF-8, which
  // rejects the whole text instead of dropping bytes from a number.
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return std::nullopt;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(c));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes digits with single underscores between them; the count of digits
// read, or -1 for a misplaced underscore.
int take_digits(const std::string& s, size_t& i, std::string& out) {
  int n = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
      // An underscore is consumed only when a digit stands on both sides, so "1_000" yields 1000.
      // At "1__0" or "1_" the loop stops on the underscore, and callers reject the text because i
      // has not reached its end.
      ++n;
    } else if (s[i] == '_' && n > 0 && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return n;
}

// Parses optional sign, digits, fraction and exponent by hand into `clean`, then lets from_chars
// convert it. For "-1_000.5e1", clean is "1000.5e1", the value 10005 and the result -10005. Words
// such as "inf" or "nan" fail because at least one digit is required before the exponent.
std::optional<double> decimal_from_text(std::string_view raw) {
  std::optional<std::string> ascii = ascii_digits(text::trim(raw));
  if (!ascii || ascii->empty()) return std::nullopt;
  const std::string& s = *ascii;
  size_t i = 0;
  bool negative = false;
  // The sign is kept out of `clean` because from_chars does not accept a leading plus; it is
  // applied to the finished value instead.
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  std::string clean;
  int int_digits = take_digits(s, i, clean);
  int frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    frac_digits = take_digits(s, i, clean);
  }
  // Either side of the point may be empty, so ".5" and "5." pass, but a lone "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (take_digits(s, i, clean) == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide by the exponent's sign.
    size_t e = clean.find_first_of("eE");
    bool tiny = e != std::string::npos && e + 1 < clean.size() && clean[e + 1] == '-';
    // So "1e-999" reads as 0 and "1e999" as infinity, which clamp_trunc later turns into 0.
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2; infinity and NaN give 0. The bounds lie just
// inside the 64-bit range because casting a double beyond that range is undefined behaviour.
long long clamp_trunc(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  if (d >= 9.2e18) return std::numeric_limits<long long>::max();
  if (d <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

// Derives a record's status from its detail lines: two undone of three is partial, three of three
// is undone, and an empty or non-array value is normal. Entries that are not objects still count
// toward the total, so they keep a record from becoming fully undone.
Json status_of_details(const Json& details) {
  size_t total = 0, undone = 0;
  if (details.is_array()) {
    for (const Json& d : details) {
      ++total;
      if (d.is_object() && d.contains("status") && d["status"] == STATUS_UNDONE) ++undone;
    }
  }
  if (total > 0 && undone == total) return STATUS_UNDONE;
  if (undone > 0) return STATUS_PARTIAL;
  return STATUS_NORMAL;
}

// Reads the file, lets `change` edit matching records, rewrites when any
// changed. Returns whether a record matched and `change` reported a change.
template <typename Change>
bool update_records(const fs::path& data_dir, std::string_view record_id, Change change) {
  // The lock spans both the read and the rewrite; otherwise a record appended in between would be
  // lost when the older lines are written back.
  DataDirLock lock(data_dir);
  fs::path path = ledger_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  std::vector<jsonl::Line> lines = jsonl::read_lines(path);
  bool any = false;
  for (jsonl::Line& line : lines) {
    if (!line.object) continue;
    auto id = line.object->find("record_id");
    if (id == line.object->end() || !id->is_string() || id->get<std::string>() != record_id) {
      continue;
    }
    if (change(*line.object)) {
      line.changed = true;
      any = true;
    }
  }
  if (any) jsonl::rewrite(path, lines);
  return any;
}

// Day part of the record's time as text, e.g. "2024-03-05" from "2024-03-05T10:00:00+08:00", in
// whatever offset the time was written. A record without a time gives an empty string, which sorts
// before any day.
std::string day_of(const Json& record) {
  auto it = record.find("time");
  if (it == record.end()) return "";
  std::string t = jsonl::text_of(*it);
  // The first ten characters are ASCII for every time we write.
  return text::take(t, 10);
}

// Checks the shape only, not the calendar, so "2024-99-99" passes. load_page needs this before it
// trusts a small day text enough to stop reading.
bool looks_like_day(const std::string& day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') return false;
  }
  return true;
}

// Lines of a file from a given offset backwards, newest first, reading the
// file in blocks so that the cost follows the lines taken, not the file size.
class ReverseLines {
 public:
  ReverseLines(int fd, off_t end) : fd_(fd), buf_off_(end) {}

  // The next line going backwards (without its newline) and the offset where
  // it starts; false once the start of the file is passed.
  bool next(std::string& line, off_t& start) {
    for (;;) {
      // The buffer usually ends with the newline that closes the next line to return, so that byte
      // is left out of the search. With "a\nb\n" the content ends at 3, the newline at 1 is found,
      // "b" is returned with start 2, and the buffer shrinks to "a\n".
      size_t content_end = buf_.size();
      if (trailing_newline_ && content_end > 0 && buf_.back() == '\n') --content_end;
      size_t nl = content_end == 0 ? std::string::npos : buf_.rfind('\n', content_end - 1);
      if (nl != std::string::npos) {
        line.assign(buf_, nl + 1, content_end - nl - 1);
        start = buf_off_ + static_cast<off_t>(nl + 1);
        buf_.resize(nl + 1);
        trailing_newline_ = true;
        return true;
      }
      // The first line of the file has no newline before it, so it is returned once from what
      // remains, and done_ ends the walk after that. An empty file therefore yields one empty
      // line, which callers drop because it does not parse.
      if (buf_off_ == 0) {
        if (done_) return false;
        done_ = true;
        line.assign(buf_, 0, content_end);
        start = 0;
        buf_.clear();
        return true;
      }
      // No newline in the buffer means the line begins further back: another block is put in front
      // and the search repeats, so a line longer than one block is still assembled whole.
      off_t chunk = std::min<off_t>(kBlock, buf_off_);
      std::string block(static_cast<size_t>(chunk), '\0');
      ssize_t got = ::pread(fd_, block.data(), block.size(), buf_off_ - chunk);
      if (got != chunk) {
        // The file shrank under us (a rewrite replaced it): stop here.
        buf_off_ = 0;
        done_ = true;
        return false;
      }
      buf_off_ -= chunk;
      buf_.insert(0, block);
    }
  }

 private:
  static constexpr off_t kBlock = 64 * 1024;
  int fd_;
  off_t buf_off_;     // file offset of buf_[0]
  std::string buf_;   // bytes [buf_off_, end of the lines not yet returned)
  bool trailing_newline_ = true;
  bool done_ = false;
};

// Owns the descriptor and closes it on scope exit. Copying is disabled because two owners would
// close the same descriptor twice. A failed open leaves fd() negative, which the caller has to
// check.
class FileHandle {
 public:
  explicit FileHandle(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string record_id_of(const Json& record) {
  auto it = record.find("record_id");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Where the line of the record named by a page cursor starts: "{offset}:{id}"
// as load_page hands it out, checked against the file (a rewrite may have
// moved the line), or a bare record id, looked for from the end.
std::optional<off_t> cursor_offset(int fd, off_t size, std::string_view cursor) {
  std::string id(cursor);
  size_t colon = cursor.find(':');
  if (colon != std::string_view::npos) {
    id = std::string(cursor.substr(colon + 1));
    long long offset = -1;
    auto [p, ec] = std::from_chars(cursor.data(), cursor.data() + colon, offset);
    // The offset is a hint that must prove itself: the text there has to begin with this record
    // id, and the position must be the file's start or follow a newline. If one check fails, the
    // id alone is searched for below.
    if (ec == std::errc() && p == cursor.data() + colon && offset >= 0 && offset < size) {
      std::string expected = "{\"record_id\":\"" + id + "\"";
      std::string head(expected.size(), '\0');
      if (::pread(fd, head.data(), head.size(), offset) == static_cast<ssize_t>(head.size()) &&
          head == expected && (offset == 0 || [&] {
            char before = 0;
            return ::pread(fd, &before, 1, offset - 1) == 1 && before == '\n';
          }())) {
        return static_cast<off_t>(offset);
      }
    }
  }
  if (id.empty()) return std::nullopt;
  // Plain text search spares parsing lines that cannot match. The parse afterwards confirms that
  // the id is the record's own, since the same text could also occur inside a nested object.
  std::string needle = "\"record_id\":\"" + id + "\"";
  ReverseLines lines(fd, size);
  std::string line;
  off_t start = 0;
  while (lines.next(line, start)) {
    if (line.find(needle) == std::string::npos) continue;
    Json value = Json::parse(line, nullptr, false);
    if (!value.is_discarded() && value.is_object() && record_id_of(value) == id) return start;
  }
  return std::nullopt;
}

}  // namespace

fs::path ledger_path(const fs::path& data_dir) { return data_dir / LEDGER_NAME; }

std::optional<double> read_decimal(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return decimal_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Quantity as a whole number, with 0 for anything unreadable, so callers cannot tell "abc" from 0.
// Unsigned values take the route through double, where one above the signed range is clamped to
// the maximum instead of wrapping negative.
long long parse_qty(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  std::optional<double> d = read_decimal(value);
  return d ? clamp_trunc(*d) : 0;
}

// Stricter with text than with numbers: the number 3.5 is cut to 3, while the text "3.5" gives
// nullopt because only a sign and digits are accepted. Values beyond 64 bits saturate toward their
// sign; null and booleans give nullopt.
std::optional<long long> read_whole(const Json& value) {
  if (value.is_number_unsigned()) {
    return static_cast<long long>(std::min<unsigned long long>(
        value.get<unsigned long long>(), std::numeric_limits<long long>::max()));
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return clamp_trunc(d);
  }
  if (!value.is_string()) return std::nullopt;
  std::optional<std::string> s = ascii_digits(text::trim(value.get_ref<const std::string&>()));
  if (!s || s->empty()) return std::nullopt;
  size_t i = 0;
  if ((*s)[0] == '+' || (*s)[0] == '-') ++i;
  std::string digits = s->substr(0, i);
  if (take_digits(*s, i, digits) == 0 || i != s->size()) return std::nullopt;
  long long out = 0;
  // from_chars reads a leading minus but not a plus, so the plus is stepped over.
  const char* first = digits.data() + (digits[0] == '+' ? 1 : 0);
  auto res = std::from_chars(first, digits.data() + digits.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    return digits[0] == '-' ? std::numeric_limits<long long>::min()
                            : std::numeric_limits<long long>::max();
  }
  if (res.ec != std::errc()) return std::nullopt;
  return out;
}

Json make_record(std::string_view action, const Json& details, const AppendOptions& options) {
  // Deltas that cannot be read as whole numbers count as 0 in the sum but stay in the details as
  // given.
  long long total = 0;
  if (details.is_array()) {
    for (const Json& d : details) {
      if (!d.is_object()) continue;
      auto it = d.find("delta");
      if (it != d.end()) total += read_whole(*it).value_or(0);
    }
  }
  // Origin and sync_status are set as a pair: any origin other than "local" is stored as "remote"
  // for both, which keeps such records out of pending_local.
  bool local = options.origin == "local";
  Json record = Json::object();
  record["record_id"] = short_id("ledger-");
  record["time"] = local_now_iso_with_offset();
  record["action"] = std::string(action);
  record["operator"] = options.operator_name;
  record["reason"] = options.reason;
  record["source"] = options.source;
  record["undo_id"] = options.undo_id;
  record["event_id"] = jsonl::text_of(options.event_id);
  record["origin"] = local ? "local" : "remote";
  record["sync_status"] = local ? "pending" : "remote";
  record["total_delta"] = total;
  record["details"] = details.is_null() ? Json::array() : details;
  return record;
}

void append_record(const fs::path& data_dir, const Json& record) {
  append_records(data_dir, {record});
}

// The batch is written under one lock, so records of other writers that take the lock cannot land
// between them.
void append_records(const fs::path& data_dir, const std::vector<Json>& records) {
  DataDirLock lock(data_dir);
  fs::create_directories(data_dir);
  jsonl::append_all(ledger_path(data_dir), records);
}

Json append(const fs::path& data_dir, std::string_view action, const Json& details,
            const AppendOptions& options) {
  // Stamped under the lock so that file order stays time order.
  DataDirLock lock(data_dir);
  Json record = make_record(action, details, options);
  append_record(data_dir, record);
  return record;
}

namespace {

// Fills only the three texts; operator, event id and origin keep the defaults of AppendOptions.
AppendOptions local_options(std::string_view reason, std::string_view source,
                            std::string_view undo_id) {
  AppendOptions options;
  options.reason = reason;
  options.source = source;
  options.undo_id = undo_id;
  return options;
}

}  // namespace

Json make_record(std::string_view action, const Json& details, std::string_view reason,
                 std::string_view source, std::string_view undo_id) {
  return make_record(action, details, local_options(reason, source, undo_id));
}

Json append(const fs::path& data_dir, std::string_view action, const Json& details,
            std::string_view reason, std::string_view source, std::string_view undo_id) {
  return append(data_dir, action, details, local_options(reason, source, undo_id));
}

// Returns up to `limit` matching records, newest first, starting just before the record the cursor
// names. A missing file, a zero limit and a cursor whose record is gone all give an empty page
// without a next cursor.
Page load_page(const fs::path& data_dir, const PageQuery& query) {
  Page page;
  if (query.limit == 0) return page;
  FileHandle file(ledger_path(data_dir));
  if (file.fd() < 0) return page;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return page;
  // The size is taken once, so records appended while this runs are not part of the page.
  off_t from = st.st_size;
  if (!query.before.empty()) {
    std::optional<off_t> at = cursor_offset(file.fd(), st.st_size, query.before);
    if (!at) return page;
    from = *at;
  }
  ReverseLines lines(file.fd(), from);
  std::string text;
  off_t start = 0;
  off_t last_start = 0;
  bool full = false;
  while (lines.next(text, start)) {
    Json rec = Json::parse(text, nullptr, false);
    // Lines that do not parse as an object, such as blank ones, are skipped and do not count
    // toward the limit.
    if (rec.is_discarded() || !rec.is_object()) continue;
    std::string day = day_of(rec);
    // File order is time order: once a dated record lies before the range,
    // every older one does too.
    if (!query.start.empty() && day < query.start && looks_like_day(day)) break;
    // Reached by records with a missing or malformed time: they are left out of a range with a
    // start but must not end the walk, since older dated records may still fit.
    if (!query.start.empty() && day < query.start) continue;
    if (!query.end.empty() && day > query.end) continue;
    if (!query.action.empty() || !query.hide_action.empty()) {
      auto it = rec.find("action");
      std::string action = it == rec.end() ? std::string() : jsonl::text_of(*it);
      if (!query.action.empty() && action != query.action) continue;
      // Records without an action are never hidden.
      if (!query.hide_action.empty() && it != rec.end() && action == query.hide_action) continue;
    }
    page.records.push_back(std::move(rec));
    last_start = start;
    if (page.records.size() >= query.limit) {
      full = true;
      break;
    }
  }
  // The next page reads backwards from the start of the last record given, so that record is not
  // repeated. One that starts at offset 0 has nothing before it and gets no cursor. A cursor does
  // not promise more matches: the older lines may all be filtered out.
  if (full && last_start > 0) {
    page.next = std::to_string(last_start) + ":" + record_id_of(page.records.back());
  }
  return page;
}

// Gives the first page only and drops its cursor, so matches beyond `limit` are cut off at the old
// end.
std::vector<Json> load(const fs::path& data_dir, std::string_view start, std::string_view end,
                       std::string_view action, size_t limit) {
  PageQuery query;
  query.start = start;
  query.end = end;
  query.action = action;
  query.limit = limit;
  return load_page(data_dir, query).records;
}

namespace {

// Sets the submission keys of one record; `now` is the submission time.
void mark_record_submitted(Json& rec, const std::vector<std::string>& event_ids,
                           const std::string& now) {
  // Merges the ids already on the record with the new ones in first-seen order: ["a","b"] with
  // ["b","c"] becomes ["a","b","c"]. Submitting again therefore adds ids without losing earlier
  // ones, though submitted_at moves to the latest time.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  auto it = rec.find("event_ids");
  if (it != rec.end() && it->is_array()) {
    for (const Json& id : *it) add(jsonl::text_of(id));
  }
  for (const std::string& id : event_ids) add(id);
  rec["sync_status"] = "submitted";
  rec["submitted_at"] = now;
  rec["event_ids"] = ids;
}

}  // namespace

bool mark_submitted(const fs::path& data_dir, std::string_view record_id,
                    const std::vector<std::string>& event_ids) {
  return mark_submitted_many(data_dir, {{std::string(record_id), event_ids}}) > 0;
}

// Marks many records with one read and one rewrite, all sharing the same submission time. The
// result counts distinct ids found, so ids absent from the ledger are not counted and an id on two
// lines counts once.
size_t mark_submitted_many(const fs::path& data_dir,
                           const std::map<std::string, std::vector<std::string>>& ids) {
  if (ids.empty()) return 0;
  std::string now = local_now_iso_with_offset();
  DataDirLock lock(data_dir);
  fs::path path = ledger_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  std::vector<jsonl::Line> lines = jsonl::read_lines(path);
  std::set<std::string> marked;
  for (jsonl::Line& line : lines) {
    if (!line.object) continue;
    auto id = line.object->find("record_id");
    if (id == line.object->end() || !id->is_string()) continue;
    auto wanted = ids.find(id->get<std::string>());
    if (wanted == ids.end()) continue;
    mark_record_submitted(*line.object, wanted->second, now);
    line.changed = true;
    marked.insert(wanted->first);
  }
  if (!marked.empty()) jsonl::rewrite(path, lines);
  return marked.size();
}

// Compares trimmed text on both sides and looks at the newest 100000 records. A blank id is
// answered with false at once, because records without an event would otherwise match it.
bool has_event_id(const fs::path& data_dir, std::string_view event_id) {
  std::string wanted = text::trim(event_id);
  if (wanted.empty()) return false;
  for (const Json& rec : load(data_dir, {}, {}, {}, 100000)) {
    auto it = rec.find("event_id");
    if (it != rec.end() && text::trim(jsonl::text_of(*it)) == wanted) return true;
  }
  return false;
}

std::vector<Json> pending_local(const fs::path& data_dir) {
  std::vector<Json> out;
  std::vector<Json> recs = load(data_dir);
  // load() gives newest first; walking it backwards returns the pending records in the order they
  // were written.
  for (size_t i = recs.size(); i > 0; --i) {
    Json& rec = recs[i - 1];
    // Missing keys count as local and pending, so a record without them is still offered for
    // submission.
    std::string origin = rec.contains("origin") ? jsonl::text_of(rec["origin"]) : "local";
    std::string sync = rec.contains("sync_status") ? jsonl::text_of(rec["sync_status"]) : "pending";
    if (origin == "local" && sync != "submitted") out.push_back(std::move(rec));
  }
  return out;
}

// Sets the status unconditionally on matching records; a later update_details that changes
// something replaces it with the status derived from the details.
bool mark_status(const fs::path& data_dir, std::string_view record_id, std::string_view status) {
  return update_records(data_dir, record_id, [&](Json& rec) {
    rec["status"] = std::string(status);
    return true;
  });
}

// Merges fields into detail lines addressed by position ("index:2") or by "subcat:row". The
// position key wins, and an entry found under it that is not an object skips the line without
// trying the other key. Details sharing the same subcat and row all receive a "subcat:row" update,
// so only the position tells them apart.
bool update_details(const fs::path& data_dir, std::string_view record_id, const Json& updates) {
  if (!updates.is_object() || updates.empty()) return false;
  return update_records(data_dir, record_id, [&](Json& rec) {
    auto dit = rec.find("details");
    if (dit == rec.end() || !dit->is_array()) return false;
    bool changed = false;
    for (size_t i = 0; i < dit->size(); ++i) {
      Json& detail = (*dit)[i];
      if (!detail.is_object()) continue;
      auto u = updates.find("index:" + std::to_string(i));
      if (u == updates.end()) {
        std::string subcat = detail.contains("subcat") ? jsonl::text_of(detail["subcat"]) : "";
        std::string row = detail.contains("row") ? jsonl::text_of(detail["row"]) : "";
        u = updates.find(subcat + ":" + row);
      }
      if (u == updates.end() || !u->is_object()) continue;
      for (auto f = u->begin(); f != u->end(); ++f) detail[f.key()] = f.value();
      changed = true;
    }
    // Recomputed after the merge, because the updates may have changed the status of single lines.
    if (changed) rec["status"] = status_of_details(*dit);
    return changed;
  });
}

}  // namespace qb::warehouse::ledger
